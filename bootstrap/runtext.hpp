// The bootstrap's pure logic: texts, names and paths, with no Win32 call, so
// that it builds and is unit-tested on any host.
//
// Windows text is UTF-16. It is held as char16_t rather than wchar_t because
// wchar_t is 32 bits wide outside Windows; win32.cpp converts at the API edge.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hollowmere {

using WString = std::u16string;
using WView = std::u16string_view;

inline constexpr std::u16string_view privateDirPrefix = u"hollowmere-launcher-";
inline constexpr std::u16string_view scriptFileName = u"HollowmereLauncher.ps1";
inline constexpr std::u16string_view reportFileName = u"HollowmereLauncher-error.txt";
inline constexpr std::u16string_view windowsDirVariable = u"SystemRoot";
inline constexpr int privateDirAttempts = 10000;

// One argument as CommandLineToArgvW will decode it back.
WString encodeArg(WView arg);

// The elements encoded one by one and separated by single blanks.
WString commandLine(std::span<const WString> elements);

// "exit status " and the code: decimal below 65536, else "0x" and lower-case hex.
std::string exitStatusText(std::uint32_t code);

// Backslash separators, no empty, "." or resolved ".." elements, no trailing
// separator except at a root. A drive ("C:") or a UNC share ("\\host\share")
// at the front is kept as it is.
WString cleanPath(WView path);

// The non-empty parts joined with backslashes, then cleaned.
WString joinPath(std::span<const WView> parts);
inline WString joinPath(std::initializer_list<WView> parts) {
  return joinPath(std::span<const WView>(parts.begin(), parts.size()));
}

// "hollowmere-launcher-" and the number in decimal.
WString privateDirName(std::uint32_t number);

// Draws names until `create` succeeds or fails for another reason than
// `existsCode`, at most `attempts` names. Returns the last name tried and the
// last error (0 on success).
struct NameAttempt {
  WString name;
  std::uint32_t error = 0;
};
NameAttempt createUniqueName(int attempts, std::uint32_t existsCode,
                             const std::function<std::uint32_t()>& draw,
                             const std::function<std::uint32_t(const WString&)>& create);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(WView text);

// The system's message for an error code without its trailing line ends, or
// "winapi error #" and the code when the system has no text for it.
std::string messageText(std::optional<WView> systemText, std::uint32_t code);

// A failure's text: the operation, a blank and the path (when there is one),
// then ": " and the message.
std::string failureText(std::string_view op, WView path, std::string_view message);

// The report's text: "%v: %s" with the failure's text and the host's output.
std::string reportText(std::string_view failure, std::string_view output);

}  // namespace hollowmere
