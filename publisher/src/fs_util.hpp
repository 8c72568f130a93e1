// Small POSIX helpers shared by the scanner, the store and the command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hm {

// Owns one file descriptor; closes it on every way out.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// An I/O failure: what was being done, on which path, and the errno behind it.
struct IoError {
    std::string what;  // e.g. "cannot read"
    std::string path;  // as shown to the operator
    int err = 0;       // errno, 0 when the text says it all

    std::string message() const;
};

std::string errno_text(int err);

// Opens `rel` below the directory `dir_fd` without following a symbolic link in
// any of its steps, and without leaving that directory. Returns -1 with errno set.
int open_beneath(int dir_fd, const std::string& rel, int flags);

// A fresh random name part: 16 lower-case hex digits.
std::string random_hex16();

// The names in the folder open as `dir_fd`, sorted, without "." and "..".
// Returns 0 or an errno value.
int list_folder(int dir_fd, std::vector<std::string>& names);

// Writes all of `data` through ::write, retrying short writes and EINTR.
// Returns 0 or an errno value.
int write_all(int fd, std::string_view data);

}  // namespace hm
