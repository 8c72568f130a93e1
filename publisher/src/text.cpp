#include "text.hpp"

#include <cstdio>

namespace hm {

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string amount_text(std::uint64_t bytes) {
    if (bytes < 1000) return counted(bytes, "byte", "bytes");
    char text[32];
    const auto value = static_cast<double>(bytes);
    if (bytes < 1000 * 1000)
        std::snprintf(text, sizeof text, "%.1f KB", value / 1e3);
    else if (bytes < 1000 * 1000 * 1000)
        std::snprintf(text, sizeof text, "%.1f MB", value / 1e6);
    else
        std::snprintf(text, sizeof text, "%.2f GB", value / 1e9);
    return text;
}

}  // namespace hm
