#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "path_rules.hpp"
#include "test_util.hpp"

namespace hm {
namespace {

// One row of tests/patch-paths.json: the launcher's and the publisher's verdict on one path.
struct SharedCase {
    std::string name;
    std::string path;
    std::string launcher;   // ok, invalid or unsafe
    std::string publisher;  // ok or a rule id
};

std::vector<SharedCase> shared_cases() {
    std::vector<SharedCase> cases;
    for (const auto& row : test::shared_rows(HM_PATCH_PATHS))
        cases.push_back({test::case_name(row.at("case"), cases.size()), row.at("path"), row.at("launcher"),
                         row.at("publisher")});
    return cases;
}

void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

class SharedPathRule : public ::testing::TestWithParam<SharedCase> {};

TEST_P(SharedPathRule, GivesTheTablesVerdict) {
    const auto& c = GetParam();
    EXPECT_EQ(rule_id(check_path(c.path)), c.publisher) << display_path(c.path);
}

// The launcher refuses first what is empty, blank or too long ("Invalid patch
// path."), then everything else as unsafe; a row where one program accepts
// what the other refuses is a divergence.
TEST_P(SharedPathRule, AgreesWithTheLaunchersVerdict) {
    const auto& c = GetParam();
    const std::string& rule = c.publisher;
    const std::string expected = rule == "ok"                                                 ? "ok"
                                 : (rule == "empty" || rule == "blank" || rule == "too-long") ? "invalid"
                                                                                              : "unsafe";
    EXPECT_EQ(c.launcher, expected) << display_path(c.path);
}

INSTANTIATE_TEST_SUITE_P(Table, SharedPathRule, ::testing::ValuesIn(shared_cases()),
                         [](const auto& info) { return info.param.name; });

// Bytes that are no UTF-8 reach only the publisher (file names on disk); the
// launcher reads text.
TEST(PathRule, RefusesNamesThatAreNotUtf8) {
    for (const std::string path : {"a\xFF", "\xC0\xAF", "\xED\xA0\x80", "a\xE2\x82", "\xF4\x90\x80\x80"})
        EXPECT_EQ(check_path(path), PathRule::InvalidUtf8) << display_path(path);
}

const std::string kSmiley = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

TEST(CaseFoldKey, CollidesWhereWindowsFoldersDo) {
    const std::pair<std::string, std::string> same[] = {
        {"Data/A.pak", "data/a.PAK"},
        {"\xC3\x84rger", "\xC3\xA4RGER"},                          // Ärger / äRGER
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ / σας
    };
    for (const auto& [a, b] : same) EXPECT_EQ(case_fold_key(a), case_fold_key(b)) << a << " / " << b;

    const std::pair<std::string, std::string> different[] = {
        {"a", "b"},
        {"stra\xC3\x9F"
         "e",
         "STRASSE"},  // no expansion of ß
        {kSmiley, "\xF0\x9F\x98\x81"},
        {"e\xCC\x81", "\xC3\xA9"},  // composed and decomposed stay different names
    };
    for (const auto& [a, b] : different) EXPECT_NE(case_fold_key(a), case_fold_key(b)) << a << " / " << b;
}

TEST(DisplayPath, EscapesWhatATerminalWouldMangle) {
    EXPECT_EQ(display_path("a\nb"), "a\\x0Ab");
    EXPECT_EQ(display_path("a\\b"), "a\\\\b");
    EXPECT_EQ(display_path("x\xFFy"), "x\\xFFy");
    EXPECT_EQ(display_path("caf\xC3\xA9/" + kSmiley), "caf\xC3\xA9/" + kSmiley);
    EXPECT_EQ(display_path("\xE2\x82"), "\\xE2\\x82");
}

}  // namespace
}  // namespace hm
