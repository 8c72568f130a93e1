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

namespace {

// The phases of verify, in order. Each returns false when verify ends there,
// with `result` filled in.
class Verify {
public:
    Verify(const VerifyOptions& options, VerifyResult& result)
        : options_(options), result_(result), jobs_(options.jobs ? options.jobs : default_jobs()) {}

    // The store, locked for a prune: it must not race a build that has
    // written blobs but not yet its manifest.
    bool open_store() {
        if (auto e = store_.open(options_.out_dir, false)) {
            if (e->err == ENOENT || e->err == ENOTDIR)
                return invalid(ProblemCode::StoreMissing, "no store: " + e->message());
            return io_failure(std::move(*e));
        }
        if (options_.prune && !options_.dry_run)
            if (auto e = store_.lock(options_.wait, options_.on_wait)) return io_failure(std::move(*e));
        return true;
    }

    // The served manifest, read as the launcher reads it.
    bool read_served_manifest() {
        IoError read_error;
        text_ = store_.read_manifest_text(read_error);
        if (!text_) {
            if (read_error.err == ENOENT)
                return invalid(ProblemCode::ManifestMissing, "no manifest: " + read_error.message());
            return io_failure(std::move(read_error));
        }
        if (text_->size() > kMaxManifestBytes)
            return invalid(ProblemCode::ManifestTooLarge,
                           "manifest: longer than " + size_text(kMaxManifestBytes) + "; the launcher refuses it");
        manifest_ = read_manifest(*text_);
        result_.manifest_read = true;
        result_.version = manifest_.version;
        result_.entries = manifest_.entries.size();
        result_.serial = manifest_.serial;
        for (auto& p : manifest_.problems)
            result_.problems.push_back({ProblemCode::ManifestInvalid, "manifest", std::move(p), ""});
        return true;
    }

    // With keys, the signature and the release fields as launchers with
    // those keys judge them. Without, the signature cannot be checked, but a
    // store whose releases are signed must still have one.
    bool check_signature() {
        if (options_.keys.empty()) {
            bool signs = false;
            if (auto e = store_signs(store_, signs)) return io_failure(std::move(*e));
            IoError sig_error;
            if (signs && !store_.read_signature(sig_error)) {
                if (sig_error.err != ENOENT) return io_failure(std::move(sig_error));
                result_.problems.push_back({ProblemCode::SignatureMissing, "manifest.json.sig",
                                            "missing; this store's releases are signed, and launchers with pinned keys "
                                            "refuse the manifest (--key checks the signature)",
                                            ""});
            }
            return true;
        }
        std::string key_error;
        const std::vector<Pkey> keys = load_public_keys(options_.keys, key_error);
        if (!key_error.empty()) {
            result_.exit_code = kExitUsage;
            result_.usage_error = key_error;
            return false;
        }
        IoError sig_error;
        const auto signature = store_.read_signature(sig_error);
        if (!signature && sig_error.err != ENOENT) return io_failure(std::move(sig_error));
        if (auto p = signature_problem(keys, *text_, signature)) {
            p->subject = "manifest.json.sig";
            result_.problems.push_back(std::move(*p));
        }
        std::uint64_t highest = 0;
        if (auto e = highest_serial(store_, highest)) return io_failure(std::move(*e));
        ReleaseFindings f = check_release_fields(manifest_, highest, options_.now ? options_.now : clock_seconds());
        for (auto& p : f.problems) {
            p.subject = "manifest";
            result_.problems.push_back(std::move(p));
        }
        result_.warnings = std::move(f.warnings);
        return true;
    }

    // Every blob the manifest names, present with its length and SHA-256.
    void check_named_blobs() {
        for (auto& p : check_blobs(store_, blob_entries(manifest_), jobs_, options_.progress, wanted_, &statuses_))
            result_.problems.push_back(std::move(p));
        result_.blobs = wanted_.size();
    }

