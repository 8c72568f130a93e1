// verify (and verify --prune): the store checked as the launcher and the web
// server meet it, then what no release still needs removed.
#include "publish.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "manifest.hpp"
#include "parallel.hpp"
#include "publish_shared.hpp"

namespace hm {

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

}  // namespace hm
