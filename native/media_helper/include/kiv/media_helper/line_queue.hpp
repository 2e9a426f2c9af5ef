#pragma once
// The queue between the thread that reads standard input and the dispatcher. It bounds how far the
// reading runs ahead of the requests: a line counts from its push until the dispatcher tells that
// its request has begun (or been answered), and a push waits while the lines that count would pass
// the bound, so the reading thread stops and the pipe pushes back on the host. A line passes alone,
// whatever its length, when no other counts.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kiv/foundation/line_reader.hpp"

namespace kiv::media_helper {

class LineQueue {
  public:
    // A request line, or a line the reader could not keep.
    using Entry = std::variant<std::string, foundation::DroppedLine>;

    // Two request lines of the longest kind, or some hundred thousand ordinary ones.
    static constexpr std::size_t kReadAheadLimit = 2 * foundation::LineReader::kRequestLineLimit;
    // What an entry counts beyond its bytes: its place here and its request's bookkeeping.
    static constexpr std::size_t kEntryOverhead = 256;

    explicit LineQueue(std::size_t limit = kReadAheadLimit) : limit_(limit) {}
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // What an entry counts while it waits.
    static std::size_t countOf(const Entry& entry);

    // Waits while the entry would take the lines waiting past the bound. False, and the entry is
    // dropped, once the queue has been closed (also while it waits).
    bool push(Entry entry);
    // Ends the queue: entries already in it are still taken, later ones are dropped. Closing twice
    // is harmless.
    void close();
    // The next entry in the order pushed, waiting for one; nothing once the queue is closed and
    // empty. It still counts until begun().
    std::optional<Entry> pop();
    // A popped entry that counted `count` (its countOf) no longer waits.
    void begun(std::size_t count);
    // What the entries pushed and not yet begun count together.
    std::size_t waiting() const;

  private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<Entry> entries_;
    std::size_t waiting_ = 0;
    bool closed_ = false;
};

}  // namespace kiv::media_helper
