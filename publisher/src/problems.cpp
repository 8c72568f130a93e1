/*
 * Turns found problems into printable lines: group_problems buckets them by cause in first-seen
 * order, and problem_lines prints one line per bucket, capped by max_lines, with a closing count
 * of what was left out. Groups keep pointers into the caller's vector, and the grouping map keys
 * on views of its causes, so that vector must outlive the groups.
 */
#include "problems.hpp"

#include <unordered_map>

#include "text.hpp"

namespace hm {

std::string Problem::text() const {
    // With an empty subject only the cause is told, without a leading ": ".
    std::string line = subject.empty() ? cause : subject + ": " + cause;
    if (!detail.empty()) line += " " + detail;
    return line;
}

std::vector<ProblemGroup> group_problems(const std::vector<Problem>& problems) {
    std::vector<ProblemGroup> groups;
    std::unordered_map<std::string_view, std::size_t> index;
    for (const auto& p : problems) {
        // The first problem with a cause fixes its group's index; later ones with the same cause
        // join that group.
        const auto [it, added] = index.try_emplace(p.cause, groups.size());
        if (added) groups.push_back({p.cause, {}});
        groups[it->second].members.push_back(&p);
    }
    return groups;
}

std::vector<std::string> problem_lines(const std::vector<Problem>& problems, std::size_t max_lines,
                                       std::string_view noun_one, std::string_view noun_many) {
    const std::vector<ProblemGroup> groups = group_problems(problems);
    std::vector<std::string> lines;
    std::size_t shown_problems = 0;
    for (const auto& g : groups) {
        // With 25 groups and max_lines 20, the loop stops after the 20th line.
        if (max_lines != 0 && lines.size() == max_lines) break;
        shown_problems += g.members.size();
        if (g.members.size() == 1) {
            lines.push_back(g.members.front()->text());
            continue;
        }
        std::string line = g.cause + ": " + counted(g.members.size(), noun_one, noun_many) + ", e.g. ";
        for (std::size_t i = 0; i < g.members.size() && i < kProblemExamples; ++i) {
            const Problem& p = *g.members[i];
            if (i > 0) line += ", ";
            line += p.subject.empty() ? "?" : p.subject;
            if (!p.detail.empty()) line += " " + p.detail;
        }
        if (g.members.size() > kProblemExamples)
            line += " and " + std::to_string(g.members.size() - kProblemExamples) + " more";
        lines.push_back(std::move(line));
    }
    // E.g. 100 problems in 25 groups, 20 groups shown holding 80 problems: "20 more problems of 5
    // other causes not shown".
    if (lines.size() < groups.size())
        lines.push_back(counted(problems.size() - shown_problems, "more problem", "more problems") + " of " +
                        counted(groups.size() - lines.size(), "other cause", "other causes") +
                        " not shown (--max-problems 0 shows all)");
    return lines;
}

}  // namespace hm
