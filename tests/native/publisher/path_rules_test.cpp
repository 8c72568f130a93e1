#include <gtest/gtest.h>

#include <string>

#include "path_rules.hpp"

namespace hm {
namespace {

struct PathCase {
    std::string name;
    std::string path;
    PathRule expected;
};

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kSmiley = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

std::vector<PathCase> path_cases() {
    return {
        // Accepted
        {"client_binary", "bin64/vesk.bin", PathRule::Ok},
        {"backslash_separators", "Data\\Maps\\A.pak", PathRule::Ok},
        {"segment_starting_with_dot", ".cache/x", PathRule::Ok},
        {"segment_starting_with_blank", " lead/x", PathRule::Ok},
        {"several_dots_inside", "a/b.c.d", PathRule::Ok},
        {"delete_char_is_not_control", "a\x7F" "b", PathRule::Ok},
        {"exactly_240_units", repeat("a", 240), PathRule::Ok},
        {"240_two_byte_chars", repeat("\xC3\xA9", 240), PathRule::Ok},
        {"238_plus_surrogate_pair", repeat("a", 238) + kSmiley, PathRule::Ok},
        {"reserved_word_inside_name", "CONSOLE/NULL/COM10/LPT0/COM/xCON/CON_x.txt", PathRule::Ok},
        // Launcher: first test
        {"empty", "", PathRule::Empty},
        {"blanks_only", "   ", PathRule::Blank},
        {"tabs_only", "\t\t", PathRule::Blank},
        {"ideographic_space_only", "\xE3\x80\x80", PathRule::Blank},
        {"241_units", repeat("a", 241), PathRule::TooLong},
        {"239_plus_surrogate_pair", repeat("a", 239) + kSmiley, PathRule::TooLong},
        {"too_long_wins_over_unsafe", "/" + repeat("a:", 120), PathRule::TooLong},
        // Launcher: unsafe characters
        {"leading_slash", "/abs", PathRule::LeadingSlash},
        {"unc_path", "\\\\server\\share\\x", PathRule::LeadingSlash},
        {"drive_letter", "C:/x", PathRule::Colon},
        {"stream_colon", "a:b", PathRule::Colon},
        {"doubled_separator", "a//b", PathRule::DoubleSlash},
        {"mixed_doubled_separator", "a/\\b", PathRule::DoubleSlash},
        {"tab", "a\tb", PathRule::ControlChar},
        {"line_feed", "a\nb", PathRule::ControlChar},
        {"nul", std::string("a\0b", 3), PathRule::ControlChar},
        {"unit_separator", "a\x1F", PathRule::ControlChar},
        // Launcher: segments
        {"empty_last_segment", "a/b/", PathRule::EmptySegment},
        {"dot_segment", "./a", PathRule::DotSegment},
        {"dot_dot_segment", "a/../b", PathRule::DotSegment},
        {"folder_ending_in_dot", "a./b", PathRule::TrailingDot},
        {"three_dots", "a/.../b", PathRule::TrailingDot},
        {"file_ending_in_dot", "a/b.", PathRule::TrailingDot},
        {"folder_ending_in_blank", "a /b", PathRule::TrailingSpace},
        {"launcher_rule_before_windows_rule", "CON/a.", PathRule::TrailingDot},
        // Windows naming
        {"question_mark", "a?b", PathRule::WindowsChar},
        {"asterisk", "a*b", PathRule::WindowsChar},
        {"angle_brackets", "a<b>", PathRule::WindowsChar},
        {"vertical_bar", "a|b", PathRule::WindowsChar},
        {"double_quote", "a\"b", PathRule::WindowsChar},
        {"con", "CON", PathRule::ReservedName},
        {"nul_lower_case_with_extension", "Data/nul.txt", PathRule::ReservedName},
        {"aux_double_extension", "aux.tar.gz", PathRule::ReservedName},
        {"prn_mixed_case", "pRn", PathRule::ReservedName},
        {"com1", "COM1", PathRule::ReservedName},
        {"com9_extension", "logs/com9.log", PathRule::ReservedName},
        {"lpt5", "LPT5", PathRule::ReservedName},
        {"blank_before_extension", "CON .txt", PathRule::ReservedName},
        {"superscript_digit", "lpt\xC2\xB9", PathRule::ReservedName},
        {"reserved_folder", "Data/PRN/x.bin", PathRule::ReservedName},
        {"console_device", "conin$", PathRule::ReservedName},
        // Not UTF-8
        {"stray_byte", "a\xFF", PathRule::InvalidUtf8},
        {"overlong_slash", "\xC0\xAF", PathRule::InvalidUtf8},
        {"encoded_surrogate", "\xED\xA0\x80", PathRule::InvalidUtf8},
        {"truncated_sequence", "a\xE2\x82", PathRule::InvalidUtf8},
        {"above_unicode_range", "\xF4\x90\x80\x80", PathRule::InvalidUtf8},
    };
}

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PathRuleTable : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathRuleTable, GivesTheExpectedRule) {
    const auto& c = GetParam();
    EXPECT_EQ(rule_id(check_path(c.path)), rule_id(c.expected)) << display_path(c.path);
}

INSTANTIATE_TEST_SUITE_P(Paths, PathRuleTable, ::testing::ValuesIn(path_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(CaseFoldKey, CollidesWhereWindowsFoldersDo) {
    const std::pair<std::string, std::string> same[] = {
        {"Data/A.pak", "data/a.PAK"},
        {"\xC3\x84rger", "\xC3\xA4RGER"},                          // Ärger / äRGER
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ / σας
    };
    for (const auto& [a, b] : same) EXPECT_EQ(case_fold_key(a), case_fold_key(b)) << a << " / " << b;

    const std::pair<std::string, std::string> different[] = {
        {"a", "b"},
        {"stra\xC3\x9F" "e", "STRASSE"},  // no expansion of ß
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
