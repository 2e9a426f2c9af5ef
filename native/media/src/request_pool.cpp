#include "kiv/mediahelper/request_pool.hpp"

namespace kiv::mediahelper {

RequestPool::~RequestPool() {
    waitUntilIdle();
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    workReady_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void RequestPool::run(std::function<void()> work) {
    std::lock_guard guard(mutex_);
    queued_.push_back(std::move(work));
    ++unfinished_;
    // A thread that has just been started counts as idle only once it waits, so until then every
    // queued request gets a thread of its own and none waits behind another.
    if (queued_.size() > idleThreads_) {
        threads_.emplace_back([this] { serve(); });
    } else {
        workReady_.notify_one();
    }
}

void RequestPool::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    allDone_.wait(lock, [this] { return unfinished_ == 0; });
}

void RequestPool::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idleThreads_;
        workReady_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        --idleThreads_;
        if (queued_.empty()) return;
        std::function<void()> work = std::move(queued_.front());
        queued_.pop_front();
        lock.unlock();
        work();
        // The request's captures go before it counts as finished.
        work = nullptr;
        lock.lock();
        if (--unfinished_ == 0) allDone_.notify_all();
    }
}

}  // namespace kiv::mediahelper
