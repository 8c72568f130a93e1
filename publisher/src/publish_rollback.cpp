// rollback: a kept release issued again under a new serial, and rollback --list.
#include "publish.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "launcher_exe.hpp"
#include "manifest.hpp"
#include "parallel.hpp"
#include "path_rules.hpp"
#include "publish_shared.hpp"

namespace hm {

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
    // The release comes back with the launcher it named, which must pin the key
    // it is now signed with.
    if (manifest.launcher && key) {
        if (auto why = launcher_misses_signer(*manifest.launcher, key.get())) {
            result.problems.push_back({ProblemCode::LauncherWithoutSigningKey, "manifests/" + names[k], *why, ""});
            result.exit_code = kExitInvalid;
            return result;
        }
    }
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
