#include "publish.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>

#include "manifest.hpp"
#include "parallel.hpp"
#include "path_rules.hpp"
#include "utf8.hpp"
#include "progress.hpp"
#include "sha256.hpp"

namespace hm {

namespace {

// Keeps the first failure of several worker threads.
class FirstError {
public:
    void set(IoError e, std::atomic<bool>& stop) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!error_) error_ = std::move(e);
        stop = true;
    }
    std::optional<IoError> take() { return std::move(error_); }

private:
    std::mutex lock_;
    std::optional<IoError> error_;
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the folder open as `dir_fd` is `target` or lies below it, found by
// walking up through "..": links and bind mounts cannot hide the relation.
bool lies_within(int dir_fd, const struct stat& target) {
    Fd current(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    struct stat st{};
    if (!current.valid() || ::fstat(current.get(), &st) != 0) return false;
    for (;;) {
        if (same_file(st, target)) return true;
        Fd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat up{};
        if (!parent.valid() || ::fstat(parent.get(), &up) != 0) return false;
        if (same_file(up, st)) return false;  // reached "/"
        current = std::move(parent);
        st = up;
    }
}

// The nearest existing folder at or above `path` (which may not exist yet).
Fd open_existing_ancestor(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    for (;;) {
        Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.valid() || errno != ENOENT || !p.has_relative_path()) return fd;
        p = p.parent_path();
    }
}

std::filesystem::path normal_absolute(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec) abs = p;
    abs = abs.lexically_normal();
    if (abs.has_relative_path() && !abs.has_filename()) abs = abs.parent_path();  // drop a trailing '/'
    return abs;
}

struct Blob {
    std::string sha;
    std::uint64_t size;
    std::size_t source;  // index of a file with this content
};

}  // namespace

std::string check_version_text(const std::string& version) {
    const auto decoded = decode_utf8(version);
    if (!decoded) return "--version is not valid UTF-8";
    if (std::all_of(decoded->begin(), decoded->end(), [](char32_t c) { return c == U' ' || c == U'\t'; }))
        return "--version must not be empty";
    if (std::any_of(decoded->begin(), decoded->end(), [](char32_t c) { return c < 0x20 || c == 0x7F; }))
        return "--version must not contain control characters";
    return {};
}

