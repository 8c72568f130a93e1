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

// The optional top-level `launcher` member: the launcher exe players should
// run, stored as a blob like the game's files. Launchers built with pinned
// keys download it and put it in place of themselves; older launchers ignore
// the member. `keys` are the SHA-256 fingerprints (64 lower-case hex) of the
// DER public keys that exe pins, in its order.
struct LauncherMember {
    std::string version;
    std::uint64_t size = 0;
    std::string sha256;  // the blob is sha256 + ".bin"
    bool required = false;
    std::vector<std::string> keys;
};
// The member's rules, one problem line each (the launcher's
// Get-LauncherMemberProblem gives the same words; tests/manifest-cases.json
// holds both to one table): `version` printable ASCII of 1 to 32 characters
// (it goes into the User-Agent), `size` from 1 byte to kMaxLauncherBytes,
// `sha256` 64 lower-case hex and `blob` exactly sha256 + ".bin", `required`
// true or false (absent: false), `keys` 1 to kMaxLauncherKeys distinct
// fingerprints.
inline constexpr const char* kLauncherVersionProblem = "'launcher.version' is not a printable text of 1 to 32 characters";
inline constexpr const char* kLauncherSizeProblem = "'launcher.size' is not a whole number of bytes from 1 to 64 MiB";
inline constexpr const char* kLauncherShaProblem = "'launcher.sha256' is not 64 lower-case hexadecimal digits";
inline constexpr const char* kLauncherBlobProblem = "'launcher.blob' is not the digest followed by .bin";
inline constexpr const char* kLauncherRequiredProblem = "'launcher.required' is not true or false";
inline constexpr const char* kLauncherKeysProblem =
    "'launcher.keys' is not a list of 1 to 8 distinct key fingerprints (64 lower-case hexadecimal digits each)";
std::vector<std::string> launcher_member_problems(const LauncherMember& member);

// As above, with "launcher" before "files" when `launcher` is given.
std::string render_manifest(std::string_view version, std::vector<ManifestEntry> entries, const ReleaseStamp& stamp,
                            const std::optional<LauncherMember>& launcher);

// Whether `text` is an RFC 3339 time in UTC as manifests carry it
// (yyyy-mm-ddThh:mm:ssZ, optionally with fractional seconds); `seconds`
// receives it as seconds since 1970.
bool parse_utc_time(std::string_view text, std::int64_t& seconds);
std::string format_utc_time(std::int64_t seconds);

struct ManifestReading {
    std::string version;
    std::optional<std::uint64_t> serial;  // absent in manifests of unsigned publications before serials
    std::optional<std::int64_t> expires;  // seconds since 1970, UTC
    std::optional<LauncherMember> launcher;  // a valid `launcher` member
    std::vector<ManifestEntry> entries;
    std::vector<std::string> problems;  // empty when the manifest is acceptable
};

// Parses a manifest and checks it the way the launcher accepts one (names of
// members in any letter case, path rules, no paths differing only in case,
// digest and blob forms, size limits), plus the plain forms this tool writes:
// `schema` the number 1, `version` a non-empty text, `size` a whole number,
// `serial` (when present) a whole number up to 2^53 - 1, `expires` (when
// present) an RFC 3339 UTC time, `launcher` (when present) by the rules of
// launcher_member_problems.
// The launcher's Check-Updates and Check-Elements are its twin
// (launcher/HollowmereLauncher.ps1); tests/manifest-cases.json holds both to
// one table: whatever this passes, the launcher takes.
ManifestReading read_manifest(std::string_view text);

// The entries whose blobs a release needs: its files, and the launcher exe
// when it names one (a path in parentheses, which no file can have).
std::vector<ManifestEntry> blob_entries(const ManifestReading& reading);

// Version, launcher and files without serial or expiry: what tells two releases apart.
std::string render_release_content(const ManifestReading& reading);

}  // namespace hm
