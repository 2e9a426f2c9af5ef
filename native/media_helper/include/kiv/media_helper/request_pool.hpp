#pragma once
// The threads that run requests. Requests that do real work (reading and decoding files) run at most
// a fixed number at once, about the number of cores; the rest wait in arrival order, holding no
// more than their line. Requests that only wait (the picker waiting for the user) start at once on a
// thread of their own, so they never hold a place another request needs. A thread that has finished
// its request waits for the next one instead of ending.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/foundation/dispatch.hpp"

namespace kiv::media_helper {

class RequestPool {
  public:
    // `limit` of 0 takes the number of cores (at least two).
    explicit RequestPool(std::size_t limit = 0);
    // Waits for every request, then ends the threads.
    ~RequestPool();
    RequestPool(const RequestPool&) = delete;
    RequestPool& operator=(const RequestPool&) = delete;

    std::size_t limit() const { return limit_; }

    // Runs the work once fewer than `limit` such works run; until then it waits behind those handed
    // over before it. `key` names it for startNow. The work must not throw. Throws, with the work
    // not taken, when it needs a thread that cannot be started (std::bad_alloc, std::system_error).
    void run(std::string key, std::function<void()> work);
    // Runs the work at once, outside the limit. The work must not throw. Throws as run() does.
    void runAtOnce(std::function<void()> work);
    // Starts every waiting work named `key` at once, outside the limit (a request cancelled while
    // it waits answers at once); false when none was waiting. Throws as run() does, with the work
    // that found no thread left waiting.
    bool startNow(const std::string& key);
    // Returns once every work handed over has finished.
    void waitUntilIdle();

  private:
    struct Waiting {
        std::string key;
        std::function<void()> work;
    };

    // A thread serving either the limited queue or the works that run at once.
    void serve(bool limited);
    // Starts a thread of the kind when the waiting works outnumber the idle threads (and, for the
    // limited kind, the limit allows it). Called under the lock.
    void addThreadIfNeeded(bool limited);

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable limitedReady_;
    std::condition_variable atOnceReady_;
    std::condition_variable allDone_;
    std::deque<Waiting> waiting_;
    std::deque<std::function<void()>> atOnce_;
    std::size_t limitedThreads_ = 0;
    std::size_t idleLimited_ = 0;
    std::size_t idleAtOnce_ = 0;
    std::size_t unfinished_ = 0;
    bool stopping_ = false;
    std::vector<foundation::Worker> threads_;
};

}  // namespace kiv::media_helper
