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

// Part of a whole in the whole's decimal unit: "0.45/1.59 GB", "12.0/950.3 MB".
std::string amount_of_text(std::uint64_t done, std::uint64_t total);

}  // namespace hm
