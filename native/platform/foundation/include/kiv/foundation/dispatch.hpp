#pragma once
// Serial queues, a small thread pool, and one-shot completions.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kiv::foundation {

// One thread, first in first out. Destruction runs what was queued, then joins.
class SerialQueue {
public:
    explicit SerialQueue(std::string name);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work);
    // Runs the work on the queue and waits for it; runs it directly when already on the queue.
    void sync(const std::function<void()>& work);
    bool isCurrent() const;
    const std::string& name() const { return name_; }

private:
    void run();
    std::string name_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::thread thread_;
};

// Destruction runs what was queued, then joins.
class ThreadPool {
public:
    // Zero threads means one per core.
    explicit ThreadPool(unsigned threads = 0, std::string name = "kiv-pool");
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(threads_.size()); }
    void post(std::function<void()> work);
    template <class F>
    auto submit(F f) -> std::future<decltype(f())> {
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto future = task->get_future();
        post([task] { (*task)(); });
        return future;
    }

private:
    void run();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// A one-shot result: the first resolve wins; any number of threads can wait for it.
template <class T>
class Completion {
public:
    // True when this call settled it.
    bool resolve(T value) {
        std::lock_guard lock(mutex_);
        if (value_) return false;
        value_.emplace(std::move(value));
        cv_.notify_all();
        return true;
    }
    bool isResolved() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }
    T wait() const {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return value_.has_value(); });
        return *value_;
    }
    std::optional<T> waitFor(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return value_.has_value(); })) return std::nullopt;
        return value_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::optional<T> value_;
};

}  // namespace kiv::foundation
