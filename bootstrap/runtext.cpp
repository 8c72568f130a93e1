/*
 * Implements the host-independent text work behind the bootstrap: quoting arguments so that the
 * child's command-line parser decodes them back, normalizing and joining Windows paths around a
 * drive or UNC volume prefix, converting UTF-16 to UTF-8 for reports, and keeping the end of the
 * host's output in a fixed ring. volume_length serves both clean_path and long_path_form, and
 * join_path always ends in clean_path, so a change to what counts as a volume changes all of them.
 * Failure and report texts are assembled here from pieces the Win32 layer supplies, such as the
 * system message and the exit code.
 */
#include "runtext.hpp"

#include <algorithm>
#include <vector>

namespace hm {

namespace {

// Both slash kinds count, and clean_path writes every one it keeps as a backslash.
bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// Widens each char by value, so it is meant for ASCII text such as the decimal digits from
// std::to_string.
void append_ascii(WString& out, std::string_view text) {
    for (char c : text) out.push_back(static_cast<char16_t>(c));
}

// The length of a drive ("C:") or UNC share ("\\host\share") prefix.
std::size_t volume_length(WView path) {
    // Any ASCII letter and a colon make a two-character volume, whatever follows, so "C:x" and
    // "C:\x" both give 2.
    if (path.size() >= 2 && path[1] == u':' &&
        ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'))) {
        return 2;
    }
    // Exactly two leading separators start a share; a third one at path[2] makes the result 0, so
    // that path is treated as rooted instead.
    if (path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2])) {
        // Example: "\\srv\pub\a" scans the host to index 5, skips that separator, scans the share
        // to index 9 and returns 9, the length of "\\srv\pub".
        std::size_t i = 2;
        while (i < path.size() && !is_separator(path[i])) ++i;  // host
        // A host with no share after it is taken whole as the volume.
        if (i == path.size()) return i;
        ++i;
        while (i < path.size() && !is_separator(path[i])) ++i;  // share
        return i;
    }
    return 0;
}

}  // namespace

WString encode_arg(WView arg) {
    // An empty argument must still appear, or the child would see one argument fewer.
    if (arg.empty()) return u"\"\"";
    bool special = false;
    bool blank = false;
    for (char16_t c : arg) {
        if (c == u'"' || c == u'\\') special = true;
        if (c == u' ' || c == u'\t') blank = true;
    }
    if (!special && !blank) return WString(arg);

    WString out;
    out.reserve(arg.size() + 8);
    // Quotes are needed only for blanks; backslashes mean something only before a quote.
    if (blank) out.push_back(u'"');
    std::size_t backslashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            ++backslashes;
        } else if (c == u'"') {
            // The run before a quote is doubled, and the quote gets its own backslash.
            out.append(backslashes + 1, u'\\');
            backslashes = 0;
        } else {
            backslashes = 0;
        }
        out.push_back(c);
    }
    if (blank) {
        // A trailing run would otherwise escape the closing quote.
        out.append(backslashes, u'\\');
        out.push_back(u'"');
    }
    return out;
}

WString command_line(std::span<const WString> elements) {
    WString out;
    for (const WString& element : elements) {
        if (!out.empty()) out.push_back(u' ');
        out += encode_arg(element);
    }
    return out;
}

// Example: 70000 is not below 65536, so the loop prepends nibbles and gives "exit status 0x11170".
std::string exit_status_text(std::uint32_t code) {
    std::string out = "exit status ";
    if (code < 65536) return out + std::to_string(code);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint32_t rest = code; rest != 0; rest >>= 4) hex.insert(hex.begin(), digits[rest & 0xf]);
    return out + "0x" + hex;
}

WString clean_path(WView path) {
    const std::size_t volume = volume_length(path);
    WString out;
    for (std::size_t i = 0; i < volume; ++i) out.push_back(is_separator(path[i]) ? u'\\' : path[i]);
    WView rest = path.substr(volume);
    // After a volume, a leading separator makes the path rooted, which decides whether ".." may
    // climb above its start.
    const bool rooted = !rest.empty() && is_separator(rest.front());

    std::vector<WView> elements;
    std::size_t dotdots = 0;  // leading ".." elements of a relative path, kept
    std::size_t start = 0;
    // Uses <= so that the element after the last separator is visited too; an empty one is
    // dropped.
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !is_separator(rest[end])) ++end;
        WView element = rest.substr(start, end - start);
        if (element.empty() || element == u".") {
            // dropped
        } else if (element == u"..") {
            // A ".." removes only a real element; when none is left it is kept in a relative path
            // ("a\..\..\b" gives "..\b") and dropped in a rooted one ("\..\x" gives "\x").
            if (elements.size() > dotdots) {
                elements.pop_back();
            } else if (!rooted) {
                elements.push_back(element);
                ++dotdots;
            }
        } else {
            elements.push_back(element);
        }
        start = end + 1;
    }

    if (rooted) out.push_back(u'\\');
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out.push_back(u'\\');
        out += elements[i];
    }
    // A bare drive means its current directory; a bare share is complete.
    if (elements.empty() && !rooted && volume <= 2) out.push_back(u'.');
    return out;
}