BuildResult build_release(const BuildOptions& options) {
    BuildResult result;
    if (std::string why = check_version_text(options.version); !why.empty()) {
        result.exit_code = kExitUsage;
        result.usage_error = why;
        return result;
    }
    StoreIo& io = options.io ? *options.io : default_store_io();
    const unsigned jobs = options.jobs ? options.jobs : default_jobs();
    const std::string game_shown = options.game_dir.string();
    auto refuse = [&](std::string rule, std::string text) {
        result.exit_code = kExitRefused;
        result.refusals.push_back({"", std::move(rule), std::move(text)});
        return result;
    };
    auto io_failure = [&](IoError e) {
        result.exit_code = kExitIo;
        result.error = std::move(e);
        return result;
    };

    Fd root(::open(options.game_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        if (errno == ENOENT || errno == ENOTDIR) return refuse("game-dir", "GAME_DIR is not an existing folder");
        return io_failure({"cannot open folder", game_shown, errno});
    }
    struct stat root_st{};
    if (::fstat(root.get(), &root_st) != 0) return io_failure({"cannot examine", game_shown, errno});

    // The store must not end up in the published folder, nor the folder in the store.
    const std::filesystem::path out_dir = normal_absolute(options.out_dir);
    Fd out_anchor = open_existing_ancestor(out_dir);
    if (!out_anchor.valid()) {
        if (errno == ENOTDIR) return refuse("out-dir", "OUT_DIR is not a folder");
        return io_failure({"cannot open folder", out_dir.string(), errno});
    }
    if (lies_within(out_anchor.get(), root_st))
        return refuse("out-inside-game", "OUT_DIR lies inside GAME_DIR; the store would publish itself");
    {
        struct stat launcher_st{};
        if (::stat((out_dir / "launcher").c_str(), &launcher_st) == 0 && lies_within(root.get(), launcher_st))
            return refuse("game-inside-out", "GAME_DIR lies inside OUT_DIR/launcher");
    }

    if (options.progress) options.progress->phase("scanning", 0, 0);
    ScanResult scan = scan_game_dir(root.get(), game_shown);
    if (scan.error) return io_failure(std::move(*scan.error));
    // The launcher works only in a folder that holds the client, so a
    // publication without it could never be applied by any player.
    const std::string client_key = case_fold_key(kClientPath);
    if (std::none_of(scan.files.begin(), scan.files.end(),
                     [&](const ScannedFile& f) { return case_fold_key(f.path) == client_key; }) &&
        std::none_of(scan.refusals.begin(), scan.refusals.end(),
                     [&](const Refusal& r) { return case_fold_key(r.path) == client_key; }))
        scan.refusals.push_back({kClientPath, "missing-client",
                                 "GAME_DIR has no bin64/vesk.bin; the launcher accepts no game folder without it"});
    if (!scan.refusals.empty()) {
        result.exit_code = kExitRefused;
        result.refusals = std::move(scan.refusals);
        return result;
    }
    const auto& files = scan.files;
    result.files = files.size();
    for (const auto& f : files) result.bytes += f.size;

    // Largest first, so the last file does not run alone on one core.
    std::vector<std::size_t> order(files.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });

    std::vector<std::string> digests(files.size());
    std::atomic<bool> stop{false};
    FirstError first_error;
    if (options.progress) options.progress->phase("hashing", files.size(), result.bytes);
    for_each_parallel(order.size(), jobs, stop, [&](std::size_t k, std::span<unsigned char> buffer) {
        thread_local Sha256 hasher;
        const ScannedFile& f = files[order[k]];
        const std::string shown = game_shown + "/" + display_path(f.path);
        Fd fd(open_beneath(root.get(), f.path, O_RDONLY));
        if (!fd.valid()) return first_error.set({"cannot open", shown, errno}, stop);
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return first_error.set({"cannot examine", shown, errno}, stop);
        if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != f.size)
            return first_error.set({"file changed while being published:", shown, 0}, stop);
        if (f.size >= kIoBufferSize) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        FileDigest d;
        if (const int e = hash_fd(fd.get(), buffer, hasher, d); e != 0)
            return first_error.set({"cannot read", shown, e}, stop);
        if (d.size != f.size) return first_error.set({"file changed while being published:", shown, 0}, stop);
        digests[order[k]] = d.sha256;
        if (options.progress) options.progress->advance(1, f.size);
    });
    if (auto e = first_error.take()) return io_failure(std::move(*e));

    // Only now, with every input accepted and read, does anything get written.
    std::map<std::string, Blob> unique;
    for (std::size_t i = 0; i < files.size(); ++i) unique.try_emplace(digests[i], Blob{digests[i], files[i].size, i});
    std::vector<const Blob*> blobs;
    for (const auto& [sha, blob] : unique) blobs.push_back(&blob);
    std::stable_sort(blobs.begin(), blobs.end(), [](const Blob* a, const Blob* b) { return a->size > b->size; });

    Store store(io);
    if (auto e = store.open(out_dir, true)) return io_failure(std::move(*e));
    if (auto e = store.lock()) return io_failure(std::move(*e));

    std::atomic<std::size_t> written{0}, reused{0};
    std::uint64_t blob_bytes = 0;
    for (const Blob* b : blobs) blob_bytes += b->size;
    if (options.progress) options.progress->phase("storing", blobs.size(), blob_bytes);
    for_each_parallel(blobs.size(), jobs, stop, [&](std::size_t k, std::span<unsigned char> buffer) {
        thread_local Sha256 hasher;
        const Blob& b = *blobs[k];
        if (store.check_blob(b.sha, b.size, buffer, hasher) == BlobState::Correct) {
            ++reused;
        } else {
            const ScannedFile& f = files[b.source];
            const std::string shown = game_shown + "/" + display_path(f.path);
            Fd fd(open_beneath(root.get(), f.path, O_RDONLY));
            if (!fd.valid()) return first_error.set({"cannot open", shown, errno}, stop);
            if (b.size >= kIoBufferSize) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
            if (auto e = store.put_blob(fd.get(), b.sha, b.size, buffer, hasher, shown))
                return first_error.set(std::move(*e), stop);
            ++written;
        }
        if (options.progress) options.progress->advance(1, b.size);
    });
    if (auto e = first_error.take()) return io_failure(std::move(*e));
    if (written > 0)
        if (auto e = store.sync_blobs()) return io_failure(std::move(*e));

    std::vector<ManifestEntry> entries;
    entries.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) entries.push_back({files[i].path, files[i].size, digests[i]});
    if (auto e = store.put_manifest(render_manifest(options.version, std::move(entries))))
        return io_failure(std::move(*e));
    result.blobs_written = written;
    result.blobs_reused = reused;
    return result;
}

