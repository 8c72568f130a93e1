/*
 * Tests the bootstrap's text and path helpers. They cover argument quoting and command-line
 * joining, exit-status wording, path joining and cleaning, private folder names and their retry
 * loop, UTF-16 to UTF-8 conversion, error and report messages, the bounded output tail, long-path
 * prefixes and the choice of temporary folder. Most tests loop over a case array, and SCOPED_TRACE
 * names each row, so one failing row does not hide the rest. create_unique_name and
 * temp_dir_from_environment receive lambdas as their create call and environment lookup, so each
 * row scripts what those calls return.
 */
#include "runtext.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hm {
namespace {

// One input and its expected output, for the tests whose function maps a WString to a WString.
struct TextCase {
    WString input;
    WString expected;
};

TEST(EncodeArg, FollowsTheDecodersRules) {
    // Backslashes are doubled only when a quote follows them, either a quote in the text or the
    // closing quote added when the argument is quoted. For example, a\"b (one backslash, then a
    // quote) becomes a\\\"b: the backslash is doubled to two, and one more escapes the quote.
    const TextCase cases[] = {
        // empty
        {u"", u"\"\""},
        // nothing special
        {u"-NoProfile", u"-NoProfile"},
        {u"\u00e9\u65e5", u"\u00e9\u65e5"},
        // blanks and tabs: quoted
        {u" ", u"\" \""},
        {u"a b", u"\"a b\""},
        {u"a\tb", u"\"a\tb\""},
        // backslashes alone are literal, also at the end when not quoted
        {u"C:\\Users\\x\\a.ps1", u"C:\\Users\\x\\a.ps1"},
        {u"a\\", u"a\\"},
        {u"\\\\server\\share", u"\\\\server\\share"},
        // quotes get a backslash; the run before a quote is doubled
        {u"\"", u"\\\""},
        {u"a\"b", u"a\\\"b"},
        {u"a\\\"b", u"a\\\\\\\"b"},
        {u"a\\\\\"b", u"a\\\\\\\\\\\"b"},
        // quoted: the run at the end is doubled, other runs stay
        {u"a b\\", u"\"a b\\\\\""},
        {u"a b\\\\", u"\"a b\\\\\\\\\""},
        {u"\\\\s\\x y\\", u"\"\\\\s\\x y\\\\\""},
        {u"a b\"", u"\"a b\\\"\""},
        {u"\"a b\"", u"\"\\\"a b\\\"\""},
        {u"C:\\Users\\A B\\AppData\\Local\\Temp\\hollowmere-launcher-7\\HollowmereLauncher.ps1",
         u"\"C:\\Users\\A B\\AppData\\Local\\Temp\\hollowmere-launcher-7\\HollowmereLauncher.ps1\""},
    };
    for (const TextCase& c : cases) {
        // SCOPED_TRACE takes narrow text, so the input is shown through to_utf8, whose own
        // behaviour ToUtf8 checks below.
        SCOPED_TRACE(to_utf8(c.input));
        EXPECT_EQ(encode_arg(c.input), c.expected);
    }
}

TEST(CommandLine, EncodesEachElementAndSeparatesWithSingleBlanks) {
    const std::vector<WString> host = {u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                                       u"-NoProfile",
                                       u"-ExecutionPolicy",
                                       u"Bypass",
                                       u"-File",
                                       u"C:\\Users\\A B\\Temp\\hollowmere-launcher-1\\HollowmereLauncher.ps1"};
    // Only the element that contains a blank is quoted. The others pass through unchanged, joined
    // by exactly one blank.
    EXPECT_EQ(command_line(host),
              u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoProfile -ExecutionPolicy Bypass "
              u"-File \"C:\\Users\\A B\\Temp\\hollowmere-launcher-1\\HollowmereLauncher.ps1\"");

    // Empty elements still appear as a quote pair each, so the line keeps three arguments instead
    // of collapsing to one.
    const std::vector<WString> empties = {u"x.exe", u"", u""};
    EXPECT_EQ(command_line(empties), u"x.exe \"\" \"\"");
}

TEST(ExitStatusText, DecimalBelow65536ElseLowerCaseHex) {
    const struct {
        std::uint32_t code;
        const char* expected;
    } cases[] = {
        {1, "exit status 1"},
        {16, "exit status 16"},
        {65535, "exit status 65535"},
        {65536, "exit status 0x10000"},
        {0xC0000005u, "exit status 0xc0000005"},
        {0xFFFFFFFFu, "exit status 0xffffffff"},
    };
    // The 65535 and 65536 rows pin the switch from decimal to 0x-prefixed lower-case hex. The
    // largest 32-bit value still prints all eight digits.
    for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.code), c.expected) << c.code;
}

