#include "progress.hpp"

#include <chrono>
#include <cstdio>
#include <unistd.h>

#include "fs_util.hpp"

namespace hm {

Progress::Progress(int fd, bool enabled) : fd_(fd), enabled_(enabled) {
    if (enabled_) thread_ = std::thread([this] { run(); });
}

Progress::~Progress() { finish(); }

void Progress::phase(const std::string& name, std::uint64_t items, std::uint64_t bytes) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> guard(lock_);
    name_ = name;
    items_total_ = items;
    bytes_total_ = bytes;
    items_done_ = 0;
    bytes_done_ = 0;
}

void Progress::advance(std::uint64_t items, std::uint64_t bytes) {
    if (!enabled_) return;
    items_done_ += items;
    bytes_done_ += bytes;
}

void Progress::finish() {
    if (!enabled_) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> guard(lock_);
    if (drawn_) write_all(fd_, "\r\033[K");
}

void Progress::run() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
        wake_.wait_for(guard, std::chrono::milliseconds(200));
        if (!stopping_ && !name_.empty()) draw();
    }
}

void Progress::draw() {
    const double mib = 1024.0 * 1024.0;
    char line[160];
    std::snprintf(line, sizeof line, "\r\033[K%s: %llu/%llu files, %.0f/%.0f MiB", name_.c_str(),
                  static_cast<unsigned long long>(items_done_.load()), static_cast<unsigned long long>(items_total_),
                  static_cast<double>(bytes_done_.load()) / mib, static_cast<double>(bytes_total_) / mib);
    write_all(fd_, line);
    drawn_ = true;
}

}  // namespace hm
