/*
 * Checks relative paths against the launcher's path rules and turns each rule into a problem code,
 * an id and an English sentence. check_path decodes UTF-8 into code points, applies the whole-path
 * tests, then walks the segments; the rules Windows alone imposes (forbidden characters, device
 * names) are remembered and reported only if no other rule fires. case_fold_key gives a key for
 * spotting paths that differ only in letter case, and display_path turns raw bytes into printable
 * text for messages.
 */
#include "path_rules.hpp"

#include "utf8.hpp"

#include <array>
#include <clocale>
#include <cwctype>
#include <locale.h>

namespace hm {

ProblemCode path_rule_code(PathRule rule) {
    switch (rule) {
    case PathRule::Ok: break;
    case PathRule::InvalidUtf8: return ProblemCode::InvalidUtf8;
    case PathRule::Empty: return ProblemCode::Empty;
    case PathRule::Blank: return ProblemCode::Blank;
    case PathRule::TooLong: return ProblemCode::TooLong;
    case PathRule::LeadingSlash: return ProblemCode::LeadingSlash;
    case PathRule::Colon: return ProblemCode::Colon;
    case PathRule::DoubleSlash: return ProblemCode::DoubleSlash;
    case PathRule::ControlChar: return ProblemCode::ControlChar;
    case PathRule::EmptySegment: return ProblemCode::EmptySegment;
    case PathRule::DotSegment: return ProblemCode::DotSegment;
    case PathRule::TrailingDot: return ProblemCode::TrailingDot;
    case PathRule::TrailingSpace: return ProblemCode::TrailingSpace;
    case PathRule::WindowsChar: return ProblemCode::WindowsChar;
    case PathRule::ReservedName: return ProblemCode::ReservedName;
    }
    return ProblemCode::InvalidUtf8;  // not reached: Ok is no refusal
}

// Ok has no problem code, so its id is spelled out here.
std::string_view rule_id(PathRule rule) { return rule == PathRule::Ok ? "ok" : code_name(path_rule_code(rule)); }

std::string rule_text(PathRule rule) {
    switch (rule) {
    case PathRule::Ok: return "path is acceptable";
    case PathRule::InvalidUtf8: return "the name is not valid UTF-8";
    case PathRule::Empty: return "the path is empty";
    case PathRule::Blank: return "the path consists of white space only";
    case PathRule::TooLong: return "the path is longer than " + std::to_string(kMaxPathUtf16) + " UTF-16 code units";
    case PathRule::LeadingSlash: return "the path starts with a separator";
    case PathRule::Colon: return "the path contains ':'";
    case PathRule::DoubleSlash: return "the path contains two separators in a row";
    case PathRule::ControlChar: return "the path contains a control character (U+0000 to U+001F)";
    case PathRule::EmptySegment: return "the path has an empty segment";
    case PathRule::DotSegment: return "the path has a '.' or '..' segment";
    case PathRule::TrailingDot: return "a segment ends with '.'";
    case PathRule::TrailingSpace: return "a segment ends with a blank";
    case PathRule::WindowsChar: return "the path contains a character Windows file names cannot hold (\" < > | ? *)";
    case PathRule::ReservedName: return "a segment is a reserved Windows device name";
    }
    return "unknown rule";
}

namespace {

// The white space the launcher's blank test sees (Unicode separators plus
// the ASCII and Latin-1 control blanks).
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t ascii_upper(char32_t c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// b must be upper-case ASCII: each code point of a, upper-cased, is compared with one byte of b,
// so "con" matches "CON".
bool equals_ascii_nocase(std::u32string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != static_cast<char32_t>(b[i])) return false;
    return true;
}

}  // namespace

// The launcher's Safe-Entry (launcher/HollowmereLauncher.ps1) applies the same
// rule to what it downloads; tests/patch-paths.json holds both to it.
bool is_reserved_device_name(std::u32string_view segment) {
    // Windows looks only at the part before the first dot, without trailing blanks.
    std::u32string_view base = segment.substr(0, segment.find(U'.'));
    while (!base.empty() && base.back() == U' ') base.remove_suffix(1);
    // Compared without regard to ASCII case, so "nul.txt" (base "nul") and "Con " (base "Con")
    // both count.
    static constexpr std::array<std::string_view, 6> plain{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (auto name : plain)
        if (equals_ascii_nocase(base, name)) return true;
    // Four code points, a COM or LPT stem and a digit with superscripts ¹ ² ³ included: "lpt2.log"
    // and "COM¹" are reserved, "COM10" is not.
    if (base.size() == 4) {
        const std::u32string_view stem = base.substr(0, 3);
        const char32_t digit = base[3];
        // COM0 and LPT0 too: Windows' own list of reserved names has them.
        const bool numbered =
            (digit >= U'0' && digit <= U'9') || digit == U'\u00B9' || digit == U'\u00B2' || digit == U'\u00B3';
        if (numbered && (equals_ascii_nocase(stem, "COM") || equals_ascii_nocase(stem, "LPT"))) return true;
    }
    return false;
}

// Twin of the launcher's Safe-Entry (launcher/HollowmereLauncher.ps1): a path
// one of them refuses, the other refuses too (tests/patch-paths.json).
PathRule check_path(std::string_view path) {
    // Rules are tested in a fixed order and the first that fails is returned, so a path breaking
    // several reports the earliest.
    const auto decoded = decode_utf8(path);
    if (!decoded) return PathRule::InvalidUtf8;
    std::u32string p = *decoded;

    if (p.empty()) return PathRule::Empty;
    bool blank = true;
    for (char32_t c : p) blank = blank && is_white_space(c);
    if (blank) return PathRule::Blank;
    // Length counts UTF-16 code units, so a character outside the BMP counts 2.
    if (utf16_length(p) > kMaxPathUtf16) return PathRule::TooLong;

    // Backslashes become separators before the separator tests, so "a\\b" fails DoubleSlash and
    // "\x" fails LeadingSlash.
    for (char32_t& c : p)
        if (c == U'\\') c = U'/';

    if (p.front() == U'/') return PathRule::LeadingSlash;
    if (p.find(U':') != std::u32string::npos) return PathRule::Colon;
    if (p.find(U"//") != std::u32string::npos) return PathRule::DoubleSlash;
    // Only C0 controls U+0000 to U+001F; DEL and U+0080 to U+009F pass.
    for (char32_t c : p)
        if (c <= 0x1F) return PathRule::ControlChar;

    std::u32string_view rest = p;
    PathRule extra = PathRule::Ok;  // Windows-only rules rank after the launcher's
    for (;;) {
        const std::size_t cut = rest.find(U'/');
        const std::u32string_view seg = rest.substr(0, cut);
        // An empty segment here can only come from a trailing separator, as in "a/": leading and
        // doubled ones were refused above.
        if (seg.empty()) return PathRule::EmptySegment;
        if (seg == U"." || seg == U"..") return PathRule::DotSegment;
        if (seg.back() == U'.') return PathRule::TrailingDot;
        if (seg.back() == U' ') return PathRule::TrailingSpace;
        // Only the first Windows-only finding is kept, but the loop goes on so that a later
        // segment's trailing dot or '..' still wins: "a?/b." gives TrailingDot.
        if (extra == PathRule::Ok) {
            if (seg.find_first_of(U"\"<>|?*") != std::u32string_view::npos)
                extra = PathRule::WindowsChar;
            else if (is_reserved_device_name(seg))
                extra = PathRule::ReservedName;
        }
        if (cut == std::u32string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return extra;
}

std::string case_fold_key(std::string_view utf8) {
    // glibc's C.UTF-8 carries the full Unicode case tables independent of the
    // user's locale settings.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    const auto decoded = decode_utf8(utf8);
    // Bytes that are not valid UTF-8 are returned unchanged as their own key.
    if (!decoded) return std::string(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (char32_t c : *decoded) {
        char32_t up = c;
        // Characters outside the BMP are kept as they are; inside it, towupper_l in C.UTF-8
        // upper-cases, or ASCII-only upper-casing when that locale could not be made.
        if (c < 0x10000) {
            if (loc != static_cast<locale_t>(0))
                up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
            else
                up = ascii_upper(c);
            // A BMP character must stay in the BMP so UTF-16 lengths stay comparable.
            if (up >= 0x10000) up = c;
        }
        append_utf8(out, up);
    }
    return out;
}

std::string display_path(std::string_view raw) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t i = 0;
    auto escape_byte = [&](unsigned char b) {
        out += "\\x";
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    };
    while (i < raw.size()) {
        const auto b = static_cast<unsigned char>(raw[i]);
        // Control bytes and DEL become \xHH in upper-case hex, so a tab becomes \x09; a backslash
        // is doubled so that escapes stay unambiguous.
        if (b < 0x20 || b == 0x7F) {
            escape_byte(b);
            ++i;
        } else if (b == '\\') {
            out += "\\\\";
            ++i;
        } else if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
        } else {
            // Copy one whole UTF-8 character, or escape a byte that starts none.
            std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
            // A sequence cut short by the end of the text, or one decode_utf8 refuses, escapes
            // only its lead byte and resumes at the next byte.
            if (len != 0 && i + len <= raw.size() && decode_utf8(raw.substr(i, len))) {
                out.append(raw.substr(i, len));
                i += len;
            } else {
                escape_byte(b);
                ++i;
            }
        }
    }
    return out;
}

}  // namespace hm