VerifyResult verify_store(const VerifyOptions& options) {
    VerifyResult result;
    const unsigned jobs = options.jobs ? options.jobs : default_jobs();
    auto invalid = [&](std::string problem) {
        result.exit_code = kExitInvalid;
        result.problems.push_back(std::move(problem));
        return result;
    };
    auto io_failure = [&](IoError e) {
        result.exit_code = kExitIo;
        result.error = std::move(e);
        return result;
    };

    Store store;
    if (auto e = store.open(options.out_dir, false)) {
        if (e->err == ENOENT || e->err == ENOTDIR) return invalid("no store: " + e->message());
        return io_failure(std::move(*e));
    }
    // Pruning must not race a build that has written blobs but not yet its manifest.
    if (options.prune)
        if (auto e = store.lock()) return io_failure(std::move(*e));

    IoError read_error;
    const auto text = store.read_manifest_text(read_error);
    if (!text) {
        if (read_error.err == ENOENT) return invalid("no manifest: " + read_error.message());
        return io_failure(std::move(read_error));
    }
    if (text->size() > kMaxManifestBytes)
        return invalid("manifest: longer than " + size_text(kMaxManifestBytes) + "; the launcher refuses it");
    ManifestReading manifest = read_manifest(*text);
    result.version = manifest.version;
    result.entries = manifest.entries.size();
    for (auto& p : manifest.problems) result.problems.push_back("manifest: " + p);

    // Each (blob, length) pair once: two entries may share a blob.
    std::map<std::pair<std::string, std::uint64_t>, std::string> wanted;  // -> first path naming it
    for (const auto& e : manifest.entries) wanted.try_emplace({e.sha256, e.size}, e.path);
    std::vector<std::pair<const std::pair<std::string, std::uint64_t>, std::string>*> work;
    std::uint64_t total = 0;
    for (auto& item : wanted) {
        work.push_back(&item);
        total += item.first.second;
    }
    result.blobs = work.size();

    std::vector<std::string> findings(work.size());
    std::atomic<bool> stop{false};
    if (options.progress) options.progress->phase("verifying", work.size(), total);
    for_each_parallel(work.size(), jobs, stop, [&](std::size_t k, std::span<unsigned char> buffer) {
        thread_local Sha256 hasher;
        const auto& [key, path] = *work[k];
        int err = 0;
        const BlobState state = store.check_blob(key.first, key.second, buffer, hasher, &err);
        if (state != BlobState::Correct) {
            std::string text = "files/" + blob_name(key.first) + ": " + std::string(blob_state_text(state));
            if (err != 0) text += " (" + errno_text(err) + ")";
            findings[k] = text + " (named by " + display_path(path) + ")";
        }
        if (options.progress) options.progress->advance(1, key.second);
    });
    for (auto& f : findings)
        if (!f.empty()) result.problems.push_back(std::move(f));

    if (!result.problems.empty()) {
        result.exit_code = kExitInvalid;
        return result;  // never prune against a manifest that is not sound
    }
    if (options.prune) {
        std::vector<std::string> keep;
        for (const auto& [key, path] : wanted) keep.push_back(blob_name(key.first));
        std::optional<IoError> err;
        result.pruned = store.prune(keep, err);
        if (err) return io_failure(std::move(*err));
    }
    return result;
}

}  // namespace hm
