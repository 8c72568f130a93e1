// What the store commands (build, verify, release, rollback) share: the blob
// check, how they end early, and how releases and paths are compared. Not
// part of publish.hpp's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "exit_code.hpp"
#include "fs_util.hpp"
#include "manifest.hpp"
#include "problems.hpp"
#include "release.hpp"
#include "store.hpp"

namespace hm {

class Progress;

// `p` absolute and without "." and ".." or a trailing '/', as far as it can be made so.
std::filesystem::path normal_absolute(const std::filesystem::path& p);

using BlobKey = std::pair<std::string, std::uint64_t>;

// Checks each (blob, length) the entries name once, in parallel; returns the
// problems, and the blobs in `wanted` (-> the first path naming each). With
// `statuses`, each present blob's lstat, in the order of `wanted`.
std::vector<Problem> check_blobs(const Store& store, const std::vector<ManifestEntry>& entries, unsigned jobs,
                                 Progress* progress, std::map<BlobKey, std::string>& wanted,
                                 std::vector<std::optional<struct stat>>* statuses = nullptr);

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
std::string release_key(const ManifestReading& reading);

// The kept copy of the served manifest: its own (`same_bytes`), else for a
// store from before every live manifest was kept the newest of its release
// (`keys` against `served_key`); -1: none.
std::ptrdiff_t served_copy_index(const std::vector<char>& same_bytes, const std::vector<std::string>& keys,
                                 const std::string& served_key);

// The issue options checked and their signing key read, before any work;
// `usage_error` says why they cannot be used.
Pkey take_issue_key(const IssueOptions& issue, std::string& usage_error);

}  // namespace hm