    // nginx opens files as its worker user: mode bits that keep that user out
    // fail every player with 403 while the files themselves are sound. The
    // folders down to launcher/, files/, the manifest and every blob.
    void check_web_user_access() {
        const WebUser user = find_web_user(options_.web_user);
        const std::string who = user.known ? "the web server's user " + user.name : "users other than the owner";
        auto judge = [&](const struct stat& st, const std::string& shown) {
            if (may_reach(st, user)) return;
            result_.unreadable.push_back(shown);
            result_.problems.push_back(
                {ProblemCode::WebUserCannotRead, shown,
                 who + " cannot " + (S_ISDIR(st.st_mode) ? "enter" : "read") + " it (mode " + mode_text(st) + ")", ""});
        };
        auto reach = [&](int dir_fd, const std::string& name, const std::string& shown) {
            struct stat st {};
            if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) judge(st, shown);
        };
        const std::filesystem::path launcher = normal_absolute(options_.out_dir) / "launcher";
        std::filesystem::path step = launcher.root_path();
        for (const auto& part : launcher.relative_path()) {
            Fd parent(::open(step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            step /= part;
            if (parent.valid()) reach(parent.get(), part.string(), step.string());
        }
        reach(store_.launcher_fd(), "files", (launcher / "files").string());
        reach(store_.launcher_fd(), "manifest.json", (launcher / "manifest.json").string());
        std::size_t k = 0;
        for (const auto& [key, path] : wanted_)
            if (const auto& st = statuses_[k++]) judge(*st, (launcher / "files" / blob_name(key.first)).string());
    }

    // Any problem fails verify, and a prune never runs against a manifest
    // that is not sound.
    bool sound() {
        if (result_.problems.empty()) return true;
        result_.exit_code = kExitInvalid;
        return false;
    }

    // Without a prune: what interrupted (or running) publications left.
    bool count_temporaries() {
        if (auto e = store_.temporaries(false, result_.temporaries, result_.temporary_bytes))
            return io_failure(std::move(*e));
        return true;
    }

    // The kept manifests of the newest `keep` releases stay (copies of one
    // release, re-signed or re-issued, count once), and so do the blobs they
    // name; then everything else goes.
    bool prune() {
        std::optional<IoError> err;
        const std::vector<std::string> kept = store_.kept_manifests(err);
        if (err) return io_failure(std::move(*err));
        std::vector<std::string> keys;
        std::vector<char> same_bytes;
        for (const auto& name : kept) {
            IoError e;
            const auto copy = store_.read_kept_manifest(name, e);
            if (!copy) return io_failure(std::move(e));
            const ManifestReading reading = read_manifest(*copy);
            // Its blobs cannot be told apart from garbage: prune nothing.
            if (!reading.problems.empty())
                return invalid(ProblemCode::KeptManifestInvalid,
                               "manifests/" + name + ": " + reading.problems.front() + " (remove the file to prune)");
            keys.push_back(release_key(reading));
            same_bytes.push_back(*copy == *text_);
        }
        std::vector<std::string> drop;
        std::set<std::string> keep_blobs;
        if (!choose_kept(kept, keys, same_bytes, drop, keep_blobs) || !keep_staged_blobs(keep_blobs)) return false;
        result_.pruned = store_.prune({keep_blobs.begin(), keep_blobs.end()}, drop, options_.dry_run, err);
        if (err) return io_failure(std::move(*err));
        return true;
    }

private:
    // Which kept manifests go (`drop`) and the blobs of those that stay, with
    // the served manifest's own.
    bool choose_kept(const std::vector<std::string>& kept, const std::vector<std::string>& keys,
                     const std::vector<char>& same_bytes, std::vector<std::string>& drop,
                     std::set<std::string>& keep_blobs) {
        std::set<std::string> newest_releases;
        for (std::size_t i = kept.size(); i-- > 0 && newest_releases.size() < options_.keep;)
            newest_releases.insert(keys[i]);
        // The served release's own copy always stays, whatever --keep says:
        // rollback tells the current release by it.
        const std::ptrdiff_t served_copy = served_copy_index(same_bytes, keys, release_key(manifest_));
        for (const auto& [key, path] : wanted_) keep_blobs.insert(blob_name(key.first));
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (newest_releases.count(keys[i]) == 0 && static_cast<std::ptrdiff_t>(i) != served_copy) {
                drop.push_back(kept[i]);
                continue;
            }
            IoError e;
            const auto copy = store_.read_kept_manifest(kept[i], e);
            if (!copy) return io_failure(std::move(e));
            for (const auto& entry : blob_entries(read_manifest(*copy))) keep_blobs.insert(blob_name(entry.sha256));
        }
        return true;
    }

    // A manifest waiting for its offline signature goes live later with its blobs.
    bool keep_staged_blobs(std::set<std::string>& keep_blobs) {
        IoError staged_error;
        bool staged_rollback = false;
        if (const auto staged = store_.read_staged(staged_error, staged_rollback)) {
            for (const auto& entry : blob_entries(read_manifest(*staged))) keep_blobs.insert(blob_name(entry.sha256));
        } else if (staged_error.err != ENOENT) {
            return io_failure(std::move(staged_error));
        }
        return true;
    }

    bool invalid(ProblemCode code, std::string problem) {
        result_.exit_code = kExitInvalid;
        result_.problems.push_back({code, "", std::move(problem), ""});
        return false;
    }

    bool io_failure(IoError e) {
        result_.exit_code = kExitIo;
        result_.error = std::move(e);
        return false;
    }

    const VerifyOptions& options_;
    VerifyResult& result_;
    unsigned jobs_;
    Store store_;
    std::optional<std::string> text_;  // the served manifest
    ManifestReading manifest_;
    std::map<BlobKey, std::string> wanted_;               // the blobs it names -> the first path naming each
    std::vector<std::optional<struct stat>> statuses_;  // of each present blob, in the order of wanted_
};

}  // namespace

VerifyResult verify_store(const VerifyOptions& options) {
    VerifyResult result;
    Verify verify(options, result);
    if (!verify.open_store() || !verify.read_served_manifest() || !verify.check_signature()) return result;
    verify.check_named_blobs();
    verify.check_web_user_access();
    if (!verify.sound()) return result;
    if (options.prune)
        verify.prune();
    else
        verify.count_temporaries();
    return result;
}

}  // namespace hm
