// The operations on a local store behind the command line, `build`, `verify`
// and `rollback`, as functions that return what happened instead of printing
// it. `verify --url` lives in remote.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "exit_code.hpp"
#include "fs_util.hpp"
#include "limits.hpp"
#include "problems.hpp"
#include "release.hpp"
#include "scan.hpp"
#include "store.hpp"

namespace hm {

class Progress;

struct BuildOptions {
    std::string version;
    std::filesystem::path game_dir;
    std::filesystem::path out_dir;
    unsigned jobs = 0;      // 0: one per processor
    StoreIo* io = nullptr;  // null: the real system calls
    Progress* progress = nullptr;
    bool wait = false;                                     // queue behind another run's lock instead of failing
    WaitNotice on_wait;                                    // told whom it waits for, before it queues
    bool dry_run = false;                                  // check and compare everything, write nothing
    std::uint64_t max_manifest_bytes = kMaxManifestBytes;  // tests lower it
    IssueOptions issue;  // serial, expiry, signing or staging
    // The launcher exe the release names (the manifest's `launcher` member);
    // empty: the live release's member is carried over, unless no_launcher.
    std::filesystem::path launcher_exe;
    bool no_launcher = false;
    bool launcher_required = false;        // players restart into it before anything else
    bool allow_unsigned_launcher = false;  // an exe without Authenticode after one with it
    // Private keys that prove the operator holds a key the new launcher pins
    // and the launcher served now does not (--prove-key); nothing is signed with them.
    std::vector<std::filesystem::path> prove_keys;
};

// How a release differs from the one served before it.
struct ReleaseChanges {
    bool first = true;                                // nothing was served before (or it could not be read)
    std::string since_version;                        // the release served before
    std::size_t added = 0, changed = 0, removed = 0;  // files
    std::uint64_t download_bytes = 0;                 // what a player up to date with the earlier release downloads
};

// How the entries `after` differ from the release `before` (none: nothing was
// served before): what build reports and sign shows.
ReleaseChanges compare_releases(const ManifestReading* before, const std::vector<ManifestEntry>& after);

struct BuildResult {
    int exit_code = kExitOk;
    std::string usage_error;        // kExitUsage
    std::vector<Refusal> refusals;  // kExitRefused
    std::optional<IoError> error;   // kExitIo
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::size_t blobs_written = 0;  // with dry_run: that would be written
    std::size_t blobs_reused = 0;
    std::uint64_t bytes_written = 0;
    ReleaseChanges changes;
    std::optional<LauncherMember> launcher;  // what the release names
    bool launcher_carried = false;           // taken over from the live release
    Issued issued;  // serial, expiry, signed or staged; kept_as: the copy in launcher/manifests/
};

BuildResult build_release(const BuildOptions& options);

// Refusal text when `version` cannot be published, or empty.
std::string check_version_text(const std::string& version);

// How many kept manifests (launcher/manifests/) `verify --prune` leaves by
// default, newest first; their blobs stay so that `rollback` can return to them.
inline constexpr std::size_t kDefaultKeptManifests = 5;

struct VerifyOptions {
    std::filesystem::path out_dir;
    bool prune = false;
    std::size_t keep = kDefaultKeptManifests;  // kept manifests that survive a prune
    std::string web_user = "www-data";         // whose access the mode bits must allow
    bool wait = false;                         // with prune: queue behind another run's lock
    WaitNotice on_wait;                        // told whom it waits for, before it queues
    bool dry_run = false;                      // with prune: say what would go, remove nothing
    unsigned jobs = 0;
    Progress* progress = nullptr;
    // With keys: manifest.json.sig must verify with one of them, the serial
    // must be the highest published, and an expiry time must lie ahead.
    std::vector<std::filesystem::path> keys;
    std::int64_t now = 0;  // seconds since 1970; 0: the clock
};

struct VerifyResult {
    int exit_code = kExitOk;
    std::string usage_error;            // kExitUsage (a key that cannot be read)
    std::vector<std::string> warnings;  // printed, but no failure (an expiry time close ahead)
    std::optional<std::uint64_t> serial;
    std::vector<Problem> problems;  // kExitInvalid
    std::optional<IoError> error;   // kExitIo
    bool manifest_read = false;     // version and entries are the manifest's
    std::string version;
    std::size_t entries = 0;
    std::size_t blobs = 0;
    Pruned pruned;                         // with prune: what was removed
    std::vector<std::string> temporaries;  // without prune: left by interrupted (or running) publications
    std::uint64_t temporary_bytes = 0;
    std::vector<std::string> unreadable;  // what the web server's user cannot reach
};

VerifyResult verify_store(const VerifyOptions& options);

// The offline way's last step: checks the signature made by `sign` over the
// staged manifest against the public keys, that the staged serial is still
// above everything published, and the blobs it names; then puts manifest and
// signature live together.
struct ReleaseOptions {
    std::filesystem::path out_dir;
    std::filesystem::path signature;
    std::vector<std::filesystem::path> keys;
    unsigned jobs = 0;
    Progress* progress = nullptr;
    std::int64_t now = 0;  // seconds since 1970; 0: the clock
};

struct ReleaseResult {
    int exit_code = kExitOk;
    std::string usage_error;
    std::vector<std::string> warnings;  // printed, but no failure (an expiry time close ahead)
    std::vector<Problem> problems;  // kExitInvalid: why nothing was changed
    std::optional<IoError> error;
    std::string version;
    std::uint64_t serial = 0;
    std::size_t entries = 0;
    std::size_t blobs = 0;
    std::string kept_as;
};

ReleaseResult release_staged(const ReleaseOptions& options);

struct RollbackOptions {
    std::filesystem::path out_dir;
    std::string to;     // a kept manifest's name or a version; empty: the one published before the current
    bool list = false;  // only list the kept manifests
    bool wait = false;  // queue behind another run's lock
    WaitNotice on_wait;  // told whom it waits for, before it queues
    unsigned jobs = 0;
    Progress* progress = nullptr;
    IssueOptions issue;  // the re-issued release: serial, expiry, signing or staging
};

struct KeptManifest {
    std::string name;
    std::string version;
    bool current = false;  // the same release (version and files) as launcher/manifest.json
};

struct RollbackResult {
    int exit_code = kExitOk;
    std::string usage_error;
    std::vector<Problem> problems;  // kExitInvalid: why nothing was changed
    std::optional<IoError> error;
    std::vector<KeptManifest> kept;  // oldest first
    std::string name;                // the manifest put back
    bool forward = false;            // it was kept after the one it replaced
    std::string version;
    std::size_t entries = 0;
    std::size_t blobs = 0;
    Issued issued;
};

// Re-issues a kept manifest's release (version and files) under a new serial
// as launcher/manifest.json in one step, once every blob it names is present
// with the right length and SHA-256. Launchers that accepted a higher serial
// take it only because its serial is the highest yet.
RollbackResult rollback_store(const RollbackOptions& options);

}  // namespace hm
