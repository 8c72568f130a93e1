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

namespace hm {

using WString = std::u16string;
using WView = std::u16string_view;

inline constexpr std::u16string_view kPrivateDirPrefix = u"hollowmere-launcher-";
inline constexpr std::u16string_view kScriptFileName = u"HollowmereLauncher.ps1";
inline constexpr std::u16string_view kReportFileName = u"HollowmereLauncher-error.txt";
inline constexpr std::u16string_view kWindowsDirVariable = u"SystemRoot";
inline constexpr int kPrivateDirAttempts = 10000;
// The report keeps at most this much of the host's output: its end.
inline constexpr std::size_t kReportOutputLimit = 1u << 20;
// From this length on a path goes to the system in its "\\?\" form: directory
// creation refuses paths of MAX_PATH - 12 (248) characters and more.
inline constexpr std::size_t kLongPathFrom = 248;
// Where Windows itself looks for the temporary directory, in its order.
inline constexpr std::u16string_view kTempVariables[] = {u"TMP", u"TEMP", u"USERPROFILE"};

// One argument as CommandLineToArgvW will decode it back.
WString encode_arg(WView arg);

// The elements encoded one by one and separated by single blanks.
WString command_line(std::span<const WString> elements);

// "exit status " and the code: decimal below 65536, else "0x" and lower-case hex.
std::string exit_status_text(std::uint32_t code);

// Backslash separators, no empty, "." or resolved ".." elements, no trailing
// separator except at a root. A drive ("C:") or a UNC share ("\\host\share")
// at the front is kept as it is.
WString clean_path(WView path);

// The non-empty parts joined with backslashes, then cleaned.
WString join_path(std::span<const WView> parts);
inline WString join_path(std::initializer_list<WView> parts) {
    return join_path(std::span<const WView>(parts.begin(), parts.size()));
}

// "hollowmere-launcher-" and the number in decimal.
WString private_dir_name(std::uint32_t number);

// Draws names until `create` succeeds or fails for another reason than
// `exists_code`, at most `attempts` names. Returns the last name tried and the
// last error (0 on success).
struct NameAttempt {
    WString name;
    std::uint32_t error = 0;
};
NameAttempt create_unique_name(int attempts, std::uint32_t exists_code, const std::function<std::uint32_t()>& draw,
                               const std::function<std::uint32_t(const WString&)>& create);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(WView text);

// The system's message for an error code without its trailing line ends, or
// "winapi error #" and the code when the system has no text for it.
std::string message_text(std::optional<WView> system_text, std::uint32_t code);

// A failure's text: the operation, a blank and the path (when there is one),
// then ": " and the message.
std::string failure_text(std::string_view op, WView path, std::string_view message);

// The last `limit` bytes of a stream and how many came before them. Its
// buffer is allocated once, up front, so appending never allocates.
class OutputTail {
public:
    explicit OutputTail(std::size_t limit = kReportOutputLimit);
    void append(std::string_view bytes);
    // The bytes kept, oldest first.
    std::string kept() const;
    std::uint64_t left_out() const { return total_ > limit_ ? total_ - limit_ : 0; }

private:
    std::string ring_;
    std::size_t limit_;
    std::uint64_t total_ = 0;
};

// The report's text: "%v: %s" with the failure's text and the host's output.
// When the start of the output was left out, a line after "%v: " says how
// many bytes that was.
std::string report_text(std::string_view failure, std::string_view kept, std::uint64_t left_out);

// The "\\?\" form of an absolute drive or UNC path ("\\?\UNC\host\share\...");
// any other path (relative, or already in a device form) unchanged. The path
// must be clean: the system takes the long form literally.
WString long_path_form(WView path);

// The path as given to file functions: its long form when it is kLongPathFrom
// characters or longer.
WString api_path(WView path);

// A long form turned back into the ordinary one.
WString without_long_prefix(WView path);

// The first of kTempVariables that is set and not empty.
std::optional<WString> temp_dir_from_environment(const std::function<std::optional<WString>(WView)>& lookup);

}  // namespace hm
