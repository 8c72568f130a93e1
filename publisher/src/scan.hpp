// Walks a game folder and lists the files to publish, with every refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs_util.hpp"
#include "problem_code.hpp"

namespace hm {

struct ScannedFile {
    std::string path;  // relative, '/' as separator, raw bytes of the names
    std::uint64_t size = 0;
};

struct Refusal {
    // Made from a code of the one list only, so that no refusal names a rule of its own.
    Refusal(std::string path, ProblemCode code, std::string text)
        : path(std::move(path)), rule(code_name(code)), text(std::move(text)) {}

    std::string path;  // relative path; empty for the folder as a whole
    std::string rule;  // its code's name, e.g. "reserved-name"
    std::string text;  // explanation for the operator
};

struct ScanResult {
    std::vector<ScannedFile> files;  // accepted files, sorted by path bytes
    std::vector<Refusal> refusals;   // sorted by path bytes
    std::optional<IoError> error;    // a folder could not be read
};

inline constexpr const char* kBackupFolder = ".hollowmere-backups";
// The game client: the launcher takes a folder as a game folder only when it holds this file.
inline constexpr const char* kClientPath = "bin64/vesk.bin";

// True for the launcher's temporary download files (".hm-download-*.tmp").
bool is_download_temp_name(std::string_view name);

// `root_fd` is the open game folder; `root_display` prefixes paths in I/O errors.
ScanResult scan_game_dir(int root_fd, const std::string& root_display);

}  // namespace hm
