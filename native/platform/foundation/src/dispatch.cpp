/*
 * Runs work on threads of its own and reports what threads and the process are using. SerialQueue
 * runs jobs in order on one thread, and ThreadPool shares one queue among several; both guard the
 * queue and the stop flag with a mutex and run jobs with it released. Their destructors set the
 * flag, let the queued jobs run, then join. Worker runs a single function and keeps its exception
 * for join() to rethrow or release() to log. The free functions ask the system about CPU time,
 * processors and address space.
 */
#include "kiv/foundation/dispatch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "kiv/foundation/log.hpp"

namespace kiv::foundation {

// Linux keeps 15 characters of a thread's name; the rest is cut so the call cannot fail.
void nameThisThread(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

namespace {

// Reads a small file of /proc into `buffer` as text; the length read, 0 where it cannot be read.
size_t readProcText(int folder, const char* name, char* buffer, size_t size) {
    const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t got = ::read(fd, buffer, size - 1);
    ::close(fd);
    if (got <= 0) return 0;
    buffer[got] = '\0';
    return size_t(got);
}

}  // namespace

// Adds up the CPU time of this process's threads whose whole name is in the list. The kernel keeps
// 15 characters of a name, so a longer entry in the list matches nothing.
ThreadsWork workOfThreadsNamed(std::initializer_list<std::string_view> names) {
    ThreadsWork work;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return work;
    // At least 1, as it divides below and sysconf returns -1 on failure.
    static const long ticksPerSecond = std::max(1L, ::sysconf(_SC_CLK_TCK));
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const int task = ::openat(::dirfd(tasks), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A thread may end between the listing and this open; it is then left out.
        if (task < 0) continue;
        char comm[32];
        size_t length = readProcText(task, "comm", comm, sizeof comm);
        if (length > 0 && comm[length - 1] == '\n') --length;
        const std::string_view name(comm, length);
        char stat[1024];
        if (length > 0 && std::find(names.begin(), names.end(), name) != names.end() &&
            readProcText(task, "stat", stat, sizeof stat) > 0) {
            // After the name in parentheses: the state, ten more fields, then user and system time.
            if (const char* end = std::strrchr(stat, ')')) {
                // The search above runs from the end because a thread's name may itself contain
                // ')'.
                char state = 0;
                unsigned long user = 0, system = 0;
                if (std::sscanf(end + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &state, &user,
                                &system) == 3) {
                    // At 100 ticks a second a tick is 10,000,000 ns, so 5 user and 3 system ticks
                    // add 80 ms.
                    work.cpuNanoseconds += int64_t((user + system) * (1000000000L / ticksPerSecond));
                    if (state == 'D') work.waitingForDisk = true;
                }
            }
        }
        ::close(task);
    }
    ::closedir(tasks);
    return work;
}

unsigned allowedProcessorCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return unsigned(count);
    }
    // A mask wider than cpu_set_t (over 1024 processors) or no answer: the machine's count.
    return std::max(1u, std::thread::hardware_concurrency());
}

// Maps the range without reserving memory for it and unmaps it at once: yes means the addresses
// were free at that moment, not that the memory is there.
bool hasAddressSpaceFor(std::size_t bytes) {
    // mmap refuses a length of zero.
    if (bytes == 0) return true;
    void* room =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return false;
    ::munmap(room, bytes);
    return true;
}

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
    thread_ = std::thread([this] { run(); });
}

// Waits for the jobs still queued, and must not run on the queue's own thread, which cannot join
// itself.
SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
    enqueue({std::move(work)});
}

void SerialQueue::enqueue(Job job) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(job));
    }
    cv_.notify_one();
}

size_t SerialQueue::dropPending() {
    std::deque<Job> dropped;  // released after the lock is let go: their captures may take it
    {
        std::lock_guard lock(mutex_);
        std::deque<Job> kept;
        // Jobs a sync() waits for stay, in their order: dropping one would leave its caller
        // waiting forever.
        for (Job& job : work_) (job.waitedFor ? kept : dropped).push_back(std::move(job));
        work_.swap(kept);
    }
    return dropped.size();
}

// Runs the work on the queue's thread and returns once it is done, rethrowing its exception to the
// caller. The job refers to locals of this call, which is sound only because the call outlasts it.
void SerialQueue::sync(const std::function<void()>& work) {
    // Queuing behind ourselves would wait forever.
    if (isCurrent()) {
        work();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    std::exception_ptr failure;
    auto waited = [&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Held through the notify, so the waiting caller cannot return and destroy the condition
        // variable while it is in use.
        std::lock_guard lock(doneMutex);
        done = true;
        doneCv.notify_one();
    };
    enqueue({waited, true});
    std::unique_lock lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
    if (failure) std::rethrow_exception(failure);
}

bool SerialQueue::isCurrent() const {
    return std::this_thread::get_id() == thread_.get_id();
}

void SerialQueue::run() {
    nameThisThread(name_);
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !work_.empty(); });
            if (work_.empty()) return;  // stopping, and everything queued has run
            work = std::move(work_.front().work);
            work_.pop_front();
        }
        // Runs unlocked, so a job may queue more work. An exception leaving a job here ends the
        // process; sync() catches its own.
        work();
    }
}

// Zero threads means one for each processor the process may run on.
ThreadPool::ThreadPool(unsigned threads, std::string name) {
    if (threads == 0) threads = allowedProcessorCount();
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this, name] {
            nameThisThread(name);
            run();
        });
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void ThreadPool::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    cv_.notify_one();
}

// Jobs are taken in the order posted, but with several threads they may overlap and finish in
// another order.
void ThreadPool::run() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !work_.empty(); });
            if (work_.empty()) return;
            work = std::move(work_.front());
            work_.pop_front();
        }
        work();
    }
}

Worker::Worker(std::string name, std::function<void()> work)
    : name_(std::move(name)), failure_(std::make_shared<std::exception_ptr>()) {
    // The thread shares the failure slot and copies the name instead of pointing at this Worker,
    // so the Worker can be moved or released while it runs.
    thread_ = std::thread([name = name_, failure = failure_, work = std::move(work)] {
        nameThisThread(name);
        try {
            work();
        } catch (...) {
            *failure = std::current_exception();
        }
    });
}

Worker::~Worker() {
    release();
}

Worker& Worker::operator=(Worker&& other) noexcept {
    if (this != &other) {
        // The old thread must be settled first: assigning over a joinable std::thread ends the
        // process.
        release();
        name_ = std::move(other.name_);
        failure_ = std::move(other.failure_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void Worker::join() {
    if (!thread_.joinable()) return;
    thread_.join();
    // Cleared as it is thrown, so a failure is reported once.
    if (failure_ && *failure_) std::rethrow_exception(std::exchange(*failure_, nullptr));
}

// Settles the thread without throwing, for the destructor and move assignment. A failure nobody
// joined for goes to the log; on the worker's own thread it detaches, as joining itself would
// fail.
void Worker::release() noexcept {
    if (!thread_.joinable()) return;
    if (isCurrent()) {
        // The thread's lambda holds the name and the failure by value; it ends by itself.
        thread_.detach();
        return;
    }
    thread_.join();
    if (!failure_ || !*failure_) return;
    std::string what = "an unknown error";
    try {
        std::rethrow_exception(std::exchange(*failure_, nullptr));
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
    }
    static const CategoryLog log("works.kiv.foundation", "threads");
    log.error("The thread " + name_ + " ended with " + what + ".");
}

}  // namespace kiv::foundation
