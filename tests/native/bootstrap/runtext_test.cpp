#include "runtext.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollowmere {
namespace {

struct TextCase {
  WString input;
  WString expected;
};

TEST(EncodeArg, FollowsTheDecodersRules) {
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
    SCOPED_TRACE(toUtf8(c.input));
    EXPECT_EQ(encodeArg(c.input), c.expected);
  }
}

TEST(CommandLine, EncodesEachElementAndSeparatesWithSingleBlanks) {
  const std::vector<WString> host = {
      u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
      u"-NoProfile", u"-ExecutionPolicy", u"Bypass", u"-File",
      u"C:\\Users\\A B\\Temp\\hollowmere-launcher-1\\HollowmereLauncher.ps1"};
  EXPECT_EQ(commandLine(host),
            u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoProfile -ExecutionPolicy Bypass "
            u"-File \"C:\\Users\\A B\\Temp\\hollowmere-launcher-1\\HollowmereLauncher.ps1\"");

  const std::vector<WString> empties = {u"x.exe", u"", u""};
  EXPECT_EQ(commandLine(empties), u"x.exe \"\" \"\"");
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
  for (const auto& c : cases) EXPECT_EQ(exitStatusText(c.code), c.expected) << c.code;
}

TEST(JoinPath, JoinsWithBackslashesAndCleans) {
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
    SCOPED_TRACE(toUtf8(c.expected));
    EXPECT_EQ(joinPath(std::span<const WView>(c.parts)), c.expected);
  }
}

TEST(CleanPath, RootsAndEmptyPaths) {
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
    SCOPED_TRACE(toUtf8(c.input));
    EXPECT_EQ(cleanPath(c.input), c.expected);
  }
}

TEST(PrivateDirName, PrefixAndDecimalWithoutLeadingZeros) {
  EXPECT_EQ(privateDirName(0), u"hollowmere-launcher-0");
  EXPECT_EQ(privateDirName(7), u"hollowmere-launcher-7");
  EXPECT_EQ(privateDirName(4294967295u), u"hollowmere-launcher-4294967295");
}

TEST(CreateUniqueName, DrawsAgainOnlyWhileTheNameIsTaken) {
  constexpr std::uint32_t exists = 183;
  const struct {
    const char* name;
    std::vector<std::uint32_t> results;  // what each create call returns; the last repeats
    int expectedCalls;
    std::uint32_t expectedError;
  } cases[] = {
      {"first name free", {0}, 1, 0},
      {"two taken, then free", {exists, exists, 0}, 3, 0},
      {"another failure stops at once", {exists, 5}, 2, 5},
      {"always taken: 10,000 names, then the last error", {exists}, privateDirAttempts, exists},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t draws = 0;
    int calls = 0;
    std::vector<WString> tried;
    const NameAttempt last = createUniqueName(
        privateDirAttempts, exists, [&] { return 1000 + draws++; },
        [&](const WString& name) {
          tried.push_back(name);
          const std::size_t i = std::min<std::size_t>(calls++, c.results.size() - 1);
          return c.results[i];
        });
    EXPECT_EQ(calls, c.expectedCalls);
    EXPECT_EQ(last.error, c.expectedError);
    EXPECT_EQ(last.name, tried.back());
    EXPECT_EQ(last.name, privateDirName(1000 + draws - 1));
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
  for (const auto& c : cases) EXPECT_EQ(toUtf8(c.input), c.expected) << c.expected;
}

TEST(MessageText, TrimsLineEndsOrFallsBackToTheCode) {
  EXPECT_EQ(messageText(WView(u"File not found.\r\n"), 2), "File not found.");
  EXPECT_EQ(messageText(WView(u"two\r\nlines\n\r\n"), 2), "two\r\nlines");
  EXPECT_EQ(messageText(WView(u"Acc\u00e8s refus\u00e9.\r\n"), 5), "Acc\xC3\xA8s refus\xC3\xA9.");
  EXPECT_EQ(messageText(std::nullopt, 1234), "winapi error #1234");
  EXPECT_EQ(messageText(WView(u""), 4294967295u), "winapi error #4294967295");
}

TEST(FailureText, OperationPathAndMessage) {
  EXPECT_EQ(failureText("mkdir", u"C:\\T\\hollowmere-launcher-9", "Access is denied."),
            "mkdir C:\\T\\hollowmere-launcher-9: Access is denied.");
  EXPECT_EQ(failureText("fork/exec", u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                        "The system cannot find the file specified."),
            "fork/exec C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe: "
            "The system cannot find the file specified.");
  EXPECT_EQ(failureText("open", u"C:\\Us\u00e9r\\x.ps1", "m"), "open C:\\Us\xC3\xA9r\\x.ps1: m");
  EXPECT_EQ(failureText("read", u"", "m"), "read: m");
}

TEST(ReportText, CopiesTheOutputByteForByte) {
  const std::string output("out\r\n\xFF\xFE\0err\n", 11);
  EXPECT_EQ(reportText("exit status 1", output), std::string("exit status 1: out\r\n\xFF\xFE\0err\n", 26));
  EXPECT_EQ(reportText("fork/exec C:\\x.exe: File not found.", ""), "fork/exec C:\\x.exe: File not found.: ");
}

}  // namespace
}  // namespace hollowmere
