// The Win32 side of the bootstrap: handle owners, the temporary directory,
// files, and starting the script host with its output collected.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "result.hpp"
#include "runtext.hpp"

namespace hm {

// The failure's text, with the system's message for its code.
std::string text(const Failure& failure);

// The system's text for an error code, in US English where it has one.
std::string system_message(std::uint32_t code);

// Owns one kernel handle; both null and INVALID_HANDLE_VALUE mean none.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset() {
        if (handle_ != nullptr) CloseHandle(std::exchange(handle_, nullptr));
    }
    // Closes now and tells whether the close succeeded (it can fail for a file
    // whose last writes are flushed on close).
    bool close() { return CloseHandle(std::exchange(handle_, nullptr)) != FALSE; }

private:
    HANDLE handle_ = nullptr;
};

// Conversions at the API edge (wchar_t is UTF-16 on Windows).
std::wstring win(WView text);
WString from_win(const wchar_t* text, std::size_t length);

// The current user's temporary directory: GetTempPath2W where the system has
// it, else GetTempPathW; when those fail (a path over MAX_PATH), the first of
// TMP, TEMP and USERPROFILE that is set, made absolute.
Result<WString> temp_dir();

// The Windows directory from "SystemRoot"; when that is unset or empty, the
// one the system reports, never a path relative to the current directory.
WString windows_dir();

// Creates "hollowmere-launcher-<random>" inside `parent`.
Result<WString> make_private_dir(WView parent);

// Writes `bytes` to `path`, created or truncated, as an ordinary writable
// file. The failing step is "open", "write" or "close".
Result<void> write_new_file(WView path, std::span<const unsigned char> bytes);

// Removes `dir` and everything in it, ignoring failures. Links inside are
// removed, never followed.
void remove_tree(WView dir);

// Removes a directory tree when it goes out of scope.
class TreeRemover {
public:
    explicit TreeRemover(WString dir) : dir_(std::move(dir)) {}
    TreeRemover(const TreeRemover&) = delete;
    TreeRemover& operator=(const TreeRemover&) = delete;
    ~TreeRemover() { remove_tree(dir_); }

private:
    WString dir_;
};

// A path in the form another program can open: as it is below MAX_PATH, else
// its short (8.3) form when the volume has one that fits, else its "\\?\" form.
WString path_for_child(WView path);

// What became of a child process that run_child started.
struct ChildRun {
    std::optional<Failure> wait;  // its exit code could not be had
    std::uint32_t exit_code = 0;
    OutputTail output;            // the end of standard output and error, in arrival order
    std::optional<Failure> read;  // the pipe failed before its end
};

// Starts `program` with `command_line`, a hidden window and no console window;
// standard input is NUL, standard output and error are one pipe. The child
// inherits those handles and no other, and `environment` (a block as
// environment_block makes it). Returns once every holder of the pipe's write
// end has closed it and the child has exited; the failure is that of the start.
Result<ChildRun> run_child(WView program, WView command_line, const std::u16string& environment);

// Starts `program` with `environment` and no handles of this process, and
// leaves it running.
Result<void> start_detached(WView program, const std::u16string& environment);

// The value of an environment variable of this process; nullopt when unset
// or empty.
std::optional<WString> environment_variable(WView name);

// This process's environment, "NAME=value" each.
std::vector<WString> environment_entries();

// The full path of this process's exe as it was started (the system keeps
// reporting that name after a rename).
Result<WString> module_path();

// The names of the files (not folders) in `dir`.
Result<std::vector<WString>> file_names(WView dir);

// Whether `path` names a file or folder.
bool path_exists(WView path);

// SHA-256 of a file's bytes, lower-case hex; a file over `size_limit` bytes
// fails as "too large" (code ERROR_FILE_TOO_LARGE).
Result<std::string> file_sha256(WView path, std::uint64_t size_limit);

// The one-step file operations of the self-update; each fails with the
// operation, the path and the system's code.
Result<void> copy_file(WView from, WView to);                // overwrites `to`
Result<void> move_file(WView from, WView to, bool replace);  // a rename, written through
Result<void> delete_file(WView path);

// Waits at most `ms` for the process `pid` to end; returns at once when it
// has already gone.
void wait_for_process(std::uint32_t pid, std::uint32_t ms);

}  // namespace hm
