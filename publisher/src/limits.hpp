// What the launcher accepts in a manifest, and so what may be published: the
// same numbers as the limits block of launcher/HollowmereLauncher.ps1
// ($script:MaxPathLength, MaxEntries, MaxFileBytes, ManifestMaxBytes; a test
// holds them equal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hm {

inline constexpr std::size_t kMaxPathUtf16 = 240;             // UTF-16 code units in one path
inline constexpr std::size_t kMaxFiles = 10000;               // entries in one manifest
inline constexpr std::uint64_t kMaxFileSize = 8589934592ULL;  // 8 GiB, one file
// The launcher refuses a manifest body longer than this.
inline constexpr std::uint64_t kMaxManifestBytes = 33554432;  // 32 MiB

// "8 GiB (8589934592 bytes)", or "N bytes" for a size that is no whole power-of-two unit.
std::string size_text(std::uint64_t bytes);

}  // namespace hm
