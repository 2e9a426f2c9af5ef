#include "kiv/media_helper/request_pool.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace kiv::media_helper {

namespace {

std::size_t coreCount() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

foundation::Worker startWorker(std::string name, std::function<void()> work) {
    return foundation::Worker(std::move(name), std::move(work));
}

}  // namespace

RequestPool::RequestPool(std::size_t limit, ThreadStarter startThread, std::size_t weightLimit)
    : limit_(limit == 0 ? coreCount() : limit),
      weightLimit_(weightLimit),
      startThread_(startThread ? std::move(startThread) : ThreadStarter(startWorker)) {}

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

bool RequestPool::run(std::string key, std::function<void()> work, std::size_t weight) {
    std::lock_guard guard(mutex_);
    try {
        waiting_.push_back({std::move(key), std::move(work), weight});
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A thread that has just been started counts as idle only once it waits, so until then every
    // new work may start another; the limited kind never grows beyond the limit. A work that gets
    // no new thread waits for those there are, if there are any.
    const bool wantsThread = waiting_.size() > idleLimited_ && limitedThreads_ < limit_;
    if (wantsThread && !addThread(true) && limitedThreads_ == 0) {
        waiting_.pop_back();
        return false;
    }
    ++unfinished_;
    limitedReady_.notify_one();
    return true;
}

bool RequestPool::runAtOnce(std::function<void()> work) {
    std::lock_guard guard(mutex_);
    try {
        atOnce_.push_back(std::move(work));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (atOnce_.size() > idleAtOnce_ && !addThread(false)) {
        atOnce_.pop_back();
        return false;
    }
    ++unfinished_;
    atOnceReady_.notify_one();
    return true;
}

bool RequestPool::startNow(const std::string& key) noexcept {
    std::lock_guard guard(mutex_);
    bool started = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        // A work without a thread free for it keeps its place.
        if (it->key != key || (atOnce_.size() >= idleAtOnce_ && !addThread(false))) {
            ++it;
            continue;
        }
        try {
            atOnce_.push_back(std::move(it->work));
        } catch (const std::bad_alloc&) {
            ++it;  // the deque could not grow: the work was not moved
            continue;
        }
        it = waiting_.erase(it);
        atOnceReady_.notify_one();
        started = true;
    }
    // The work that waits first may be another now, and lighter.
    if (started) limitedReady_.notify_all();
    return started;
}

void RequestPool::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    allDone_.wait(lock, [this] { return unfinished_ == 0; });
}

bool RequestPool::addThread(bool limited) noexcept {
    try {
        // Room first: a thread once started must be kept, or its Worker would wait for it to end.
        threads_.reserve(threads_.size() + 1);
        threads_.push_back(
            startThread_(limited ? "kiv-request" : "kiv-request-now", [this, limited] { serve(limited); }));
    } catch (...) {
        // std::system_error when the system has no room for another thread, std::bad_alloc, or
        // whatever else the starter throws: no thread.
        return false;
    }
    if (limited) ++limitedThreads_;
    return true;
}

void RequestPool::serve(bool limited) {
    std::unique_lock lock(mutex_);
    std::size_t& idle = limited ? idleLimited_ : idleAtOnce_;
    std::condition_variable& ready = limited ? limitedReady_ : atOnceReady_;
    for (;;) {
        ++idle;
        ready.wait(lock, [&] { return stopping_ || (limited ? mayStartWaiting() : !atOnce_.empty()); });
        --idle;
        std::function<void()> work;
        std::size_t weight = 0;
        if (limited) {
            if (waiting_.empty()) return;
            work = std::move(waiting_.front().work);
            weight = waiting_.front().weight;
            runningWeight_ += weight;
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
        if (limited) {
            runningWeight_ -= weight;
            limitedReady_.notify_all();
        }
        if (--unfinished_ == 0) allDone_.notify_all();
    }
}

bool RequestPool::mayStartWaiting() const {
    return !waiting_.empty() &&
           (runningWeight_ == 0 || runningWeight_ + waiting_.front().weight <= weightLimit_);
}

}  // namespace kiv::media_helper
