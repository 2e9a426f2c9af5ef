#pragma once
// The unbounded queue between the thread that reads standard input and the dispatcher.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace kiv::media_helper {

class LineQueue {
  public:
    LineQueue() = default;
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Never blocks. False, and the line is dropped, once the queue has been closed.
    bool push(std::string line);
    // Ends the queue: lines already in it are still taken, later ones are dropped. Closing twice is
    // harmless.
    void close();
    // The next line in the order pushed, waiting for one; nothing once the queue is closed and empty.
    std::optional<std::string> pop();

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    bool closed_ = false;
};

}  // namespace kiv::media_helper