WString join_path(std::span<const WView> parts) {
    WString joined;
    for (WView part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined.push_back(u'\\');
        joined += part;
    }
    // With every part empty the result stays empty rather than becoming ".".
    if (joined.empty()) return joined;
    // Cleaning after the join resolves ".." across parts: {"C:\a", "..\b"} gives "C:\b".
    return clean_path(joined);
}

WString private_dir_name(std::uint32_t number) {
    WString name(kPrivateDirPrefix);
    append_ascii(name, std::to_string(number));
    return name;
}

NameAttempt create_unique_name(int attempts, std::uint32_t exists_code, const std::function<std::uint32_t()>& draw,
                               const std::function<std::uint32_t(const WString&)>& create) {
    NameAttempt last;
    for (int i = 0; i < attempts; ++i) {
        last.name = private_dir_name(draw());
        last.error = create(last.name);
        // Success (0) or any error other than exists_code ends the loop at once; only a name that
        // already exists makes it draw again.
        if (last.error != exists_code) break;
    }
    return last;
}

std::string to_utf8(WView text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Example: the pair D83D DE00 combines to 0x1F600 and is written as four bytes.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // An unpaired surrogate becomes U+FFFD, three bytes in UTF-8.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string message_text(std::optional<WView> system_text, std::uint32_t code) {
    // An empty system text counts as none, so the report never shows a bare code with no words.
    if (!system_text || system_text->empty()) return "winapi error #" + std::to_string(code);
    WView text = *system_text;
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) text.remove_suffix(1);
    return to_utf8(text);
}

std::string failure_text(std::string_view op, WView path, std::string_view message) {
    std::string out(op);
    if (!path.empty()) {
        out += ' ';
        out += to_utf8(path);
    }
    out += ": ";
    out += message;
    return out;
}

OutputTail::OutputTail(std::size_t limit) : ring_(limit, '\0'), limit_(limit) {}

void OutputTail::append(std::string_view bytes) {
    const std::uint64_t end = total_ + bytes.size();
    // Only the last limit bytes of a larger chunk can survive, so at most one wrap is needed
    // below.
    if (bytes.size() > limit_) bytes.remove_prefix(bytes.size() - limit_);
    // Example: limit 8, total 6, 5 new bytes: end 11, at 6, two bytes go to 6..7 and three to
    // 0..2.
    const std::size_t at = static_cast<std::size_t>((end - bytes.size()) % limit_);
    const std::size_t first = std::min(bytes.size(), limit_ - at);
    bytes.copy(ring_.data() + at, first);
    bytes.substr(first).copy(ring_.data(), bytes.size() - first);
    total_ = end;
}

std::string OutputTail::kept() const {
    if (total_ <= limit_) return ring_.substr(0, static_cast<std::size_t>(total_));
    // Once wrapped, the oldest byte sits at total % limit: with total 11 and limit 8 that is index
    // 3, and kept returns ring[3..7] then ring[0..2], stream bytes 3 to 10.
    const std::size_t oldest = static_cast<std::size_t>(total_ % limit_);
    return ring_.substr(oldest) + ring_.substr(0, oldest);
}

std::string report_text(std::string_view failure, std::string_view kept, std::uint64_t left_out) {
    std::string out(failure);
    out += ": ";
    // Example: "exit status 1" with 5 bytes left out gives "exit status 1: ", a CRLF, "[5 earlier
    // bytes of output left out]", a CRLF, then the kept output.
    if (left_out > 0) out += "\r\n[" + std::to_string(left_out) + " earlier bytes of output left out]\r\n";
    out += kept;
    return out;
}

WString long_path_form(WView path) {
    // Device forms ("\\?\", "\\.\") are already final and are passed on unchanged.
    if (path.starts_with(u"\\\\?\\") || path.starts_with(u"\\\\.\\")) return WString(path);
    if (path.size() >= 3 && path[0] == u'\\' && path[1] == u'\\' && path[2] != u'\\') {
        // "\\srv\pub\x" becomes "\\?\UNC\srv\pub\x": the two leading backslashes are replaced.
        return WString(u"\\\\?\\UNC\\") += path.substr(2);
    }
    // Only a drive followed by a backslash qualifies; drive-relative "C:x" stays as it is.
    if (volume_length(path) == 2 && path.size() >= 3 && path[2] == u'\\') return WString(u"\\\\?\\") += path;
    return WString(path);
}

WString api_path(WView path) { return path.size() >= kLongPathFrom ? long_path_form(path) : WString(path); }

WString without_long_prefix(WView path) {
    // The UNC form is tested first because it also starts with "\\?\": "\\?\UNC\srv\pub" gives
    // back "\\srv\pub".
    if (path.starts_with(u"\\\\?\\UNC\\")) return WString(u"\\\\") += path.substr(8);
    if (path.starts_with(u"\\\\?\\")) return WString(path.substr(4));
    return WString(path);
}

std::optional<WString> temp_dir_from_environment(const std::function<std::optional<WString>(WView)>& lookup) {
    for (WView name : kTempVariables) {
        std::optional<WString> value = lookup(name);
        // A variable set to an empty value is skipped like an unset one, and the next in order is
        // tried.
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

}  // namespace hm
