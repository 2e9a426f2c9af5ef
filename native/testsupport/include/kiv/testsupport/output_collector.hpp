#pragma once
// What a child process writes on one of its output streams, read on a thread of its own so that a
// full pipe never blocks the child, and handed to the test line by line.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/unique_fd.hpp"

namespace kiv::testsupport {

class OutputCollector {
  public:
    OutputCollector() = default;
    OutputCollector(const OutputCollector&) = delete;
    OutputCollector& operator=(const OutputCollector&) = delete;
    ~OutputCollector() { join(); }

    // Reads the descriptor until its end.
    void start(foundation::UniqueFd fd) {
        reader_ = foundation::Worker(
            "kiv-test-output",
            [this, fd = std::make_shared<foundation::UniqueFd>(std::move(fd))] { collect(fd->get()); });
    }
    // Waits for the end of the stream (the child's exit closes it).
    void join() { reader_.join(); }

    // The next line without its line feed; nothing at the end of the stream or after the timeout.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        std::string::size_type feed = std::string::npos;
        changed_.wait_for(lock, timeout, [&] {
            feed = text_.find('\n', taken_);
            return feed != std::string::npos || ended_;
        });
        if (feed == std::string::npos) return std::nullopt;
        std::string line = text_.substr(taken_, feed - taken_);
        taken_ = feed + 1;
        return line;
    }

    // What nextLine() has not taken yet.
    std::string remaining() {
        std::lock_guard guard(mutex_);
        return text_.substr(taken_);
    }
    // Everything so far.
    std::string text() {
        std::lock_guard guard(mutex_);
        return text_;
    }
    // Everything so far, as lines.
    std::vector<std::string> lines() {
        std::vector<std::string> lines;
        std::istringstream stream(text());
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        return lines;
    }

  private:
    void collect(int fd) {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            std::lock_guard guard(mutex_);
            if (got <= 0) {
                ended_ = true;
                changed_.notify_all();
                return;
            }
            text_.append(buffer, size_t(got));
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::string::size_type taken_ = 0;
    bool ended_ = false;
    foundation::Worker reader_;
};

}  // namespace kiv::testsupport
