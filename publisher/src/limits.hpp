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

// The manifest's `launcher` member: the exe's size (today's is about 1 MB; the
// launcher downloads it into memory-free temp space beside itself, but a
// bigger one is a slip), its version text (printable ASCII, sent in the
// User-Agent), and the pinned keys it lists (a primary, a recovery key and
// room for rotations).
inline constexpr std::uint64_t kMaxLauncherBytes = 67108864;  // 64 MiB
inline constexpr std::size_t kMaxLauncherVersion = 32;        // characters
inline constexpr std::size_t kMaxLauncherKeys = 8;

// "8 GiB (8589934592 bytes)", or "N bytes" for a size that is no whole power-of-two unit.
std::string size_text(std::uint64_t bytes);

}  // namespace hm
