// A fixed set of worker threads over a list of items, each worker with one
// reusable buffer, so memory stays at jobs x buffer size however many files.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <span>

namespace hm {

inline constexpr std::size_t kIoBufferSize = 1 << 20;

unsigned default_jobs();

// Calls work(item, buffer) for each item in [0, count), taking items in order.
// Items not yet started are skipped once `stop` becomes true. An exception
// thrown by `work` stops the others and is rethrown here.
void for_each_parallel(std::size_t count, unsigned jobs, std::atomic<bool>& stop,
                       const std::function<void(std::size_t item, std::span<unsigned char> buffer)>& work);

}  // namespace hm
