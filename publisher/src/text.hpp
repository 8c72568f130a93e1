// How the command line words numbers for people.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hm {

// "1 entry", "2 entries".
std::string counted(std::uint64_t n, std::string_view one, std::string_view many);

// A size in decimal units as a person reads it: "512 bytes", "12.3 KB",
// "950.0 MB", "1.07 GB".
std::string amount_text(std::uint64_t bytes);

}  // namespace hm
