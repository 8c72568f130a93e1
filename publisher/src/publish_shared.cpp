#include "publish_shared.hpp"

#include <atomic>

#include "parallel.hpp"
#include "path_rules.hpp"
#include "progress.hpp"
#include "sha256.hpp"

namespace hm {

std::filesystem::path normal_absolute(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec) abs = p;
    abs = abs.lexically_normal();
    if (abs.has_relative_path() && !abs.has_filename()) abs = abs.parent_path();  // drop a trailing '/'
    return abs;
}

// Checks each (blob, length) the entries name once, in parallel; returns the
// problems, and the blobs in `wanted` (-> the first path naming each). With
// `statuses`, each present blob's lstat, in the order of `wanted`.
std::vector<Problem> check_blobs(const Store& store, const std::vector<ManifestEntry>& entries, unsigned jobs,
                                 Progress* progress, std::map<BlobKey, std::string>& wanted,
                                 std::vector<std::optional<struct stat>>* statuses) {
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

// The issue options checked and their signing key read, before any work;
// `usage_error` says why they cannot be used.
Pkey take_issue_key(const IssueOptions& issue, std::string& usage_error) {
    usage_error = check_issue_options(issue);
    if (!usage_error.empty()) return nullptr;
    return load_issue_key(issue, usage_error);
}

}  // namespace hm
