#include "kiv/compute/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "kiv/foundation/dispatch.hpp"

namespace kiv::compute {
namespace {

constexpr int64_t kWorkWorthSharing = 1 << 16;

// Bands a thread of a row job: more than one, so that the threads that run at full speed take over
// the bands of one that another process slows down.
constexpr int32_t kBandsPerThread = 4;

unsigned allowedWidth() {
    static const unsigned kWidth = foundation::allowedProcessorCount();
    return kWidth;
}

foundation::ThreadPool& pool() {
    // Never destroyed: a library that carries this module may be unloaded while the process goes on,
    // and a pool torn down at exit could still be reached by a late kernel on another thread.
    // The caller of a parallel call works too, so the pool holds one thread fewer than the
    // processors the process may use: a process pinned to four of eight cores runs a call on four
    // threads, not nine.
    static foundation::ThreadPool* const kInstance =
        new foundation::ThreadPool(std::max(1u, allowedWidth() - 1), "kiv-compute");
    return *kInstance;
}

// One forEachTask call. The pool's threads hold it by a shared pointer, so that one that starts
// after the call has returned still finds its counters (and nothing left to take).
struct TaskRun {
    TaskRun(int32_t count, const std::function<void(int32_t)>& work) : tasks(count), body(&work) {}

    // Takes tasks until none is left. The body is only reached through a task taken here, which
    // the caller waits for, so it is never used after the call has returned.
    void work() {
        for (;;) {
            const int32_t task = next.fetch_add(1, std::memory_order_relaxed);
            if (task >= tasks) return;
            if (!failed.load(std::memory_order_relaxed)) {
                try {
                    (*body)(task);
                } catch (...) {
                    std::lock_guard lock(mutex);
                    if (!failure) failure = std::current_exception();
                    failed.store(true, std::memory_order_relaxed);
                }
            }
            std::lock_guard lock(mutex);
            if (++finished == tasks) allFinished.notify_all();
        }
    }

    const int32_t tasks;
    const std::function<void(int32_t)>* const body;
    std::atomic<int32_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable allFinished;
    int32_t finished = 0;  // under the mutex
    std::exception_ptr failure;
};

}  // namespace

unsigned parallelWidth() {
    return allowedWidth();
}

void forEachTask(int32_t tasks, const std::function<void(int32_t)>& body) {
    if (tasks <= 0) return;
    const int32_t helpers = std::min<int32_t>(tasks - 1, int32_t(parallelWidth()) - 1);
    if (helpers <= 0) {
        for (int32_t task = 0; task < tasks; ++task) body(task);
        return;
    }
    auto run = std::make_shared<TaskRun>(tasks, body);
    foundation::ThreadPool& threads = pool();
    for (int32_t i = 0; i < helpers; ++i) threads.post([run] { run->work(); });
    run->work();
    std::unique_lock lock(run->mutex);
    run->allFinished.wait(lock, [&] { return run->finished == tasks; });
    if (run->failure) std::rethrow_exception(run->failure);
}

void forEachRowBand(int32_t rows, int64_t workPerRow, const std::function<void(int32_t, int32_t)>& body) {
    if (rows <= 0) return;
    const int64_t work = int64_t(rows) * std::max<int64_t>(workPerRow, 1);
    if (work < kWorkWorthSharing || rows < 2 || parallelWidth() < 2) {
        body(0, rows);
        return;
    }
    const int32_t bands = int32_t(std::min<int64_t>(rows, int64_t(parallelWidth()) * kBandsPerThread));
    forEachTask(bands, [&](int32_t band) {
        body(int32_t(int64_t(rows) * band / bands), int32_t(int64_t(rows) * (band + 1) / bands));
    });
}

}  // namespace kiv::compute