TEST(JoinPath, JoinsWithBackslashesAndCleans) {
    // Each row joins `parts` and then cleans the result. Empty parts vanish, and every separator
    // becomes one backslash. "." is dropped, and ".." removes the element before it but stops at a
    // drive root, a leading backslash or a UNC server-and-share pair. In a relative path with
    // nothing left to remove, ".." is kept, so {a, .., .., b} gives ..\b.
    const struct {
        std::vector<WView> parts;
        WString expected;
    } cases[] = {
        // the temporary directory comes with a trailing separator
        {{u"C:\\Users\\A B\\AppData\\Local\\Temp\\", u"hollowmere-launcher-42"},
         u"C:\\Users\\A B\\AppData\\Local\\Temp\\hollowmere-launcher-42"},
        {{u"C:\\Windows", u"System32", u"WindowsPowerShell", u"v1.0", u"powershell.exe"},
         u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
        // empty parts are skipped: without a Windows directory the result is relative
        {{u"", u"System32", u"powershell.exe"}, u"System32\\powershell.exe"},
        {{u"C:\\Temp", u"", u"x"}, u"C:\\Temp\\x"},
        // forward slashes, runs of separators and "." elements
        {{u"C:/a//b/", u"./c"}, u"C:\\a\\b\\c"},
        {{u"C:\\a\\.\\.\\b\\\\", u"c\\"}, u"C:\\a\\b\\c"},
        // ".." removes the element before it, and stops at a root
        {{u"C:\\a\\..\\b", u"c"}, u"C:\\b\\c"},
        {{u"C:\\", u"..", u"x"}, u"C:\\x"},
        {{u"\\a", u"..\\..", u"x"}, u"\\x"},
        {{u"a", u"..", u"..", u"b"}, u"..\\b"},
        {{u"..", u"..\\x"}, u"..\\..\\x"},
        // a UNC share keeps its leading pair and is never climbed out of
        {{u"\\\\server\\share\\tmp\\", u"x"}, u"\\\\server\\share\\tmp\\x"},
        {{u"//server/share", u"..", u"x"}, u"\\\\server\\share\\x"},
        {{u"\\\\?\\C:\\Temp\\", u"x"}, u"\\\\?\\C:\\Temp\\x"},
        {{u"", u""}, u""},
    };
    for (const auto& c : cases) {
        // The trace shows the expected path, since the input is a list of parts.
        SCOPED_TRACE(to_utf8(c.expected));
        EXPECT_EQ(join_path(std::span<const WView>(c.parts)), c.expected);
    }
}

TEST(CleanPath, RootsAndEmptyPaths) {
    // clean_path's edge cases: an empty path becomes ".". A bare "C:" becomes "C:.", and so does
    // "C:x\..". A root keeps its trailing backslash, a UNC share keeps whatever form it had, and
    // three leading backslashes collapse to one.
    const TextCase cases[] = {
        {u"", u"."},
        {u".", u"."},
        {u"C:\\", u"C:\\"},
        {u"C:\\..", u"C:\\"},
        {u"C:", u"C:."},
        {u"C:x\\..", u"C:."},
        {u"\\\\server\\share", u"\\\\server\\share"},
        {u"\\\\server\\share\\", u"\\\\server\\share\\"},
        {u"\\\\\\x", u"\\x"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(to_utf8(c.input));
        EXPECT_EQ(clean_path(c.input), c.expected);
    }
}

TEST(PrivateDirName, PrefixAndDecimalWithoutLeadingZeros) {
    // The number is in plain decimal with no padding, up to the largest 32-bit value.
    EXPECT_EQ(private_dir_name(0), u"hollowmere-launcher-0");
    EXPECT_EQ(private_dir_name(7), u"hollowmere-launcher-7");
    EXPECT_EQ(private_dir_name(4294967295u), u"hollowmere-launcher-4294967295");
}

TEST(CreateUniqueName, DrawsAgainOnlyWhileTheNameIsTaken) {
    // The create call returns `exists` for a name that is taken. By the rows below, only that code
    // makes create_unique_name draw another name.
    constexpr std::uint32_t exists = 183;
    const struct {
        const char* name;
        std::vector<std::uint32_t> results;  // what each create call returns; the last repeats
        int expected_calls;
        std::uint32_t expected_error;
    } cases[] = {
        {"first name free", {0}, 1, 0},
        {"two taken, then free", {exists, exists, 0}, 3, 0},
        {"another failure stops at once", {exists, 5}, 2, 5},
        {"always taken: 10,000 names, then the last error", {exists}, kPrivateDirAttempts, exists},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t draws = 0;
        int calls = 0;
        std::vector<WString> tried;
        // The draw lambda returns 1000, 1001, and so on, so the name of any attempt can be
        // recomputed from `draws`. The create lambda records each name it is asked for and replays
        // `results`, repeating the last entry once the list is used up.
        const NameAttempt last = create_unique_name(
            kPrivateDirAttempts, exists, [&] { return 1000 + draws++; },
            [&](const WString& name) {
                tried.push_back(name);
                const std::size_t i = std::min<std::size_t>(calls++, c.results.size() - 1);
                return c.results[i];
            });
        // The returned name must be the last one tried, which is also the last draw. For example,
        // with {exists, exists, 0} that is draw 1002, made on the third call.
        EXPECT_EQ(calls, c.expected_calls);
        EXPECT_EQ(last.error, c.expected_error);
        EXPECT_EQ(last.name, tried.back());
        EXPECT_EQ(last.name, private_dir_name(1000 + draws - 1));
    }
}

TEST(ToUtf8, EncodesAllPlanesAndReplacesUnpairedSurrogates) {
    const struct {
        WString input;
        std::string expected;
    } cases[] = {
        {u"plain", "plain"},
        {u"\u00e9", "\xC3\xA9"},
        {u"\u65e5", "\xE6\x97\xA5"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {WString(1, char16_t(0xD800)) + u"x", "\xEF\xBF\xBDx"},
        {WString(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
        {WString{char16_t(0xDC00), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_utf8(c.input), c.expected) << c.expected;
}

TEST(MessageText, TrimsLineEndsOrFallsBackToTheCode) {
    // Only the trailing line breaks are trimmed; an inner CR LF stays. A missing or empty system
    // message falls back to "winapi error #" followed by the code in decimal.
    EXPECT_EQ(message_text(WView(u"File not found.\r\n"), 2), "File not found.");
    EXPECT_EQ(message_text(WView(u"two\r\nlines\n\r\n"), 2), "two\r\nlines");
    EXPECT_EQ(message_text(WView(u"Acc\u00e8s refus\u00e9.\r\n"), 5), "Acc\xC3\xA8s refus\xC3\xA9.");
    EXPECT_EQ(message_text(std::nullopt, 1234), "winapi error #1234");
    EXPECT_EQ(message_text(WView(u""), 4294967295u), "winapi error #4294967295");
}

TEST(FailureText, OperationPathAndMessage) {
    EXPECT_EQ(failure_text("mkdir", u"C:\\T\\hollowmere-launcher-9", "Access is denied."),
              "mkdir C:\\T\\hollowmere-launcher-9: Access is denied.");
    EXPECT_EQ(failure_text("fork/exec", u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                           "The system cannot find the file specified."),
              "fork/exec C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe: "
              "The system cannot find the file specified.");
    EXPECT_EQ(failure_text("open", u"C:\\Us\u00e9r\\x.ps1", "m"), "open C:\\Us\xC3\xA9r\\x.ps1: m");
    // With an empty path, the blank before the colon is dropped as well.
    EXPECT_EQ(failure_text("read", u"", "m"), "read: m");
}

TEST(ReportText, CopiesTheOutputByteForByte) {
    // These 11 bytes include a NUL, so the string is built with an explicit length to keep it. The
    // report must carry it, and the bytes that are not text, unchanged after the 15-byte prefix,
    // giving 26 bytes.
    const std::string output("out\r\n\xFF\xFE\0err\n", 11);
    EXPECT_EQ(report_text("exit status 1", output, 0), std::string("exit status 1: out\r\n\xFF\xFE\0err\n", 26));
    // Empty output still leaves the ": " separator after the message.
    EXPECT_EQ(report_text("fork/exec C:\\x.exe: File not found.", "", 0), "fork/exec C:\\x.exe: File not found.: ");
}

TEST(ReportText, SaysHowMuchOfTheOutputWasLeftOutOnALineOfItsOwn) {
    // Once bytes were dropped, the count goes on a line of its own, bounded by CR LF, between the
    // prefix and the kept tail.
    EXPECT_EQ(report_text("exit status 1", "tail\n", 104857600),
              "exit status 1: \r\n[104857600 earlier bytes of output left out]\r\ntail\n");
}

TEST(OutputTail, KeepsTheLastBytesAndCountsTheRest) {
    const struct {
        const char* name;
        std::vector<std::string> appends;
        std::string kept;
        std::uint64_t left_out;
    } cases[] = {
        {"nothing", {}, "", 0},
        {"below the limit", {"abc", "de"}, "abcde", 0},
        {"exactly the limit", {"abcdefgh"}, "abcdefgh", 0},
        {"one byte over", {"abcdefgh", "i"}, "bcdefghi", 1},
        {"wraps in small pieces", {"abc", "def", "ghi", "jkl"}, "efghijkl", 4},
        {"a piece larger than the limit", {"ab", "0123456789xyz"}, "56789xyz", 7},
        {"a piece of exactly the limit after a wrap", {"abcdefghij", "01234567"}, "01234567", 10},
        {"empty pieces change nothing", {"abcdefghi", "", "j"}, "cdefghij", 2},
        {"bytes that are not text",
         {std::string("\0\xFF\r\n", 4), std::string("\0", 1)},
         std::string("\0\xFF\r\n\0", 5),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A limit of 8 makes the wrapping easy to trace. In "wraps in small pieces", 12 bytes
        // arrive, the first 4 are counted as left out, and "efghijkl" stays.
        OutputTail tail(8);
        for (const std::string& piece : c.appends) tail.append(piece);
        EXPECT_EQ(tail.kept(), c.kept);
        EXPECT_EQ(tail.left_out(), c.left_out);
    }
}

TEST(OutputTail, StaysWithinItsLimitOverManyMegabytes) {
    OutputTail tail;
    std::string line = "0123456789abcde\n";
    // The loop makes 102400 appends of 64 bytes each, 6553600 bytes in all, before the 7 bytes of
    // "the end". The tail uses its default limit, kReportOutputLimit.
    for (int i = 0; i < 6553600 / 64; ++i) tail.append(line + line + line + line);
    tail.append("the end");
    // Everything beyond the limit counts as left out: the total length minus kReportOutputLimit.
    EXPECT_EQ(tail.left_out(), 6553600ull / 64 * 64 + 7 - kReportOutputLimit);
    const std::string kept = tail.kept();
    ASSERT_EQ(kept.size(), kReportOutputLimit);
    EXPECT_EQ(kept.substr(kept.size() - 7), "the end");
    // 6553607 bytes in all: the kept part starts 7 bytes into a line.
    EXPECT_EQ(kept.substr(0, 9), "789abcde\n");
}

TEST(LongPathForm, DriveAndUncPathsGetTheDevicePrefixOthersStay) {
    // Drive paths and UNC paths get the device prefix, the UNC form for the latter. Existing
    // device paths stay as they are.
    const TextCase cases[] = {
        {u"C:\\Temp\\x", u"\\\\?\\C:\\Temp\\x"},
        {u"Z:\\", u"\\\\?\\Z:\\"},
        {u"\\\\server\\share\\tmp", u"\\\\?\\UNC\\server\\share\\tmp"},
        // already a device path
        {u"\\\\?\\C:\\Temp", u"\\\\?\\C:\\Temp"},
        {u"\\\\?\\UNC\\server\\share", u"\\\\?\\UNC\\server\\share"},
        {u"\\\\.\\pipe\\x", u"\\\\.\\pipe\\x"},
        // relative to a drive's current folder, or to the current drive: the prefix would change the meaning
        {u"C:Temp", u"C:Temp"},
        {u"\\Temp", u"\\Temp"},
        {u"Temp\\x", u"Temp\\x"},
        {u"", u""},
    };
    // Every input that is not already a device path must come back unchanged through
    // without_long_prefix, so the two functions stay inverses of each other.
    for (const TextCase& c : cases) {
        SCOPED_TRACE(to_utf8(c.input));
        EXPECT_EQ(long_path_form(c.input), c.expected);
        // and back, for every path that was not already a device path
        if (!c.input.starts_with(u"\\\\?") && !c.input.starts_with(u"\\\\.")) {
            EXPECT_EQ(without_long_prefix(long_path_form(c.input)), c.input);
        }
    }
}

TEST(ApiPath, LongFormFromTheDirectoryLimitOn) {
    // `below` is "C:\" plus kLongPathFrom - 4 x's, so kLongPathFrom - 1 characters long; `at` has
    // exactly kLongPathFrom. api_path leaves the first alone and prefixes the second. A long UNC
    // path gets the UNC device form.
    const WString below = u"C:\\" + WString(kLongPathFrom - 4, u'x');
    const WString at = below + u"y";
    EXPECT_EQ(api_path(below), below);
    EXPECT_EQ(api_path(at), u"\\\\?\\" + at);
    const WString unc = u"\\\\host\\share\\" + WString(kLongPathFrom, u'x');
    EXPECT_EQ(api_path(unc), u"\\\\?\\UNC\\host\\share\\" + WString(kLongPathFrom, u'x'));
}

TEST(TempDirFromEnvironment, FirstSetOfTmpTempUserProfile) {
    using Env = std::vector<std::pair<WString, WString>>;
    const struct {
        const char* name;
        Env env;
        std::optional<WString> expected;
    } cases[] = {
        {"TMP first", {{u"TMP", u"C:\\tmp"}, {u"TEMP", u"C:\\temp"}, {u"USERPROFILE", u"C:\\Users\\a"}}, u"C:\\tmp"},
        {"then TEMP", {{u"TEMP", u"C:\\temp"}, {u"USERPROFILE", u"C:\\Users\\a"}}, u"C:\\temp"},
        {"an empty TMP counts as unset", {{u"TMP", u""}, {u"TEMP", u"C:\\temp"}}, u"C:\\temp"},
        {"then the profile", {{u"USERPROFILE", u"C:\\Users\\a"}}, u"C:\\Users\\a"},
        {"none", {{u"APPDATA", u"C:\\x"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup answers only from the row's own list and returns nullopt for any other name,
        // so each row stands for a whole environment. An entry with an empty value is found, but
        // it must count as unset.
        const auto lookup = [&](WView name) -> std::optional<WString> {
            for (const auto& [key, value] : c.env) {
                if (key == name) return value;
            }
            return std::nullopt;
        };
        EXPECT_EQ(temp_dir_from_environment(lookup), c.expected);
    }
}

}  // namespace
}  // namespace hm
