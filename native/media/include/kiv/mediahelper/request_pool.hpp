#pragma once
// The threads that run requests: every request starts at once on a thread of its own, so a long
// request (many thumbnails, the picker waiting for the user) never delays another. A thread that has
// finished its request waits for the next one instead of ending, so the number of threads follows
// the most requests that ever ran at the same time.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv::mediahelper {

class RequestPool {
  public:
    RequestPool() = default;
    // Waits for every request, then ends the threads.
    ~RequestPool();
    RequestPool(const RequestPool&) = delete;
    RequestPool& operator=(const RequestPool&) = delete;

    // Starts the work on an idle thread, or on a new one when none is idle. The work must not throw.
    void run(std::function<void()> work);
    // Returns once every request handed to run() has finished.
    void waitUntilIdle();

  private:
    void serve();

    std::mutex mutex_;
    std::condition_variable workReady_;
    std::condition_variable allDone_;
    std::deque<std::function<void()>> queued_;
    std::size_t idleThreads_ = 0;
    std::size_t unfinished_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kiv::mediahelper
