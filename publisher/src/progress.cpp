/*
 * A background thread redraws one terminal line every 200 ms while workers call advance. phase
 * resets name and totals under the mutex; advance only bumps atomic counters, so hot loops take no
 * lock; finish stops the thread and erases the line. Disabled, no thread starts and every call
 * returns at once.
 */
#include "progress.hpp"

#include <chrono>
#include <cstdio>
#include <unistd.h>

#include "fs_util.hpp"
#include "text.hpp"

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
        // A second call, such as the destructor after an explicit finish, returns here instead of
        // joining the thread twice.
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> guard(lock_);
    // Carriage return plus erase-to-end-of-line, written only if a line was ever drawn.
    if (drawn_) write_all(fd_, "\r\033[K");
}

void Progress::run() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
        wake_.wait_for(guard, std::chrono::milliseconds(200));
        // Nothing is drawn before the first phase names one; draw runs with the lock held, so name
        // and totals agree.
        if (!stopping_ && !name_.empty()) draw();
    }
}

std::string progress_line(const std::string& phase, std::uint64_t items_done, std::uint64_t items_total,
                          std::uint64_t bytes_done, std::uint64_t bytes_total) {
    std::string line = phase + ": " + std::to_string(items_done) + "/" + counted(items_total, "file", "files");
    // A phase that reads no data (comparing) has only its files to count.
    if (bytes_total > 0) line += ", " + amount_of_text(bytes_done, bytes_total);
    return line;
}

void Progress::draw() {
    write_all(fd_,
              "\r\033[K" + progress_line(name_, items_done_.load(), items_total_, bytes_done_.load(), bytes_total_));
    drawn_ = true;
}

}  // namespace hm
