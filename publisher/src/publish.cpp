#include "publish.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <mutex>
#include <numeric>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "launcher_exe.hpp"
#include "ledger.hpp"
#include "manifest.hpp"
#include "parallel.hpp"
#include "path_rules.hpp"
#include "progress.hpp"
#include "sha256.hpp"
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
                   BuildResult& result, std::string& exe) {
    if (options.no_launcher) return true;
    std::optional<LauncherMember> served;
    Store current;
    if (!current.open(out_dir, false)) {
        IoError err;
        if (const auto text = current.read_manifest_text(err)) served = read_manifest(*text).launcher;
    }
    if (options.launcher_exe.empty()) {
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

// The issue options checked and their signing key read, before any work;
// `usage_error` says why they cannot be used.
Pkey take_issue_key(const IssueOptions& issue, std::string& usage_error) {
    usage_error = check_issue_options(issue);
    if (!usage_error.empty()) return nullptr;
    return load_issue_key(issue, usage_error);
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
    Build build(options, result);
    BuildInput in;
    StoreLock early_lock;
    std::vector<ManifestEntry> entries;
    // A dry run writes nothing, so it needs no lock either.
    if (!build.open_places(in) || (!options.dry_run && !build.lock_existing_store(in, early_lock)) ||
        !build.keep_signing(in) || !build.scan(in) || !build.hash(in) || !build.render(in, entries))
        return result;
    std::string launcher_exe;
    if (!plan_launcher(options, in.out_dir, key.get(), result, launcher_exe)) return result;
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

namespace {

// The web server's worker user, as far as mode bits are concerned.
struct WebUser {
    std::string name;
    bool known = false;  // false: only what every user may do counts
    uid_t uid = 0;
    std::vector<gid_t> groups;
};

WebUser find_web_user(const std::string& name) {
    WebUser u;
    u.name = name;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return u;
    u.known = true;
    u.uid = pw.pw_uid;
    int count = 64;
    u.groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(name.c_str(), pw.pw_gid, u.groups.data(), &count) < 0) {
        u.groups.resize(static_cast<std::size_t>(count));
        ::getgrouplist(name.c_str(), pw.pw_gid, u.groups.data(), &count);
    }
    u.groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    return u;
}

// Whether `user` may read a file (or pass through a folder) with this status.
bool may_reach(const struct stat& st, const WebUser& user) {
    const bool folder = S_ISDIR(st.st_mode);
    if (user.known && user.uid == 0) return true;
    mode_t bit = folder ? S_IXOTH : S_IROTH;
    if (user.known && st.st_uid == user.uid)
        bit = folder ? S_IXUSR : S_IRUSR;
    else if (user.known && std::find(user.groups.begin(), user.groups.end(), st.st_gid) != user.groups.end())
        bit = folder ? S_IXGRP : S_IRGRP;
    return (st.st_mode & bit) != 0;
}

std::string mode_text(const struct stat& st) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

using BlobKey = std::pair<std::string, std::uint64_t>;

// Checks each (blob, length) the entries name once, in parallel; returns the
// problems, and the blobs in `wanted` (-> the first path naming each). With
// `statuses`, each present blob's lstat, in the order of `wanted`.
std::vector<Problem> check_blobs(const Store& store, const std::vector<ManifestEntry>& entries, unsigned jobs,
                                 Progress* progress, std::map<BlobKey, std::string>& wanted,
                                 std::vector<std::optional<struct stat>>* statuses = nullptr) {
    for (const auto& e : entries) wanted.try_emplace({e.sha256, e.size}, e.path);
    std::vector<const std::pair<const BlobKey, std::string>*> work;
    std::uint64_t total = 0;
    for (const auto& item : wanted) {
        work.push_back(&item);
        total += item.first.second;
    }
    std::vector<Problem> findings(work.size());
    if (statuses) statuses->assign(work.size(), std::nullopt);
    std::atomic<bool> stop{false};
    if (progress) progress->phase("verifying", work.size(), total);
    for_each_parallel(work.size(), jobs, stop, [&](std::size_t k, std::span<unsigned char> buffer) {
        thread_local Sha256 hasher;
        const auto& [key, path] = *work[k];
        int err = 0;
        struct stat st {};
        const BlobState state = store.check_blob(key.first, key.second, buffer, hasher, &err, &st);
        // st_nlink stays 0 when lstat itself failed: nothing to judge then.
        if (statuses && state != BlobState::Missing && st.st_nlink != 0) (*statuses)[k] = st;
        if (state != BlobState::Correct) {
            std::string cause(blob_state_text(state));
            if (err != 0) cause += " (" + errno_text(err) + ")";
            findings[k] = {blob_state_code(state), "files/" + blob_name(key.first), cause,
                           "(named by " + display_path(path) + ")"};
        }
        if (progress) progress->advance(1, key.second);
    });
    std::vector<Problem> problems;
    for (auto& f : findings)
        if (!f.cause.empty()) problems.push_back(std::move(f));
    return problems;
}

// How verify and rollback end early: a finding about the store (exit 4) or an
// I/O failure (exit 3). Both result types carry the same three members.
template <class Result>
auto early_ends(Result& result) {
    auto invalid = [&result](ProblemCode code, std::string problem) {
        result.exit_code = kExitInvalid;
        result.problems.push_back({code, "", std::move(problem), ""});
        return result;
    };
    auto io_failure = [&result](IoError e) {
        result.exit_code = kExitIo;
        result.error = std::move(e);
        return result;
    };
    return std::pair{invalid, io_failure};
}

// A release's content (version and files) as a short key, so that many
// kept copies can be compared without holding them.
std::string release_key(const ManifestReading& reading) { return sha256_hex(release_content(reading)); }

// The kept copy of the served manifest: its own (`same_bytes`), else for a
// store from before every live manifest was kept the newest of its release
// (`keys` against `served_key`); -1: none.
std::ptrdiff_t served_copy_index(const std::vector<char>& same_bytes, const std::vector<std::string>& keys,
                                 const std::string& served_key) {
    for (std::size_t i = same_bytes.size(); i-- > 0;)
        if (same_bytes[i]) return static_cast<std::ptrdiff_t>(i);
    for (std::size_t i = keys.size(); i-- > 0;)
        if (keys[i] == served_key) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

}  // namespace

VerifyResult verify_store(const VerifyOptions& options) {
    VerifyResult result;
    const unsigned jobs = options.jobs ? options.jobs : default_jobs();
    auto [invalid, io_failure] = early_ends(result);

    Store store;
    if (auto e = store.open(options.out_dir, false)) {
        if (e->err == ENOENT || e->err == ENOTDIR)
            return invalid(ProblemCode::StoreMissing, "no store: " + e->message());
        return io_failure(std::move(*e));
    }
    // Pruning must not race a build that has written blobs but not yet its manifest.
    if (options.prune && !options.dry_run)
        if (auto e = store.lock(options.wait, options.on_wait)) return io_failure(std::move(*e));

    IoError read_error;
    const auto text = store.read_manifest_text(read_error);
    if (!text) {
        if (read_error.err == ENOENT)
            return invalid(ProblemCode::ManifestMissing, "no manifest: " + read_error.message());
        return io_failure(std::move(read_error));
    }
    if (text->size() > kMaxManifestBytes)
        return invalid(ProblemCode::ManifestTooLarge,
                       "manifest: longer than " + size_text(kMaxManifestBytes) + "; the launcher refuses it");
    ManifestReading manifest = read_manifest(*text);
    result.manifest_read = true;
    result.version = manifest.version;
    result.entries = manifest.entries.size();
    result.serial = manifest.serial;
    for (auto& p : manifest.problems)
        result.problems.push_back({ProblemCode::ManifestInvalid, "manifest", std::move(p), ""});
    if (!options.keys.empty()) {
        std::string key_error;
        const std::vector<Pkey> keys = load_public_keys(options.keys, key_error);
        if (!key_error.empty()) {
            result.exit_code = kExitUsage;
            result.usage_error = key_error;
            return result;
        }
        IoError sig_error;
        const auto signature = store.read_signature(sig_error);
        if (!signature && sig_error.err != ENOENT) return io_failure(std::move(sig_error));
        if (auto p = signature_problem(keys, *text, signature)) {
            p->subject = "manifest.json.sig";
            result.problems.push_back(std::move(*p));
        }
        std::uint64_t highest = 0;
        if (auto e = highest_serial(store, highest)) return io_failure(std::move(*e));
        ReleaseFindings f = check_release_fields(manifest, highest, options.now ? options.now : clock_seconds());
        for (auto& p : f.problems) {
            p.subject = "manifest";
            result.problems.push_back(std::move(p));
        }
        result.warnings = std::move(f.warnings);
    } else {
        // Without keys the signature cannot be checked, but a store whose
        // releases are signed must still have one.
        bool signs = false;
        if (auto e = store_signs(store, signs)) return io_failure(std::move(*e));
        IoError sig_error;
        if (signs && !store.read_signature(sig_error)) {
            if (sig_error.err != ENOENT) return io_failure(std::move(sig_error));
            result.problems.push_back({ProblemCode::SignatureMissing, "manifest.json.sig",
                                       "missing; this store's releases are signed, and launchers with pinned keys "
                                       "refuse the manifest (--key checks the signature)",
                                       ""});
        }
    }

    std::map<BlobKey, std::string> wanted;
    std::vector<std::optional<struct stat>> statuses;
    for (auto& p : check_blobs(store, blob_entries(manifest), jobs, options.progress, wanted, &statuses))
        result.problems.push_back(std::move(p));
    result.blobs = wanted.size();

    // nginx opens files as its worker user: mode bits that keep that user out
    // fail every player with 403 while the files themselves are sound.
    const WebUser user = find_web_user(options.web_user);
    const std::string who = user.known ? "the web server's user " + user.name : "users other than the owner";
    auto judge = [&](const struct stat& st, const std::string& shown) {
        if (may_reach(st, user)) return;
        result.unreadable.push_back(shown);
        result.problems.push_back(
            {ProblemCode::WebUserCannotRead, shown,
             who + " cannot " + (S_ISDIR(st.st_mode) ? "enter" : "read") + " it (mode " + mode_text(st) + ")", ""});
    };
    auto reach = [&](int dir_fd, const std::string& name, const std::string& shown) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) judge(st, shown);
    };
    const std::filesystem::path launcher = normal_absolute(options.out_dir) / "launcher";
    std::filesystem::path step = launcher.root_path();
    for (const auto& part : launcher.relative_path()) {
        Fd parent(::open(step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        step /= part;
        if (parent.valid()) reach(parent.get(), part.string(), step.string());
    }
    reach(store.launcher_fd(), "files", (launcher / "files").string());
    reach(store.launcher_fd(), "manifest.json", (launcher / "manifest.json").string());
    std::size_t k = 0;
    for (const auto& [key, path] : wanted)
        if (const auto& st = statuses[k++]) judge(*st, (launcher / "files" / blob_name(key.first)).string());

    if (!result.problems.empty()) {
        result.exit_code = kExitInvalid;
        return result;  // never prune against a manifest that is not sound
    }
    if (!options.prune)
        if (auto e = store.temporaries(false, result.temporaries, result.temporary_bytes))
            return io_failure(std::move(*e));
    if (options.prune) {
        // The kept manifests of the newest `keep` releases stay (copies of one
        // release, re-signed or re-issued, count once), and so do the blobs
        // they name.
        std::optional<IoError> err;
        const std::vector<std::string> kept = store.kept_manifests(err);
        if (err) return io_failure(std::move(*err));
        std::vector<std::string> keys;
        std::vector<char> same_bytes;
        for (const auto& name : kept) {
            IoError e;
            const auto copy = store.read_kept_manifest(name, e);
            if (!copy) return io_failure(std::move(e));
            const ManifestReading reading = read_manifest(*copy);
            // Its blobs cannot be told apart from garbage: prune nothing.
            if (!reading.problems.empty())
                return invalid(ProblemCode::KeptManifestInvalid,
                               "manifests/" + name + ": " + reading.problems.front() + " (remove the file to prune)");
            keys.push_back(release_key(reading));
            same_bytes.push_back(*copy == *text);
        }
        std::set<std::string> newest_releases;
        for (std::size_t i = kept.size(); i-- > 0 && newest_releases.size() < options.keep;)
            newest_releases.insert(keys[i]);
        // The served release's own copy always stays, whatever --keep says:
        // rollback tells the current release by it.
        const std::ptrdiff_t served_copy = served_copy_index(same_bytes, keys, release_key(manifest));
        std::vector<std::string> drop;
        std::set<std::string> keep_blobs;
        for (const auto& [key, path] : wanted) keep_blobs.insert(blob_name(key.first));
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (newest_releases.count(keys[i]) == 0 && static_cast<std::ptrdiff_t>(i) != served_copy) {
                drop.push_back(kept[i]);
                continue;
            }
            IoError e;
            const auto copy = store.read_kept_manifest(kept[i], e);
            if (!copy) return io_failure(std::move(e));
            for (const auto& entry : blob_entries(read_manifest(*copy))) keep_blobs.insert(blob_name(entry.sha256));
        }
        // A manifest waiting for its offline signature goes live later with its blobs.
        IoError staged_error;
        bool staged_rollback = false;
        if (const auto staged = store.read_staged(staged_error, staged_rollback)) {
            for (const auto& entry : blob_entries(read_manifest(*staged))) keep_blobs.insert(blob_name(entry.sha256));
        } else if (staged_error.err != ENOENT) {
            return io_failure(std::move(staged_error));
        }
        result.pruned = store.prune({keep_blobs.begin(), keep_blobs.end()}, drop, options.dry_run, err);
        if (err) return io_failure(std::move(*err));
    }
    return result;
}

namespace {

// The kept manifest that --to names: one of that name, else the newest one
// holding that version; -1 with `why` otherwise.
std::ptrdiff_t find_kept(const std::vector<KeptManifest>& kept, const std::string& to, std::string& why) {
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (kept[i].name == to) return static_cast<std::ptrdiff_t>(i);
    // Any version build took, "2.0/hotfix" too, can be named back.
    for (std::size_t i = kept.size(); i-- > 0;)
        if (kept[i].version == to) return static_cast<std::ptrdiff_t>(i);
    if (to.find('/') != std::string::npos) {
        why = "--to takes a kept manifest's name or a version, not a path (see rollback --list)";
        return -1;
    }
    why = "no kept manifest is named '" + display_path(to) + "' or holds version '" + display_path(to) +
          "' (see rollback --list)";
    return -1;
}

// The releases a rollback steps back through, oldest first, as indices of
// their newest kept copies: a publication goes on top (the release on top
// published again stays one step), a rollback's re-issue returns to its
// release where the history holds it, and the served release (`served`, a
// release content) is on top at the end. So each rollback goes one release
// further back instead of undoing the one before.
std::vector<std::size_t> rollback_history(const std::vector<std::string>& names,
                                          const std::vector<std::string>& contents, const std::string& served) {
    std::vector<std::size_t> history;
    const auto return_to = [&](const std::string& content) {
        for (std::size_t h = history.size(); h-- > 0;)
            if (contents[history[h]] == content) {
                history.resize(h + 1);
                return true;
            }
        return false;
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        if ((is_rollback_copy(names[i]) && return_to(contents[i])) ||
            (!history.empty() && contents[history.back()] == contents[i]))
            history.back() = i;
        else
            history.push_back(i);
    }
    if (!served.empty()) return_to(served);
    return history;
}

}  // namespace

namespace {

std::string overtaken_text(std::uint64_t serial, const std::string& version, const SerialRecord& later) {
    return "signs the release staged as serial " + std::to_string(serial) + " (version " + version +
           "), overtaken by serial " + std::to_string(later.serial) + (later.staged ? " (staged)" : " (published)") +
           ": stage and sign again";
}

// What `signature` signs among the stages a later serial overtook, by the
// digest the serial record keeps of each; none when it signs none of them.
std::optional<std::string> overtaken_stage(const SerialLedger& ledger, const std::vector<Pkey>& keys,
                                           const std::string& signature) {
    for (auto it = ledger.records.rbegin(); it != ledger.records.rend(); ++it) {
        if (!it->staged || it->live) continue;
        const SerialRecord* later = ledger.after(it->serial);
        if (!later) continue;
        for (const auto& key : keys)
            if (verify_digest(key.get(), it->sha256, signature)) return overtaken_text(it->serial, it->version, *later);
    }
    return std::nullopt;
}

}  // namespace

ReleaseResult release_staged(const ReleaseOptions& options) {
    ReleaseResult result;
    const unsigned jobs = options.jobs ? options.jobs : default_jobs();
    auto [invalid, io_failure] = early_ends(result);
    std::string key_error;
    const std::vector<Pkey> keys = load_public_keys(options.keys, key_error);
    if (!key_error.empty() || keys.empty()) {
        result.exit_code = kExitUsage;
        result.usage_error = keys.empty() && key_error.empty() ? "release needs --key PUBLIC.pem" : key_error;
        return result;
    }
    std::string signature;
    {
        // Wherever the operator copied it back to, it is read as a file of its own.
        Fd fd(::open(options.signature.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return io_failure({"cannot open", options.signature.string(), errno});
        char buf[kMaxSignatureBytes + 1];
        std::size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return io_failure({"cannot read", options.signature.string(), errno});
            if (n == 0 || (got += static_cast<std::size_t>(n)) == sizeof buf) break;
        }
        if (got > kMaxSignatureBytes)
            return invalid(ProblemCode::SignatureTooLarge, options.signature.string() + ": larger than " +
                                                               std::to_string(kMaxSignatureBytes) +
                                                               " bytes; no signature");
        signature.assign(buf, got);
    }

    Store store;
    if (auto e = store.open(options.out_dir, false)) {
        if (e->err == ENOENT || e->err == ENOTDIR)
            return invalid(ProblemCode::StoreMissing, "no store: " + e->message());
        return io_failure(std::move(*e));
    }
    if (auto e = store.lock()) return io_failure(std::move(*e));
    SerialLedger ledger;
    if (auto e = load_ledger(store, ledger)) return io_failure(std::move(*e));
    IoError read_error;
    bool rollback = false;
    const auto text = store.read_staged(read_error, rollback);
    if (!text && read_error.err != ENOENT) return io_failure(std::move(read_error));
    const auto signer = text ? verifying_key(keys, *text, signature) : std::nullopt;
    if (!signer) {
        // A signature of a stage that a later serial overtook is named so, not
        // as a signature of nothing.
        if (auto why = overtaken_stage(ledger, keys, signature))
            return invalid(ProblemCode::StageOvertaken, options.signature.string() + ": " + *why);
        if (!text)
            return invalid(ProblemCode::NothingStaged, "nothing is staged in " + store.launcher_dir().string() +
                                                           " (build --stage or rollback --stage writes it)");
        return invalid(ProblemCode::SignatureInvalid, options.signature.string() + ": does not verify " +
                                                          store.staged_path(rollback).filename().string() + " with " +
                                                          (keys.size() == 1 ? "the key given" : "any key given") +
                                                          " (signed another manifest, or with another key?)");
    }
    const std::string staged_name = store.staged_path(rollback).filename().string();
    const ManifestReading manifest = read_manifest(*text);
    result.version = manifest.version;
    result.entries = manifest.entries.size();
    for (const auto& p : manifest.problems) result.problems.push_back({ProblemCode::ManifestInvalid, staged_name, p, ""});
    // A launcher that does not pin the key that signed its own release would
    // take this release and refuse every later one.
    if (manifest.launcher) {
        const std::string fingerprint = key_fingerprint(keys[*signer].get());
        const auto& pinned = manifest.launcher->keys;
        if (std::find(pinned.begin(), pinned.end(), fingerprint) == pinned.end())
            result.problems.push_back({ProblemCode::LauncherWithoutSigningKey, staged_name,
                                       "launcher " + manifest.launcher->version +
                                           " does not pin the key that signed this release (" + fingerprint + ")",
                                       ""});
    }
    std::uint64_t highest = 0;
    if (auto e = highest_serial(store, highest)) return io_failure(std::move(*e));
    const std::string digest = sha256_hex(*text);
    SerialRecord* record = manifest.serial ? ledger.find(*manifest.serial) : nullptr;
    if (!manifest.serial) {
        result.problems.push_back({ProblemCode::SerialMissing, staged_name, "no 'serial'", ""});
    } else if (*manifest.serial <= highest) {
        result.problems.push_back({ProblemCode::StageOvertaken, staged_name,
                                   "serial " + std::to_string(*manifest.serial) + " is not above " +
                                       std::to_string(highest) +
                                       ", published since it was staged: stage and sign again",
                                   ""});
    } else if (record && record->sha256 != digest) {
        result.problems.push_back({ProblemCode::StageMismatch, staged_name,
                                   "is not the manifest staged as serial " + std::to_string(*manifest.serial) +
                                       " (the store's serial record names other bytes): stage and sign again",
                                   ""});
    } else if (const SerialRecord* later = ledger.after(*manifest.serial)) {
        result.problems.push_back(
            {ProblemCode::StageOvertaken, staged_name, overtaken_text(*manifest.serial, manifest.version, *later), ""});
    } else {
        result.serial = *manifest.serial;
    }
    // Launchers with keys refuse an expired release; it must not go live.
    ReleaseFindings expiry = check_expiry(manifest, options.now ? options.now : clock_seconds());
    for (auto& p : expiry.problems) {
        p.subject = staged_name;
        result.problems.push_back(std::move(p));
    }
    result.warnings = std::move(expiry.warnings);
    std::map<BlobKey, std::string> wanted;
    for (auto& p : check_blobs(store, blob_entries(manifest), jobs, options.progress, wanted))
        result.problems.push_back(std::move(p));
    result.blobs = wanted.size();
    if (!result.problems.empty()) {
        result.exit_code = kExitInvalid;
        return result;
    }
    // Recorded as live and signed before it is: the store signs from now on.
    if (!record) {
        // Staged before the store kept its serial record.
        ledger.records.push_back({result.serial, digest, manifest.version, true, false, false});
        record = &ledger.records.back();
    }
    record->live = record->is_signed = true;
    if (auto e = save_ledger(store, ledger)) return io_failure(std::move(*e));
    if (auto e = put_live(store, *text, manifest.version, result.serial, &signature, rollback, result.kept_as)) {
        record->live = record->is_signed = false;
        save_ledger(store, ledger);
        return io_failure(std::move(*e));
    }
    if (auto e = store.remove_staged()) return io_failure(std::move(*e));
    return result;
}

RollbackResult rollback_store(const RollbackOptions& options) {
    RollbackResult result;
    const unsigned jobs = options.jobs ? options.jobs : default_jobs();
    auto [invalid, io_failure] = early_ends(result);

    std::string issue_error;
    const Pkey key = take_issue_key(options.issue, issue_error);
    if (!issue_error.empty()) {
        result.exit_code = kExitUsage;
        result.usage_error = issue_error;
        return result;
    }
    Store store;
    if (auto e = store.open(options.out_dir, false)) {
        if (e->err == ENOENT || e->err == ENOTDIR)
            return invalid(ProblemCode::StoreMissing, "no store: " + e->message());
        return io_failure(std::move(*e));
    }
    if (!options.list) {
        if (auto e = store.lock(options.wait, options.on_wait)) return io_failure(std::move(*e));
        if (auto e = check_signing_kept(store, options.issue, result.usage_error)) return io_failure(std::move(*e));
        if (!result.usage_error.empty()) {
            result.exit_code = kExitUsage;
            return result;
        }
        std::vector<std::string> leftovers;
        std::uint64_t leftover_bytes = 0;
        if (auto e = store.temporaries(true, leftovers, leftover_bytes)) return io_failure(std::move(*e));
    }
    std::optional<IoError> err;
    const std::vector<std::string> names = store.kept_manifests(err);
    if (err) return io_failure(std::move(*err));
    IoError read_error;
    const auto current = store.read_manifest_text(read_error);
    if (!current && read_error.err != ENOENT) return io_failure(std::move(read_error));

    std::vector<std::string> texts, contents;
    std::vector<char> same_bytes;
    for (const auto& name : names) {
        IoError e;
        auto text = store.read_kept_manifest(name, e);
        if (!text) return io_failure(std::move(e));
        const ManifestReading reading = read_manifest(*text);
        result.kept.push_back({name, reading.version, false});
        contents.push_back(release_key(reading));
        same_bytes.push_back(current && *text == *current);
        texts.push_back(std::move(*text));
    }
    const std::string served = current ? release_key(read_manifest(*current)) : std::string();
    const std::ptrdiff_t served_copy = current ? served_copy_index(same_bytes, contents, served) : -1;
    if (served_copy >= 0) result.kept[static_cast<std::size_t>(served_copy)].current = true;
    if (options.list) return result;

    std::ptrdiff_t target = -1;
    if (!options.to.empty()) {
        target = find_kept(result.kept, options.to, result.usage_error);
        if (target < 0) {
            result.exit_code = kExitUsage;
            return result;
        }
    } else {
        const std::vector<std::size_t> history = rollback_history(names, contents, served);
        if (!history.empty() && contents[history.back()] != served)
            target = static_cast<std::ptrdiff_t>(history.back());  // served manifest never kept: the newest one
        else if (history.size() >= 2)
            target = static_cast<std::ptrdiff_t>(history[history.size() - 2]);
    }
    if (target < 0)
        return invalid(ProblemCode::NoEarlierManifest,
                       "no earlier manifest is kept in " + (store.launcher_dir() / "manifests").string());
    const auto k = static_cast<std::size_t>(target);
    result.name = names[k];
    const std::string& text = texts[k];
    if (text.size() > kMaxManifestBytes)
        return invalid(ProblemCode::ManifestTooLarge, "manifests/" + names[k] + ": longer than " +
                                                          size_text(kMaxManifestBytes) + "; the launcher refuses it");
    const ManifestReading manifest = read_manifest(text);
    result.version = manifest.version;
    result.entries = manifest.entries.size();
    for (const auto& p : manifest.problems)
        result.problems.push_back({ProblemCode::ManifestInvalid, "manifests/" + names[k], p, ""});
    std::map<BlobKey, std::string> wanted;
    for (auto& p : check_blobs(store, blob_entries(manifest), jobs, options.progress, wanted))
        result.problems.push_back(std::move(p));
    result.blobs = wanted.size();
    if (!result.problems.empty()) {
        result.exit_code = kExitInvalid;
        return result;
    }
    // The release comes back with the launcher it named.
    if (auto e = issue_release(store, manifest.version, manifest.entries, options.issue, key.get(), true, result.issued,
                               manifest.launcher))
        return io_failure(std::move(*e));
    // Forward: to a release that first went live after the served one did.
    if (served_copy >= 0) {
        const auto first = [&](const std::string& content) {
            return std::find(contents.begin(), contents.end(), content) - contents.begin();
        };
        result.forward = first(contents[k]) > first(contents[static_cast<std::size_t>(served_copy)]);
    }
    return result;
}

}  // namespace hm
