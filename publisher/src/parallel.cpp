/*
 * Spreads items over the calling thread plus up to jobs - 1 extra threads; each worker owns one
 * kIoBufferSize buffer and claims indices from a shared atomic counter until they run out or stop
 * is set. The first exception caught sets stop and is rethrown once all threads are joined.
 */
#include "parallel.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace hm {

unsigned default_jobs() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, 16u);
}

void for_each_parallel(std::size_t count, unsigned jobs, std::atomic<bool>& stop,
                       const std::function<void(std::size_t, std::span<unsigned char>)>& work) {
    if (count == 0) return;
    // Never more workers than items: count 3 with jobs 8 gives 3 workers.
    jobs = static_cast<unsigned>(std::clamp<std::size_t>(jobs, 1, count));
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;

    auto worker = [&] {
        try {
            std::unique_ptr<unsigned char[]> buffer(new unsigned char[kIoBufferSize]);
            const std::span<unsigned char> view(buffer.get(), kIoBufferSize);
            for (;;) {
                if (stop.load(std::memory_order_relaxed)) return;
                const std::size_t item = next.fetch_add(1, std::memory_order_relaxed);
                if (item >= count) return;
                work(item, view);
            }
        } catch (...) {
            stop = true;
            std::lock_guard<std::mutex> guard(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(jobs - 1);
    for (unsigned i = 1; i < jobs; ++i) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // fewer threads still finish the work
        }
    }
    // The caller is itself a worker, so jobs 4 starts three threads, and the work still gets done
    // if none could be started.
    worker();
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace hm
