#pragma once
// The threads that run requests. Requests that do real work (reading and decoding files) run at most
// a fixed number at once, about the number of cores, and only so many as their lines together stay
// within a weight (a request line of the longest kind runs on its own); the rest wait in arrival
// order, holding no more than their line. Requests that only wait (the picker waiting for the user)
// start at once on a thread of their own, so they never hold a place another request needs. A
// thread that has finished its request waits for the next one instead of ending. When the system
// has no room for another thread, a work no thread can take is refused, never left waiting for a
// thread that will not come.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/line_reader.hpp"

namespace kiv::media_helper {

// Starts a thread running the work, or throws what thread creation throws: std::system_error
// ("Resource temporarily unavailable") or std::bad_alloc. Tests put in one that fails.
using ThreadStarter = std::function<foundation::Worker(std::string name, std::function<void()> work)>;

class RequestPool {
  public:
    // What the works that run at once within the limit weigh together at most (one alone weighs
    // what it may): a request line of the longest kind, which its request reads and copies a few
    // times over while it runs.
    static constexpr std::size_t kWeightLimit = foundation::LineReader::kRequestLineLimit;

    // `limit` of 0 takes the number of cores (at least two); no starter starts foundation::Workers.
    explicit RequestPool(std::size_t limit = 0, ThreadStarter startThread = {},
                         std::size_t weightLimit = kWeightLimit);
    // Waits for every request, then ends the threads.
    ~RequestPool();
    RequestPool(const RequestPool&) = delete;
    RequestPool& operator=(const RequestPool&) = delete;

    std::size_t limit() const { return limit_; }

    // Runs the work once fewer than `limit` such works run and its `weight` (its line's length)
    // fits beside theirs; until then it waits behind those handed over before it. `key` names it
    // for startNow. The work must not throw. False, and the work is dropped unrun, when no thread
    // serves such works and none can be started.
    bool run(std::string key, std::function<void()> work, std::size_t weight = 0);
    // Runs the work at once, outside the limit. The work must not throw. False, and the work is
    // dropped unrun, when no thread is free for it and none can be started.
    bool runAtOnce(std::function<void()> work);
    // Starts every waiting work named `key` at once, outside the limit (a request cancelled while
    // it waits answers at once); false when none was started. A work for which no thread can be
    // started keeps its place and runs in its turn.
    bool startNow(const std::string& key) noexcept;
    // Returns once every work handed over has finished.
    void waitUntilIdle();

  private:
    struct Waiting {
        std::string key;
        std::function<void()> work;
        std::size_t weight = 0;
    };

    // A thread serving either the limited queue or the works that run at once.
    void serve(bool limited);
    // Starts a thread of the kind; false when none can be started. Called under the lock.
    bool addThread(bool limited) noexcept;
    // Whether the first waiting work fits beside those running. Called under the lock.
    bool mayStartWaiting() const;

    const std::size_t limit_;
    const std::size_t weightLimit_;
    const ThreadStarter startThread_;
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
    std::size_t runningWeight_ = 0;  // of the limited works running
    bool stopping_ = false;
    std::vector<foundation::Worker> threads_;
};

}  // namespace kiv::media_helper
