// The rules a published path must pass so that every player's launcher accepts
// it and Windows can create it: the launcher's own checks plus Windows' naming
// limits (reserved device names, characters file names cannot hold).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "limits.hpp"
#include "problem_code.hpp"

namespace hm {

enum class PathRule {
    Ok,
    InvalidUtf8,
    Empty,
    Blank,
    TooLong,
    LeadingSlash,
    Colon,
    DoubleSlash,
    ControlChar,
    EmptySegment,
    DotSegment,
    TrailingDot,
    TrailingSpace,
    WindowsChar,
    ReservedName,
};

// The refusal's code; `rule` is not Ok.
ProblemCode path_rule_code(PathRule rule);
// Stable identifier printed in refusals, e.g. "trailing-dot" (its code's name).
std::string_view rule_id(PathRule rule);
// One-line explanation for the operator.
std::string rule_text(PathRule rule);

// Checks one relative path as a manifest entry holds it. '\' counts as a
// separator, as the launcher reads it. The first failing rule is returned,
// in the launcher's own order, followed by the Windows naming rules.
PathRule check_path(std::string_view path);

// True for CON, PRN, AUX, NUL, COM0-9, LPT0-9 (and the superscript-digit and
// console variants Windows also reserves) in any letter case, with or without
// an extension, and with blanks between the name and the extension.
bool is_reserved_device_name(std::u32string_view segment);

// Key under which two paths collide on a case-insensitive Windows folder:
// each character of the Basic Multilingual Plane upper-cased by its simple
// Unicode mapping. Requires valid UTF-8.
std::string case_fold_key(std::string_view utf8);

// The path as text that is safe to print: control characters, backslashes and
// bytes that are not UTF-8 shown as escapes.
std::string display_path(std::string_view raw);

}  // namespace hm
