// How a publication becomes what players receive: the next serial from the
// store's history, an optional expiry time, and a signature, made on the
// publishing host (--sign-key) or on an offline machine (--stage, `sign`,
// `release`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs_util.hpp"
#include "manifest.hpp"
#include "problems.hpp"
#include "signature.hpp"
#include "store.hpp"

namespace hm {

// The longest --expires-in: a launcher takes any future time, but a manifest
// valid for years no longer limits a freeze.
inline constexpr std::uint32_t kMaxExpiresDays = 3650;
// `verify` warns when the served manifest expires within this many days: time
// to publish (and sign) it again.
inline constexpr std::int64_t kExpiryWarningDays = 14;

struct IssueOptions {
    std::filesystem::path sign_key;             // empty: not signed here
    bool stage = false;                         // write the staged manifest instead of putting it live
    bool unsigned_release = false;              // --unsigned: live and unsigned, even where releases were signed
    std::optional<std::uint32_t> expires_days;  // none: no expiry time
    std::int64_t now = 0;                       // seconds since 1970; 0: the clock (tests set it)
};

// Usage text when the options do not go together, or empty.
std::string check_issue_options(const IssueOptions& options);

// The signing key of `options`, read before any work is done; `error` says why it cannot be used.
Pkey load_issue_key(const IssueOptions& options, std::string& error);

// Whether the store's releases are signed: the served manifest has a
// signature, or the newest release that went live was signed (so a signature
// missing now was taken away). Launchers built with keys follow such a store.
std::optional<IoError> store_signs(const Store& store, bool& signs);

// Usage text when `options` would publish unsigned into a store whose
// releases are signed without saying so (--unsigned), or empty.
std::optional<IoError> check_signing_kept(const Store& store, const IssueOptions& options, std::string& usage);

struct Issued {
    std::uint64_t serial = 0;
    std::string expires;     // RFC 3339, empty: none
    bool is_signed = false;
    bool staged = false;
    std::filesystem::path staged_path;
    std::string kept_as;  // name below launcher/manifests/, empty when none was kept
};

// The highest serial the store has published: of the served manifest and of
// every kept one (0 when none carries one; manifests before serials).
std::optional<IoError> highest_serial(const Store& store, std::uint64_t& highest);

// The release content of a manifest (version, launcher and entries), without serial and
// expiry: two publications of the same files and version compare equal.
std::string release_content(const ManifestReading& reading);

// The highest serial the store handed out: published, kept, staged or in its
// serial record. The next publication takes the one above it.
std::optional<IoError> highest_issued(const Store& store, std::uint64_t& highest);

// What issue_release would do, without doing it (a dry run): the serial,
// expiry, signed or staged. `store` null: no store exists yet.
std::optional<IoError> plan_release(const Store* store, const IssueOptions& options, bool have_key, Issued& issued);

// Stamps `version` and `entries` with the next serial (and the expiry time),
// then either stages the manifest, or signs it with `key` (when given) and
// puts it live with its signature and a copy in manifests/ under its serial,
// marked as a rollback's when `rollback`. The store must be locked.
std::optional<IoError> issue_release(const Store& store, std::string_view version,
                                     const std::vector<ManifestEntry>& entries, const IssueOptions& options,
                                     EVP_PKEY* key, bool rollback, Issued& issued,
                                     const std::optional<LauncherMember>& launcher = std::nullopt);

// Puts `text` live as issue_release does once it has its stamp and signature.
std::optional<IoError> put_live(const Store& store, const std::string& text, std::string_view version,
                                std::uint64_t serial, const std::string* signature, bool rollback,
                                std::string& kept_as);

// A signature check of a manifest against any of `keys`: which key (index) verified it, or none.
std::optional<std::size_t> verifying_key(const std::vector<Pkey>& keys, std::string_view text,
                                         std::string_view signature);

// The public keys at `paths`; `error` names the first that cannot be used.
std::vector<Pkey> load_public_keys(const std::vector<std::filesystem::path>& paths, std::string& error);

// What `verify --key` (of the store or of a live server) says of a
// manifest's signature: none when one of `keys` verifies it, else why
// launchers with pinned keys refuse it (its subject left for the caller).
// `signature` none: there is none.
std::optional<Problem> signature_problem(const std::vector<Pkey>& keys, std::string_view text,
                                         const std::optional<std::string>& signature);

// What `verify --key` says of a manifest's release fields: problems (the
// launcher refuses it) and warnings (it will soon). `highest` is the store's
// history (none when no store is at hand: the serial must then only be there).
// With read_manifest's problems, the twin of the launcher's Assert-Release
// (launcher/HollowmereLauncher.ps1); the signed rows of
// tests/manifest-cases.json hold both to one table.
struct ReleaseFindings {
    std::vector<Problem> problems;  // their subjects left for the caller
    std::vector<std::string> warnings;
};
// The expiry part alone, which sign and release hold to as well: a problem
// once `expires` has passed, a warning within kExpiryWarningDays.
ReleaseFindings check_expiry(const ManifestReading& reading, std::int64_t now);
ReleaseFindings check_release_fields(const ManifestReading& reading, std::optional<std::uint64_t> highest,
                                     std::int64_t now);

std::int64_t clock_seconds();

}  // namespace hm
