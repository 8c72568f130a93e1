// UTF-8 and UTF-16 code unit helpers: published names are UTF-8 on disk and
// are measured in UTF-16 units, as Windows and the launcher count them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hm {

// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<std::u32string> decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t cp);

std::size_t utf16_length(std::u32string_view text);

}  // namespace hm
