// What verify and rollback found wrong, and how it is told: one line per
// cause, so that one wrong setting on thousands of files reads as one line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "problem_code.hpp"

namespace hm {

struct Problem {
    ProblemCode code;     // what kind of problem, for scripts (--json)
    std::string subject;  // the file or URL it is about; may be empty
    std::string cause;    // what is wrong; problems with the same cause form one group
    std::string detail;   // what belongs to this subject alone, e.g. "(named by data/a.pak)"

    // "SUBJECT: CAUSE DETAIL", as one problem alone is told.
    std::string text() const;
};

// Examples a group of problems names before it only counts the rest.
inline constexpr std::size_t kProblemExamples = 3;
// Lines of problems printed unless --max-problems says otherwise; more scroll
// the cause of a broken store out of sight.
inline constexpr std::size_t kDefaultMaxProblems = 20;

struct ProblemGroup {
    std::string cause;
    std::vector<const Problem*> members;  // in the order found
};

// The problems grouped by cause, in the order each cause was first found.
std::vector<ProblemGroup> group_problems(const std::vector<Problem>& problems);

// At most `max_lines` lines (0: no limit): a cause met once as its problem's
// text, a cause met more often as "CAUSE: N NOUNS, e.g. A, B, C and K more";
// then, when lines were left out, one line that says how many.
std::vector<std::string> problem_lines(const std::vector<Problem>& problems, std::size_t max_lines,
                                       std::string_view noun_one, std::string_view noun_many);

}  // namespace hm
