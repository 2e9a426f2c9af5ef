#include "kiv/media_helper/line_queue.hpp"

namespace kiv::media_helper {

bool LineQueue::push(std::string line) {
    {
        std::lock_guard guard(mutex_);
        if (closed_) return false;
        lines_.push_back(std::move(line));
    }
    ready_.notify_one();
    return true;
}

void LineQueue::close() {
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::optional<std::string> LineQueue::pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !lines_.empty(); });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

}  // namespace kiv::media_helper
