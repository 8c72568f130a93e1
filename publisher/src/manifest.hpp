// The manifest document: written by `build`, read back by `verify`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm {

struct ManifestEntry {
    std::string path;  // UTF-8, '/' as separator
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits; the blob is sha256 + ".bin"
};

std::string blob_name(std::string_view sha256);

// The manifest text: entries sorted by the bytes of their path, one per line,
// so the same folder always gives the same document; plain ASCII (text outside
// it as \u escapes), so it reads the same whatever character set a server
// announces. Throws for text that is not valid UTF-8.
std::string render_manifest(std::string_view version, std::vector<ManifestEntry> entries);

// What a publication adds for signed launchers: `serial` grows with every
// publication and rollback (a launcher refuses one lower than it has
// accepted), `expires` (RFC 3339 UTC, optional) is when launchers stop
// accepting the manifest unless a newer one replaces it.
struct ReleaseStamp {
    std::uint64_t serial = 0;
    std::string expires;  // empty: none
};
// As above, with "serial" (and "expires") after "version".
std::string render_manifest(std::string_view version, std::vector<ManifestEntry> entries, const ReleaseStamp& stamp);

// Whether `text` is an RFC 3339 time in UTC as manifests carry it
// (yyyy-mm-ddThh:mm:ssZ, optionally with fractional seconds); `seconds`
// receives it as seconds since 1970.
bool parse_utc_time(std::string_view text, std::int64_t& seconds);
std::string format_utc_time(std::int64_t seconds);

struct ManifestReading {
    std::string version;
    std::optional<std::uint64_t> serial;  // absent in manifests of unsigned publications before serials
    std::optional<std::int64_t> expires;  // seconds since 1970, UTC
    std::vector<ManifestEntry> entries;
    std::vector<std::string> problems;  // empty when the manifest is acceptable
};

// Parses a manifest and checks it the way the launcher accepts one (names of
// members in any letter case, path rules, no paths differing only in case,
// digest and blob forms, size limits), plus the plain forms this tool writes:
// `schema` the number 1, `version` a non-empty text, `size` a whole number,
// `serial` (when present) a whole number up to 2^53 - 1, `expires` (when
// present) an RFC 3339 UTC time.
// The launcher's Check-Updates and Check-Elements are its twin
// (launcher/HollowmereLauncher.ps1); tests/manifest-cases.json holds both to
// one table: whatever this passes, the launcher takes.
ManifestReading read_manifest(std::string_view text);

}  // namespace hm
