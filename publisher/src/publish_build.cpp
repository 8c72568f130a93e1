// build: a game folder published into the store, phase by phase.
#include "publish.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "launcher_exe.hpp"
#include "manifest.hpp"
#include "parallel.hpp"
#include "path_rules.hpp"
#include "progress.hpp"
#include "publish_shared.hpp"
#include "sha256.hpp"
#include "signature.hpp"
#include "utf8.hpp"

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

}  // namespace

ReleaseChanges compare_releases(const ManifestReading* before, const std::vector<ManifestEntry>& after) {
    ReleaseChanges c;
    std::map<std::string, const ManifestEntry*> earlier;
    std::set<std::string> had;
    if (before) {
        c.first = false;
        c.since_version = before->version;
        for (const auto& e : before->entries) {
            earlier.emplace(e.path, &e);
            had.insert(e.sha256);
        }
    }
    std::set<std::string> fetched;
    for (const auto& e : after) {
        const auto it = earlier.find(e.path);
        if (it == earlier.end())
            ++c.added;
        else if (it->second->sha256 != e.sha256 || it->second->size != e.size)
            ++c.changed;
        if (it != earlier.end()) earlier.erase(it);
        if (had.count(e.sha256) == 0 && fetched.insert(e.sha256).second) c.download_bytes += e.size;
    }
    c.removed = earlier.size();
    return c;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the folder open as `dir_fd` is `target` or lies below it, found by
// walking up through "..": links and bind mounts cannot hide the relation.
bool lies_within(int dir_fd, const struct stat& target) {
    Fd current(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    struct stat st {};
    if (!current.valid() || ::fstat(current.get(), &st) != 0) return false;
    for (;;) {
        if (same_file(st, target)) return true;
        Fd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat up {};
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

namespace {

// What a build finds out before it writes anything.
struct BuildInput {
    Fd root;                        // GAME_DIR
    std::filesystem::path out_dir;  // absolute
    std::vector<ScannedFile> files;
    std::vector<std::string> digests;  // of files, in the same order
};

// The phases of a build, in order. Each returns nothing when it went well and
// fills in `result` when the build ends there.
class Build {
public:
    Build(const BuildOptions& options, BuildResult& result)
        : options_(options),
          result_(result),
          io_(options.io ? *options.io : default_store_io()),
          jobs_(options.jobs ? options.jobs : default_jobs()),
          game_shown_(options.game_dir.string()) {}

    // GAME_DIR exists, and the store lies neither inside it nor it inside the store.
    bool open_places(BuildInput& in) {
        in.root.reset(::open(options_.game_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!in.root.valid()) {
            if (errno == ENOENT || errno == ENOTDIR)
                return refuse(ProblemCode::GameDir, "GAME_DIR is not an existing folder", game_shown_);
            return io_failure({"cannot open folder", game_shown_, errno});
        }
        struct stat root_st {};
        if (::fstat(in.root.get(), &root_st) != 0) return io_failure({"cannot examine", game_shown_, errno});

        in.out_dir = normal_absolute(options_.out_dir);
        Fd out_anchor = open_existing_ancestor(in.out_dir);
        if (!out_anchor.valid()) {
            if (errno == ENOTDIR) return refuse(ProblemCode::OutDir, "OUT_DIR is not a folder", in.out_dir.string());
            return io_failure({"cannot open folder", in.out_dir.string(), errno});
        }
        if (lies_within(out_anchor.get(), root_st))
            return refuse(ProblemCode::OutInsideGame, "OUT_DIR lies inside GAME_DIR; the store would publish itself",
                          in.out_dir.string());
        struct stat launcher_st {};
        if (::stat((in.out_dir / "launcher").c_str(), &launcher_st) == 0 && lies_within(in.root.get(), launcher_st))
            return refuse(ProblemCode::GameInsideOut, "GAME_DIR lies inside OUT_DIR/launcher", game_shown_);
        return true;
    }

    // An existing store is locked before anything is read, so that a second
    // run learns at once that it would have to wait. A store that does not
    // exist yet is made, and locked, only once every input is accepted.
    bool lock_existing_store(const BuildInput& in, StoreLock& lock) {
        Fd out(::open(in.out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!out.valid()) return true;
        if (auto e = lock.take(out.get(), in.out_dir, options_.wait, options_.on_wait)) return io_failure(std::move(*e));
        return true;
    }

    // Every file below GAME_DIR, each checked against the launcher's rules.
    bool scan(BuildInput& in) {
        if (options_.progress) options_.progress->phase("scanning", 0, 0);
        ScanResult scan = scan_game_dir(in.root.get(), game_shown_);
        if (scan.error) return io_failure(std::move(*scan.error));
        // The launcher works only in a folder that holds the client, so a
        // publication without it could never be applied by any player.
        const std::string client_key = case_fold_key(kClientPath);
        if (std::none_of(scan.files.begin(), scan.files.end(),
                         [&](const ScannedFile& f) { return case_fold_key(f.path) == client_key; }) &&
            std::none_of(scan.refusals.begin(), scan.refusals.end(),
                         [&](const Refusal& r) { return case_fold_key(r.path) == client_key; }))
            scan.refusals.push_back({kClientPath, ProblemCode::MissingClient,
                                     "GAME_DIR has no bin64/vesk.bin; the launcher accepts no game folder without it"});
        // A refusal of the whole folder (too many files) names it.
        for (auto& r : scan.refusals)
            if (r.path.empty()) r.path = game_shown_;
        if (!scan.refusals.empty()) {
            result_.exit_code = kExitRefused;
            result_.refusals = std::move(scan.refusals);
            return false;
        }
        in.files = std::move(scan.files);
        result_.files = in.files.size();
        for (const auto& f : in.files) result_.bytes += f.size;
        return true;
    }

    bool hash(BuildInput& in) {
        const auto& files = in.files;
        // Largest first, so the last file does not run alone on one core.
        std::vector<std::size_t> order(files.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });

        in.digests.assign(files.size(), {});
        std::atomic<bool> stop{false};
        FirstError first_error;
        if (options_.progress) options_.progress->phase("hashing", files.size(), result_.bytes);
        for_each_parallel(order.size(), jobs_, stop, [&](std::size_t k, std::span<unsigned char> buffer) {
            thread_local Sha256 hasher;
            const ScannedFile& f = files[order[k]];
            const std::string shown = game_shown_ + "/" + display_path(f.path);
            Fd fd(open_beneath(in.root.get(), f.path, O_RDONLY));
            if (!fd.valid()) return first_error.set({"cannot open", shown, errno}, stop);
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) return first_error.set({"cannot examine", shown, errno}, stop);
            if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != f.size)
                return first_error.set({"file changed while being published:", shown, 0}, stop);
            if (f.size >= kIoBufferSize) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
            FileDigest d;
            if (const int e = hash_fd(fd.get(), buffer, hasher, d); e != 0)
                return first_error.set({"cannot read", shown, e}, stop);
            if (d.size != f.size) return first_error.set({"file changed while being published:", shown, 0}, stop);
            in.digests[order[k]] = d.sha256;
            if (options_.progress) options_.progress->advance(1, f.size);
        });
        if (auto e = first_error.take()) return io_failure(std::move(*e));
        return true;
    }

    bool render(const BuildInput& in, std::vector<ManifestEntry>& entries) {
        entries.reserve(in.files.size());
        for (std::size_t i = 0; i < in.files.size(); ++i)
            entries.push_back({in.files[i].path, in.files[i].size, in.digests[i]});
        // Measured with the longest serial and an expiry time: the stamp comes
        // once the store is locked.
        const std::string manifest =
            render_manifest(options_.version, entries, ReleaseStamp{kMaxSerial, "0000-00-00T00:00:00Z"});
        if (manifest.size() > options_.max_manifest_bytes)
            return refuse(ProblemCode::ManifestTooLarge, "the manifest would be " + std::to_string(manifest.size()) +
                                                             " bytes; the launcher refuses one longer than " +
                                                             size_text(options_.max_manifest_bytes));
        return true;
    }

    // What changes for players: the files against the served manifest, and
    // the blobs a player who has that release must download.
    void compare_with_current(const BuildInput& in, const std::vector<ManifestEntry>& entries) {
        Store current;
        IoError err;
        std::optional<std::string> text;
        if (!current.open(in.out_dir, false)) text = current.read_manifest_text(err);
        const std::optional<ManifestReading> served =
            text ? std::optional<ManifestReading>(read_manifest(*text)) : std::nullopt;
        result_.changes = compare_releases(served ? &*served : nullptr, entries);
    }

    // Publishing unsigned into a store whose releases are signed strands every
    // launcher built with keys: only --unsigned says that is meant.
    bool keep_signing(const BuildInput& in) {
        Store current;
        if (current.open(in.out_dir, false)) return true;  // nothing published yet
        if (auto e = check_signing_kept(current, options_.issue, result_.usage_error)) return io_failure(std::move(*e));
        if (result_.usage_error.empty()) return true;
        result_.exit_code = kExitUsage;
        return false;
    }

    // A dry run: what the real run would issue (serial, expiry, signed or staged).
    bool plan_issue(const BuildInput& in, bool have_key) {
        Store current;
        const bool exists = !current.open(in.out_dir, false);
        if (auto e = plan_release(exists ? &current : nullptr, options_.issue, have_key, result_.issued))
            return io_failure(std::move(*e));
        if (!exists && options_.issue.stage) result_.issued.staged_path = in.out_dir / "launcher" / "staged.json";
        return true;
    }

    // The distinct contents, largest first.
    static std::vector<Blob> distinct_blobs(const BuildInput& in) {
        std::map<std::string, Blob> unique;
        for (std::size_t i = 0; i < in.files.size(); ++i)
            unique.try_emplace(in.digests[i], Blob{in.digests[i], in.files[i].size, i});
        std::vector<Blob> blobs;
        for (const auto& [sha, blob] : unique) blobs.push_back(blob);
        std::stable_sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.size > b.size; });
        return blobs;
    }

    // A dry run: which blobs a build would write, without the lock or any write.
    bool plan_blobs(const BuildInput& in) {
        const std::vector<Blob> blobs = distinct_blobs(in);
        Store store;
        const bool exists = !store.open(in.out_dir, false);
        std::atomic<std::size_t> missing{0}, present{0};
        std::atomic<std::uint64_t> missing_bytes{0};
        std::atomic<bool> stop{false};
        if (options_.progress) options_.progress->phase("comparing", blobs.size(), 0);
        for_each_parallel(blobs.size(), jobs_, stop, [&](std::size_t k, std::span<unsigned char> buffer) {
            thread_local Sha256 hasher;
            if (exists && store.check_blob(blobs[k].sha, blobs[k].size, buffer, hasher) == BlobState::Correct) {
                ++present;
            } else {
                ++missing;
                missing_bytes += blobs[k].size;
            }
            if (options_.progress) options_.progress->advance(1, 0);
        });
        result_.blobs_written = missing;
        result_.blobs_reused = present;
        result_.bytes_written = missing_bytes;
        return true;
    }

    // Each distinct content once into files/, unless it is there already.
    bool store_blobs(const BuildInput& in, Store& store) {
        const std::vector<Blob> distinct = distinct_blobs(in);
        std::vector<const Blob*> blobs;
        for (const Blob& b : distinct) blobs.push_back(&b);

        std::atomic<std::size_t> written{0}, reused{0};
        std::atomic<std::uint64_t> written_bytes{0};
        std::atomic<bool> stop{false};
        FirstError first_error;
        std::uint64_t blob_bytes = 0;
        for (const Blob* b : blobs) blob_bytes += b->size;
        if (options_.progress) options_.progress->phase("storing", blobs.size(), blob_bytes);
        for_each_parallel(blobs.size(), jobs_, stop, [&](std::size_t k, std::span<unsigned char> buffer) {
            thread_local Sha256 hasher;
            const Blob& b = *blobs[k];
            if (store.check_blob(b.sha, b.size, buffer, hasher) == BlobState::Correct) {
                if (auto e = store.serve_blob(b.sha)) return first_error.set(std::move(*e), stop);
                ++reused;
            } else {
                const ScannedFile& f = in.files[b.source];
                const std::string shown = game_shown_ + "/" + display_path(f.path);
                Fd fd(open_beneath(in.root.get(), f.path, O_RDONLY));
                if (!fd.valid()) return first_error.set({"cannot open", shown, errno}, stop);
                if (b.size >= kIoBufferSize) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
                if (auto e = store.put_blob(fd.get(), b.sha, b.size, buffer, hasher, shown))
                    return first_error.set(std::move(*e), stop);
                ++written;
                written_bytes += b.size;
            }
            if (options_.progress) options_.progress->advance(1, b.size);
        });
        if (auto e = first_error.take()) return io_failure(std::move(*e));
        if (written > 0)
            if (auto e = store.sync_blobs()) return io_failure(std::move(*e));
        result_.blobs_written = written;
        result_.blobs_reused = reused;
        result_.bytes_written = written_bytes;
        return true;
    }

    // The next serial, the signature or the staged copy, then the manifest
    // itself in one step (see release.hpp).
    bool publish_manifest(const std::vector<ManifestEntry>& entries, Store& store, EVP_PKEY* key) {
        if (auto e = issue_release(store, options_.version, entries, options_.issue, key, false, result_.issued,
                                   result_.launcher))
            return io_failure(std::move(*e));
        return true;
    }

    bool io_failure(IoError e) {
        result_.exit_code = kExitIo;
        result_.error = std::move(e);
        return false;
    }

    StoreIo& io() const { return io_; }

private:
    // A refusal of a whole folder names the folder its text is about (GAME_DIR unless said).
    bool refuse(ProblemCode code, std::string text, std::string folder = {}) {
        result_.exit_code = kExitRefused;
        result_.refusals.push_back({folder.empty() ? game_shown_ : std::move(folder), code, std::move(text)});
        return false;
    }

    const BuildOptions& options_;
    BuildResult& result_;
    StoreIo& io_;
    unsigned jobs_;
    std::string game_shown_;
};

// A whole file, or none when it cannot be read (errno set).
std::optional<std::string> read_whole(const std::filesystem::path& path, std::uint64_t limit) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
        errno = S_ISREG(st.st_mode) ? EFBIG : EISDIR;
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

// The launcher member of the release being built, in result.launcher: the
// exe given (checked against the launcher served now; its bytes in `exe` for
// the store), the live release's member carried over (so that a game-only
// release cannot drop it), or none with --no-launcher.
bool plan_launcher(const BuildOptions& options, const std::filesystem::path& out_dir, EVP_PKEY* key,
                   const std::vector<std::string>& proven, BuildResult& result, std::string& exe) {
    if (options.no_launcher) return true;
    std::optional<LauncherMember> served;
    Store current;
    if (!current.open(out_dir, false)) {
        IoError err;
        if (const auto text = current.read_manifest_text(err)) served = read_manifest(*text).launcher;
    }
    if (options.launcher_exe.empty()) {
        if (served && key) {
            if (auto why = launcher_misses_signer(*served, key)) {
                result.exit_code = kExitRefused;
                result.refusals.push_back({"launcher/manifest.json", ProblemCode::LauncherWithoutSigningKey,
                                           *why + "; name another with --launcher EXE, or none with --no-launcher"});
                return false;
            }
        }
        result.launcher = served;
        result.launcher_carried = served.has_value();
        return true;
    }
    const std::string shown = display_path(options.launcher_exe.string());
    const auto refuse = [&](ProblemCode code, std::string text) {
        result.exit_code = kExitRefused;
        result.refusals.push_back({shown, code, std::move(text)});
        return false;
    };
    auto bytes = read_whole(options.launcher_exe, kMaxLauncherBytes);
    if (!bytes && errno == EFBIG)
        return refuse(ProblemCode::LauncherSize, "is larger than " + size_text(kMaxLauncherBytes));
    if (!bytes) return refuse(ProblemCode::LauncherUnreadable, std::string("cannot be read: ") + std::strerror(errno));
    LauncherRules rules;
    LauncherStamp previous;
    if (served) {
        if (const auto old = read_whole(out_dir / "launcher" / "files" / blob_name(served->sha256), kMaxLauncherBytes)) {
            previous = read_launcher_stamp(*old);
            if (previous.error.empty()) rules.previous = &previous;
            rules.previous_signed = has_authenticode(*old);
        }
    }
    if (served) rules.served_keys = &served->keys;
    rules.proven_keys = proven;
    rules.allow_unsigned = options.allow_unsigned_launcher;
    rules.sign_key = key;
    rules.staged = options.issue.stage;
    rules.required = options.launcher_required;
    LauncherChoice choice = choose_launcher(*bytes, rules);
    if (!choice.refusal.empty()) return refuse(choice.code, choice.refusal);
    result.launcher = std::move(choice.member);
    exe = std::move(*bytes);
    return true;
}

// The launcher exe into files/ as the blob its member names, unless it is there already.
bool store_launcher(const BuildOptions& options, const BuildResult& result, const Store& store, Build& build) {
    std::vector<unsigned char> buffer(kIoBufferSize);
    Sha256 hasher;
    const LauncherMember& m = *result.launcher;
    if (store.check_blob(m.sha256, m.size, buffer, hasher) == BlobState::Correct) {
        if (auto e = store.serve_blob(m.sha256)) return build.io_failure(std::move(*e));
        return true;
    }
    const std::string shown = display_path(options.launcher_exe.string());
    Fd fd(::open(options.launcher_exe.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return build.io_failure({"cannot open", shown, errno});
    if (auto e = store.put_blob(fd.get(), m.sha256, m.size, buffer, hasher, shown)) return build.io_failure(std::move(*e));
    if (auto e = store.sync_blobs()) return build.io_failure(std::move(*e));
    return true;
}

}  // namespace

BuildResult build_release(const BuildOptions& options) {
    BuildResult result;
    if (std::string why = check_version_text(options.version); !why.empty()) {
        result.exit_code = kExitUsage;
        result.usage_error = why;
        return result;
    }
    // A key that cannot sign is found before hours of hashing.
    std::string issue_error;
    const Pkey key = take_issue_key(options.issue, issue_error);
    if (!issue_error.empty()) {
        result.exit_code = kExitUsage;
        result.usage_error = issue_error;
        return result;
    }
    std::vector<std::string> proven;
    for (const auto& path : options.prove_keys) {
        KeyReading r = load_private_key(path);
        if (!r.error.empty()) {
            result.exit_code = kExitUsage;
            result.usage_error = "--prove-key " + path.string() + ": " + r.error;
            return result;
        }
        proven.push_back(key_fingerprint(r.key.get()));
    }
    Build build(options, result);
    BuildInput in;
    StoreLock early_lock;
    std::vector<ManifestEntry> entries;
    // A dry run writes nothing, so it needs no lock either.
    if (!build.open_places(in) || (!options.dry_run && !build.lock_existing_store(in, early_lock)) ||
        !build.keep_signing(in) || !build.scan(in) || !build.hash(in) || !build.render(in, entries))
        return result;
    std::string launcher_exe;
    if (!plan_launcher(options, in.out_dir, key.get(), proven, result, launcher_exe)) return result;
    build.compare_with_current(in, entries);
    if (options.dry_run) {
        build.plan_blobs(in);
        build.plan_issue(in, key != nullptr);
        return result;
    }

    // Only now, with every input accepted and read, does anything get written.
    Store store(build.io());
    if (auto e = store.open(in.out_dir, true)) {
        build.io_failure(std::move(*e));
        return result;
    }
    if (!early_lock.held())
        if (auto e = store.lock(options.wait, options.on_wait)) {
            build.io_failure(std::move(*e));
            return result;
        }
    // What interrupted runs left behind goes now that no other run can be writing.
    std::vector<std::string> leftovers;
    std::uint64_t leftover_bytes = 0;
    if (auto e = store.temporaries(true, leftovers, leftover_bytes)) {
        build.io_failure(std::move(*e));
        return result;
    }
    if (!build.store_blobs(in, store)) return result;
    if (!launcher_exe.empty() && !store_launcher(options, result, store, build)) return result;
    build.publish_manifest(entries, store, key.get());
    return result;
}

}  // namespace hm
