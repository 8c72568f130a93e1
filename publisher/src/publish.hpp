// The two operations of the command line, `build` and `verify`, as functions
// that return what happened instead of printing it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fs_util.hpp"
#include "scan.hpp"
#include "store.hpp"

namespace hm {

class Progress;

// Exit codes of hollowmere-publish; scripts rely on them.
enum ExitCode : int {
    kExitOk = 0,
    kExitRefused = 1,   // the input breaks a publishing rule; nothing was written
    kExitUsage = 2,     // bad command line
    kExitIo = 3,        // reading or writing failed (unreadable file, full disk, ...)
    kExitInvalid = 4,   // verify: the published store is incomplete or damaged
};

struct BuildOptions {
    std::string version;
    std::filesystem::path game_dir;
    std::filesystem::path out_dir;
    unsigned jobs = 0;          // 0: one per processor
    StoreIo* io = nullptr;      // null: the real system calls
    Progress* progress = nullptr;
};

struct BuildResult {
    int exit_code = kExitOk;
    std::string usage_error;          // kExitUsage
    std::vector<Refusal> refusals;    // kExitRefused
    std::optional<IoError> error;     // kExitIo
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::size_t blobs_written = 0;
    std::size_t blobs_reused = 0;
};

BuildResult build_release(const BuildOptions& options);

// Refusal text when `version` cannot be published, or empty.
std::string check_version_text(const std::string& version);

struct VerifyOptions {
    std::filesystem::path out_dir;
    bool prune = false;
    unsigned jobs = 0;
    Progress* progress = nullptr;
};

struct VerifyResult {
    int exit_code = kExitOk;
    std::vector<std::string> problems;  // kExitInvalid
    std::optional<IoError> error;       // kExitIo
    std::string version;
    std::size_t entries = 0;
    std::size_t blobs = 0;
    std::vector<std::string> pruned;
};

VerifyResult verify_store(const VerifyOptions& options);

}  // namespace hm
