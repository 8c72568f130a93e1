/*
 * Walks a game folder through file descriptors without following symbolic links, and collects each
 * accepted regular file with its size plus a refusal for each path that breaks a publishing rule.
 * Walker holds the shared state: walk lists one folder and sorts each entry into link, folder,
 * regular file or other; walk_folder opens subfolders and stops at folders whose paths are already
 * too long; check_file applies the name, path and size rules. The first I/O error is kept and ends
 * the walk. scan_game_dir then sorts the files by path, runs the case-collision check, adds the
 * file-count refusal and sorts the refusals by path.
 */
#include "scan.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "path_rules.hpp"
#include "utf8.hpp"

namespace hm {

// Requires room for both prefix and suffix, so the shortest match is ".hm-download-.tmp" (13 + 4
// bytes) and the two never overlap.
bool is_download_temp_name(std::string_view name) {
    constexpr std::string_view prefix = ".hm-download-";
    constexpr std::string_view suffix = ".tmp";
    return name.size() >= prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
           name.substr(name.size() - suffix.size()) == suffix;
}

namespace {

struct Walker {
    std::string root_display;
    ScanResult result;
    std::size_t file_count = 0;

    void refuse(std::string path, ProblemCode code, std::string text) {
        result.refusals.push_back({std::move(path), code, std::move(text)});
    }

    void fail(const char* what, const std::string& rel, int err) {
        // Only the first error is kept, and every loop checks it, so one unreadable entry stops
        // the whole scan; "." stands for the root itself.
        if (!result.error) result.error = IoError{what, rel == "." ? root_display : root_display + "/" + rel, err};
    }

    bool list(int dir_fd, const std::string& rel, std::vector<std::string>& names) {
        if (const int err = list_folder(dir_fd, names); err != 0) {
            fail("cannot read folder", rel, err);
            return false;
        }
        return true;
    }

    // Counts UTF-16 code units when the path is valid UTF-8, otherwise its bytes, so an
    // undecodable name is still measured.
    static std::size_t shown_length(const std::string& rel) {
        const auto decoded = decode_utf8(rel);
        return decoded ? utf16_length(*decoded) : rel.size();
    }

    void walk(int dir_fd, const std::string& prefix) {
        std::vector<std::string> names;
        // prefix ends in '/', e.g. "bin64/", so the folder is named "bin64" in an error, and the
        // root is named ".".
        if (!list(dir_fd, prefix.empty() ? "." : prefix.substr(0, prefix.size() - 1), names)) return;
        for (const std::string& name : names) {
            // A failure inside a nested walk_folder sets result.error, so the remaining entries of
            // this folder are dropped too.
            if (result.error) return;
            const std::string rel = prefix + name;
            // Only the backup folder at the top level is skipped; a folder of that name deeper
            // down is scanned like any other.
            if (prefix.empty() && name == kBackupFolder) continue;  // the launcher's backups
            struct stat st {};
            // AT_SYMLINK_NOFOLLOW reports a link as a link, so it can be refused instead of its
            // target being examined.
            if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                fail("cannot examine", rel, errno);
                return;
            }
            if (S_ISLNK(st.st_mode)) {
                refuse(rel, ProblemCode::Symlink,
                       "symbolic links are neither published nor followed; publish a copy made with links "
                       "resolved (cp -rL)");
            } else if (S_ISDIR(st.st_mode)) {
                walk_folder(dir_fd, name, rel);
            } else if (S_ISREG(st.st_mode)) {
                // Skipped before counting, so unfinished downloads neither appear in the files nor
                // count toward kMaxFiles.
                if (is_download_temp_name(name)) continue;  // the launcher's unfinished downloads
                // Counted before check_file, so refused files still count toward kMaxFiles.
                ++file_count;
                check_file(name, rel, static_cast<std::uint64_t>(st.st_size));
            } else {
                refuse(rel, ProblemCode::SpecialFile, "not a regular file, folder or symbolic link");
            }
        }
    }

