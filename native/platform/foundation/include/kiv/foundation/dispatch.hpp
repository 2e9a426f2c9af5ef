#pragma once
// Serial queues, a small thread pool, named worker threads, stop signals for paced loops, bounded
// hand-over queues, and one-shot completions.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kiv::foundation {

// The processors this process may run on (its affinity, as taskset or a container's cpuset leave
// it), at least 1. Thread pools are sized by it rather than by the machine's count, which would put
// several threads on each allowed processor.
unsigned allowedProcessorCount();

// Whether `bytes` more of the address space can be had now (under a limit of the process's address
// space, or where the system promises no more memory than it has): asked for and given back at once,
// without touching a page. A library that fails inside itself when an allocation fails is entered
// only where the room it was measured to take is there.
bool hasAddressSpaceFor(std::size_t bytes);

// Names the calling thread (as tools such as top show it), cut to the 15 characters Linux keeps.
void nameThisThread(const std::string& name);

// What the process's threads of some names are doing: the processor time they have used so far, and
// whether one of them waits for a disk (a read or write in uninterruptible sleep, as on a slow or
// network disk). Threads take their creator's name, so a library's threads carry the name of the
// thread that started them.
struct ThreadsWork {
    int64_t cpuNanoseconds = 0;
    bool waitingForDisk = false;
};
ThreadsWork workOfThreadsNamed(std::initializer_list<std::string_view> names);

// One thread, first in first out. Destruction runs what was queued, then joins; an owner that has
// no more use for what is queued drops it first.
class SerialQueue {
  public:
    explicit SerialQueue(std::string name);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work);
    // Runs the work on the queue and waits for it; runs it directly when already on the queue.
    void sync(const std::function<void()>& work);
    // Drops the work queued with async() that has not started; the work under way goes on, and
    // work that a sync() call waits for stays queued. Returns how many were dropped; they are
    // released on the calling thread.
    size_t dropPending();
    bool isCurrent() const;
    const std::string& name() const { return name_; }

  private:
    struct Job {
        std::function<void()> work;
        bool waitedFor = false;  // by a sync() call
    };

    void enqueue(Job job);
    void run();
    std::string name_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> work_;
    bool stopping_ = false;
    std::thread thread_;
};

// Destruction runs what was queued, then joins.
class ThreadPool {
  public:
    // Zero threads means one per allowed processor.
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

// A thread of its own under a name (as tools such as top show it), joined when the Worker is
// destroyed or given new work. An exception that escapes the work is kept and thrown again by
// join(), so that it reaches whoever waits for the thread instead of ending the process; one that
// nobody joined for is logged when the Worker goes. A Worker destroyed on its own
// thread (the work held the last owner) lets that thread finish by itself.
class Worker {
  public:
    Worker() = default;
    // Throws std::system_error when no thread can be started.
    Worker(std::string name, std::function<void()> work);
    ~Worker();
    Worker(Worker&& other) noexcept = default;
    Worker& operator=(Worker&& other) noexcept;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    bool joinable() const { return thread_.joinable(); }
    bool isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }
    // Waits for the work to end; throws what escaped it. Nothing to do when not joinable.
    void join();

  private:
    void release() noexcept;
    std::string name_;
    std::shared_ptr<std::exception_ptr> failure_;
    std::thread thread_;
};

// A request to stop that a paced loop waits on instead of sleeping, so that stopping it takes
// effect at once rather than at the end of the current pause.
class StopSignal {
  public:
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        cv_.notify_all();
    }
    bool stopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    // Waits until `deadline` passes or stop() is called; true when stopped.
    template <class Clock, class Duration>
    bool waitUntil(const std::chrono::time_point<Clock, Duration>& deadline) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, deadline, [&] { return stopped_; });
    }
    template <class Rep, class Period>
    bool waitFor(const std::chrono::duration<Rep, Period>& timeout) const {
        return waitUntil(std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool stopped_ = false;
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

// A first-in first-out hand-over between two threads that holds at most `capacity` items: the
// producer waits while it is full, the consumer while it is empty. The producer ends it with
// finish(), after which the consumer still takes what is queued; either side gives it up with
// abandon(), after which pushes fail and pops find nothing, so that neither side waits for ever on
// a partner that has stopped.
template <class T>
class BoundedQueue {
  public:
    explicit BoundedQueue(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // False when the queue was finished or abandoned; the item is then dropped.
    bool push(T item) {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }
    // Nothing once the queue is finished and empty, or abandoned.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return item;
    }
    void finish() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }
    void abandon() {
        std::deque<T> dropped;  // released after the lock is let go
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(items_);
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

  private:
    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace kiv::foundation
