// Problems told one line per cause, with a cap on the lines.
#include <gtest/gtest.h>

#include "problems.hpp"

namespace hm {
namespace {

// Builds n problems with subjects f1 to fn that share one cause and one detail. The code is fixed,
// since the lines are grouped by cause.
std::vector<Problem> many(const std::string& cause, int n, const std::string& detail = "") {
    std::vector<Problem> out;
    for (int i = 1; i <= n; ++i) out.push_back({ProblemCode::BlobMissing, "f" + std::to_string(i), cause, detail});
    return out;
}

// Flattens the parts in order, so cases can set how causes interleave.
std::vector<Problem> join(std::vector<std::vector<Problem>> parts) {
    std::vector<Problem> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Three examples are shown at most, and the rest are counted. A cap of N lines keeps N causes and
// adds one line counting what was dropped; with a cap of 1 and causes a(1), b(3), c(1), that is 4
// problems of 2 causes.
TEST(ProblemLines, OneLinePerCauseWithACap) {
    struct Case {
        const char* name;
        std::vector<Problem> problems;
        std::size_t max_lines;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"none", {}, 20, {}},
        {"one alone reads as before",
         {{ProblemCode::BlobMissing, "files/a.bin", "missing", "(named by a.pak)"}},
         20,
         {"files/a.bin: missing (named by a.pak)"}},
        {"no subject",
         {{ProblemCode::ManifestMissing, "", "no manifest: cannot open x", ""}},
         20,
         {"no manifest: cannot open x"}},
        {"two of a cause", many("wrong mode", 2), 20, {"wrong mode: 2 files, e.g. f1, f2"}},
        {"examples stop at three",
         many("wrong mode", 4276, "(x)"),
         20,
         {"wrong mode: 4276 files, e.g. f1 (x), f2 (x), f3 (x) and 4273 more"}},
        {"causes keep the order found",
         join({many("b", 1), many("a", 2), many("b", 1)}),
         20,
         {"b: 2 files, e.g. f1, f1", "a: 2 files, e.g. f1, f2"}},
        {"cap counts what is left out",
         join({many("a", 1), many("b", 3), many("c", 1)}),
         1,
         {"f1: a", "4 more problems of 2 other causes not shown (--max-problems 0 shows all)"}},
        {"zero shows all", join({many("a", 1), many("b", 1)}), 0, {"f1: a", "f1: b"}},
    };
    // The two nouns are the singular and plural used in "2 files".
    for (const auto& c : cases)
        EXPECT_EQ(problem_lines(c.problems, c.max_lines, "file", "files"), c.expected) << c.name;
}

}  // namespace
}  // namespace hm
