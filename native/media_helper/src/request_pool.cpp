#include "kiv/media_helper/request_pool.hpp"

#include <algorithm>

namespace kiv::media_helper {

namespace {

std::size_t coreCount() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

RequestPool::RequestPool(std::size_t limit) : limit_(limit == 0 ? coreCount() : limit) {}

RequestPool::~RequestPool() {
    waitUntilIdle();
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    limitedReady_.notify_all();
    atOnceReady_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void RequestPool::run(std::string key, std::function<void()> work) {
    std::lock_guard guard(mutex_);
    waiting_.push_back({std::move(key), std::move(work)});
    try {
        addThreadIfNeeded(true);
    } catch (...) {
        // Work for which no thread could be started (for want of memory) is not taken: the pool
        // stays as it was, and the caller fails it.
        waiting_.pop_back();
        throw;
    }
    ++unfinished_;
    limitedReady_.notify_one();
}

void RequestPool::runAtOnce(std::function<void()> work) {
    std::lock_guard guard(mutex_);
    atOnce_.push_back(std::move(work));
    try {
        addThreadIfNeeded(false);
    } catch (...) {
        atOnce_.pop_back();
        throw;
    }
    ++unfinished_;
    atOnceReady_.notify_one();
}

bool RequestPool::startNow(const std::string& key) {
    std::lock_guard guard(mutex_);
    bool found = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->key != key) {
            ++it;
            continue;
        }
        atOnce_.push_back(std::move(it->work));
        try {
            addThreadIfNeeded(false);
        } catch (...) {
            // No thread for it now: it keeps its place in line.
            it->work = std::move(atOnce_.back());
            atOnce_.pop_back();
            throw;
        }
        it = waiting_.erase(it);
        atOnceReady_.notify_one();
        found = true;
    }
    return found;
}

void RequestPool::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    allDone_.wait(lock, [this] { return unfinished_ == 0; });
}

void RequestPool::addThreadIfNeeded(bool limited) {
    // A thread that has just been started counts as idle only once it waits, so until then every
    // new work may start another; the limited kind never grows beyond the limit.
    if (limited) {
        if (waiting_.size() > idleLimited_ && limitedThreads_ < limit_) {
            threads_.emplace_back("kiv-request", [this] { serve(true); });
            ++limitedThreads_;
        }
    } else if (atOnce_.size() > idleAtOnce_) {
        threads_.emplace_back("kiv-request-now", [this] { serve(false); });
    }
}

void RequestPool::serve(bool limited) {
    std::unique_lock lock(mutex_);
    std::size_t& idle = limited ? idleLimited_ : idleAtOnce_;
    std::condition_variable& ready = limited ? limitedReady_ : atOnceReady_;
    for (;;) {
        ++idle;
        ready.wait(lock, [&] { return stopping_ || (limited ? !waiting_.empty() : !atOnce_.empty()); });
        --idle;
        std::function<void()> work;
        if (limited) {
            if (waiting_.empty()) return;
            work = std::move(waiting_.front().work);
            waiting_.pop_front();
        } else {
            if (atOnce_.empty()) return;
            work = std::move(atOnce_.front());
            atOnce_.pop_front();
        }
        lock.unlock();
        work();
        // The request's captures go before it counts as finished.
        work = nullptr;
        lock.lock();
        if (--unfinished_ == 0) allDone_.notify_all();
    }
}

}  // namespace kiv::media_helper
