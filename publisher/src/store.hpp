// The published store below OUT_DIR: launcher/manifest.json and
// launcher/files/<sha256>.bin. New content always goes to a temporary name in
// the same folder first and is renamed into place, so a reader sees either the
// old file or the complete new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "fs_util.hpp"
#include "problem_code.hpp"
#include "sha256.hpp"

namespace hm {

// The calls through which the store writes data. Tests replace them to
// simulate a full disk.
class StoreIo {
public:
    virtual ~StoreIo() = default;
    // As ::write: bytes written, or -1 with errno set.
    virtual ssize_t write(int fd, const void* data, std::size_t size);
    // fsync(2) and syncfs(2): 0 or an errno value.
    virtual int sync_file(int fd);
    virtual int sync_filesystem(int fd);
};

StoreIo& default_store_io();

enum class BlobState { Correct, Missing, NotAFile, WrongSize, WrongDigest, Unreadable };
std::string_view blob_state_text(BlobState state);
ProblemCode blob_state_code(BlobState state);  // not Correct

bool is_blob_name(std::string_view name);
// Whether a kept manifest's name says a rollback re-issued it (see keep_manifest).
bool is_rollback_copy(std::string_view kept_name);
bool is_store_temp_name(std::string_view name);

// What a prune removed, each relative to OUT_DIR/launcher.
struct Pruned {
    std::vector<std::string> manifests;    // manifests/NAME
    std::vector<std::string> temporaries;  // .hm-publish-*.tmp of interrupted runs
    std::vector<std::string> blobs;        // files/SHA256.bin
    std::uint64_t bytes = 0;               // of all of them
};

// Told once, before a run with --wait starts to queue: whom it waits for.
using WaitNotice = std::function<void(const std::string&)>;

// The lock that keeps two runs that change one store apart: an exclusive
// flock on OUT_DIR/.hm-publish.lock, held while this object lives.
class StoreLock {
public:
    // With `wait`, queues behind another run instead of failing at once,
    // saying so through `notice` first.
    std::optional<IoError> take(int out_fd, const std::filesystem::path& out_dir, bool wait,
                                const WaitNotice& notice = {});
    bool held() const { return fd_.valid(); }

private:
    Fd fd_;
};

class Store {
public:
    explicit Store(StoreIo& io = default_store_io()) : io_(&io) {}

    // Opens OUT_DIR's store; with `create` the folders are made as needed.
    std::optional<IoError> open(const std::filesystem::path& out_dir, bool create);
    // Takes the lock that keeps two runs that change the store apart.
    std::optional<IoError> lock(bool wait = false, const WaitNotice& notice = {});

    int files_fd() const { return files_.get(); }
    int launcher_fd() const { return launcher_.get(); }
    const std::filesystem::path& launcher_dir() const { return launcher_dir_; }

    // Whether files/<sha>.bin exists with exactly this length and digest;
    // `status` receives what lstat says of it, when it exists.
    BlobState check_blob(std::string_view sha, std::uint64_t size, std::span<unsigned char> buffer, Sha256& hasher,
                         int* err = nullptr, struct stat* status = nullptr) const;

    // Copies `size` bytes from `src_fd` into files/<sha>.bin through a temporary
    // file, hashing the bytes as they are written; refuses unless they have
    // digest `sha` and the source ends there.
    std::optional<IoError> put_blob(int src_fd, std::string_view sha, std::uint64_t size,
                                    std::span<unsigned char> buffer, Sha256& hasher,
                                    const std::string& source_display) const;

    // Gives a blob already present the mode the web server needs.
    std::optional<IoError> serve_blob(std::string_view sha) const;

    // Makes every blob written so far durable before a manifest names it.
    std::optional<IoError> sync_blobs() const;

    // Replaces launcher/manifest.json in one step. With `signature`, its
    // signature goes to launcher/manifest.json.sig right after it (both are
    // written out first, so only two renames lie between them); without, a
    // signature left from an earlier publication is removed. Both files get a
    // modification time at least a second past the files they replace: web
    // servers derive ETag and Last-Modified from it in whole seconds, and a
    // cache that revalidates must never hear "not modified" for new bytes.
    std::optional<IoError> put_manifest(std::string_view text, const std::string* signature = nullptr) const;
    // Reads launcher/manifest.json.sig (at most one byte past the launcher's limit).
    std::optional<std::string> read_signature(IoError& err) const;

    // A manifest written but not served, waiting for its signature from an
    // offline machine (`release` puts it live): launcher/staged.json from a
    // build, launcher/staged-rollback.json from a rollback (whose copy in
    // manifests/ is marked as a rollback's). Staging one removes the other.
    std::optional<IoError> put_staged(std::string_view text, bool rollback) const;
    // The staged manifest; `rollback` tells which one. Missing: err.err == ENOENT.
    std::optional<std::string> read_staged(IoError& err, bool& rollback) const;
    std::optional<IoError> remove_staged() const;
    std::filesystem::path staged_path(bool rollback) const;

    // launcher/serials.json, every serial the store handed out (ledger.hpp);
    // never served. Missing: err.err == ENOENT.
    std::optional<std::string> read_serials(IoError& err) const;
    std::optional<IoError> put_serials(std::string_view text) const;
    std::filesystem::path serials_path() const;

    // Reads launcher/manifest.json; nullopt (and `err`) when it cannot be read.
    // Reads no further than one byte past the launcher's manifest size limit.
    std::optional<std::string> read_manifest_text(IoError& err) const;

    // launcher/manifests/: a copy of every manifest that went live, for
    // rollback; never served. Names sort by publication time and carry the
    // serial: TIME-sSERIAL-VERSION.json, and TIME-sSERIAL+rollback-VERSION.json
    // for a rollback's re-issue of an earlier release.
    std::optional<IoError> keep_manifest(std::string_view text, std::string_view version, std::uint64_t serial,
                                         bool rollback, std::string& name) const;
    // The kept manifests' names, oldest first; a store without the folder has none.
    std::vector<std::string> kept_manifests(std::optional<IoError>& err) const;
    std::optional<std::string> read_kept_manifest(const std::string& name, IoError& err) const;
    std::optional<IoError> remove_kept_manifest(const std::string& name) const;

    // The temporary files of interrupted runs (or of a run in progress, for a
    // caller that does not hold the lock), relative to OUT_DIR/launcher, and
    // their bytes; with `remove`, removed as well.
    std::optional<IoError> temporaries(bool remove, std::vector<std::string>& names, std::uint64_t& bytes) const;

    // Removes kept manifests in `drop_manifests`, temporary files left by
    // interrupted runs and blobs not in `keep_blobs`; returns what was removed
    // (with `dry_run`, what would be, removing nothing).
    Pruned prune(const std::vector<std::string>& keep_blobs, const std::vector<std::string>& drop_manifests,
                 bool dry_run, std::optional<IoError>& err) const;

private:
    static std::optional<IoError> serve_mode(int fd, const std::filesystem::path& shown, mode_t mode);
    std::string files_display(std::string_view name) const;
    std::optional<std::string> read_text(int dir_fd, const std::string& name, const std::string& shown,
                                         IoError& err, std::uint64_t limit = 0) const;
    int manifests_fd(bool create, int& err) const;
    // `text` as launcher/NAME, written beside it and renamed over it in one step.
    std::optional<IoError> replace_launcher_file(const char* name, std::string_view text) const;

    StoreIo* io_;
    std::filesystem::path out_dir_, launcher_dir_, files_dir_, manifests_dir_;
    Fd out_, launcher_, files_;
    StoreLock lock_;
};

}  // namespace hm