    void walk_folder(int parent_fd, const std::string& name, const std::string& rel) {
        // O_NOFOLLOW makes the open fail if the name is a symbolic link by the time it is opened.
        Fd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) {
            fail("cannot open folder", rel, errno);
            return;
        }
        // Every file below would exceed the length limit: say so once, for the
        // folder, instead of descending without end.
        if (shown_length(rel) + 2 > kMaxPathUtf16) {
            std::vector<std::string> names;
            if (!list(fd.get(), rel, names)) return;
            if (!names.empty())
                refuse(
                    rel, ProblemCode::TooLong,
                    "every path in this folder is longer than " + std::to_string(kMaxPathUtf16) + " UTF-16 code units");
            return;
        }
        walk(fd.get(), rel + "/");
    }

    // Checks run in order and the first failure is the file's only refusal; only files passing all
    // three are accepted.
    void check_file(const std::string& name, const std::string& rel, std::uint64_t size) {
        if (name.find('\\') != std::string::npos) {
            refuse(rel, ProblemCode::Backslash, "the name contains '\\', which Windows reads as a folder separator");
            return;
        }
        if (const PathRule rule = check_path(rel); rule != PathRule::Ok) {
            refuse(rel, path_rule_code(rule), std::string(rule_text(rule)));
            return;
        }
        if (size > kMaxFileSize) {
            refuse(rel, ProblemCode::TooLarge, "the file is larger than " + size_text(kMaxFileSize));
            return;
        }
        result.files.push_back({rel, size});
    }

    // Windows folders ignore letter case: two files, or a file and a folder,
    // whose paths differ only in case would land on the same place.
    void check_case_collisions() {
        // emplace keeps the first path per key, and files are sorted beforehand, so the
        // byte-smallest of a case group is kept and the others refused.
        std::unordered_map<std::string, std::string> file_keys;
        std::unordered_map<std::string, std::string> folder_keys;
        for (const auto& f : result.files) {
            file_keys.emplace(case_fold_key(f.path), f.path);
            // Registers every ancestor folder of each file, e.g. "Data/a.bin" registers "Data", so
            // a file "data" collides with it.
            for (std::size_t cut = f.path.find('/'); cut != std::string::npos; cut = f.path.find('/', cut + 1)) {
                const std::string folder = f.path.substr(0, cut);
                folder_keys.emplace(case_fold_key(folder), folder);
            }
        }
        std::set<std::string> refused;
        for (const auto& f : result.files) {
            const std::string key = case_fold_key(f.path);
            if (const auto& first = file_keys.at(key); first != f.path) {
                refuse(f.path, ProblemCode::CaseDuplicate,
                       "same path as '" + display_path(first) + "' apart from letter case");
                refused.insert(f.path);
            } else if (const auto it = folder_keys.find(key); it != folder_keys.end()) {
                refuse(f.path, ProblemCode::CaseDuplicate,
                       "same path as the folder '" + display_path(it->second) + "' apart from letter case");
                refused.insert(f.path);
            }
        }
        // Refused files are dropped only after both passes, so each collision is reported against
        // a path that stays accepted.
        std::erase_if(result.files, [&](const ScannedFile& f) { return refused.count(f.path) != 0; });
    }
};

}  // namespace

ScanResult scan_game_dir(int root_fd, const std::string& root_display) {
    Walker w;
    w.root_display = root_display;
    w.walk(root_fd, "");
    // On an I/O error the partial, unsorted result is returned as is.
    if (w.result.error) return std::move(w.result);
    auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
    std::sort(w.result.files.begin(), w.result.files.end(), by_path);
    w.check_case_collisions();
    if (w.file_count > kMaxFiles)
        w.refuse("", ProblemCode::TooManyFiles,
                 "the folder holds " + std::to_string(w.file_count) + " files, more than " + std::to_string(kMaxFiles));
    // stable_sort keeps the order in which refusals for one path were made; the whole-folder
    // refusal has an empty path and sorts first.
    std::stable_sort(w.result.refusals.begin(), w.result.refusals.end(), by_path);
    return std::move(w.result);
}

}  // namespace hm
