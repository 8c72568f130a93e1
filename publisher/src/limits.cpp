/*
 * Formats a byte count, adding the largest binary unit that divides it exactly.
 */
#include "limits.hpp"

namespace hm {

std::string size_text(std::uint64_t bytes) {
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    std::string unit;
    std::uint64_t amount = bytes;
    for (const char* u : units) {
        // 8589934592 divides by 1024 three times, giving 8 GiB; 1536 and 0 stay plain bytes.
        if (amount == 0 || amount % 1024 != 0) break;
        amount /= 1024;
        unit = u;
    }
    const std::string exact = std::to_string(bytes) + " bytes";
    return unit.empty() ? exact : std::to_string(amount) + " " + unit + " (" + exact + ")";
}

}  // namespace hm
