// A one-line progress display for a terminal; silent when disabled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace hm {

// The line drawn for a phase: "hashing: 120/4126 files, 0.45/1.59 GB".
std::string progress_line(const std::string& phase, std::uint64_t items_done, std::uint64_t items_total,
                          std::uint64_t bytes_done, std::uint64_t bytes_total);

class Progress {
public:
    // `fd` receives the line; nothing is printed when `enabled` is false.
    Progress(int fd, bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Starts a phase ("hashing", "storing", ...) with its totals.
    void phase(const std::string& name, std::uint64_t items, std::uint64_t bytes);
    void advance(std::uint64_t items, std::uint64_t bytes);
    // Clears the line; called before any other output.
    void finish();

private:
    void run();
    void draw();

    int fd_;
    bool enabled_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::string name_;
    std::uint64_t items_total_ = 0, bytes_total_ = 0;
    std::atomic<std::uint64_t> items_done_{0}, bytes_done_{0};
    bool drawn_ = false;
    std::thread thread_;
};

}  // namespace hm
