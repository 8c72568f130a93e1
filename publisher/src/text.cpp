/*
 * Puts counts and byte sizes into words for command-line output. counted picks the singular or
 * plural noun. Both size functions print plain bytes below 1000; above that they share unit_of, so
 * a part is always shown in its whole's unit.
 */
#include "text.hpp"

#include <cstdio>

namespace hm {

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

namespace {

struct Unit {
    const char* name;
    double size;
    int decimals;
};

// The unit a size is told in: KB and MB with one decimal, GB with two.
Unit unit_of(std::uint64_t bytes) {
    if (bytes < 1000 * 1000) return {"KB", 1e3, 1};
    if (bytes < 1000 * 1000 * 1000) return {"MB", 1e6, 1};
    return {"GB", 1e9, 2};
}

}  // namespace

std::string amount_text(std::uint64_t bytes) {
    if (bytes < 1000) return counted(bytes, "byte", "bytes");
    const Unit u = unit_of(bytes);
    char text[32];
    // For example, 1234567 bytes gets MB from unit_of, 1234567 / 1e6 = 1.234567, and that prints
    // with one decimal as "1.2 MB".
    std::snprintf(text, sizeof text, "%.*f %s", u.decimals, static_cast<double>(bytes) / u.size, u.name);
    return text;
}

std::string amount_of_text(std::uint64_t done, std::uint64_t total) {
    if (total < 1000) return std::to_string(done) + "/" + counted(total, "byte", "bytes");
    // The unit comes from total alone, so 450000 of 1590000000 bytes prints as "0.00/1.59 GB".
    const Unit u = unit_of(total);
    char text[64];
    std::snprintf(text, sizeof text, "%.*f/%.*f %s", u.decimals, static_cast<double>(done) / u.size, u.decimals,
                  static_cast<double>(total) / u.size, u.name);
    return text;
}

}  // namespace hm
