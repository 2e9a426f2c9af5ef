/*
 * Hands entries from one thread to another and holds the producer back by size. push() adds an
 * entry's count to waiting_, pop() takes the entry but leaves that count standing, and begun()
 * gives it back. A consumer that never calls begun() therefore ends up blocking push().
 */
#include "kiv/media_helper/line_queue.hpp"

#include <algorithm>

namespace kiv::media_helper {

std::size_t LineQueue::countOf(const Entry& entry) {
    const auto* line = std::get_if<std::string>(&entry);
    return kEntryOverhead + (line != nullptr ? line->size() : 0);
}

bool LineQueue::push(Entry entry) {
    const std::size_t count = countOf(entry);
    {
        std::unique_lock lock(mutex_);
        // An entry larger than limit_ still gets in once waiting_ is 0; otherwise it would wait
        // until close().
        room_.wait(lock, [&] { return closed_ || waiting_ == 0 || waiting_ + count <= limit_; });
        if (closed_) return false;
        entries_.push_back(std::move(entry));
        waiting_ += count;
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
    room_.notify_all();
}

std::optional<LineQueue::Entry> LineQueue::pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !entries_.empty(); });
    // Entries queued before close() are still handed out; nullopt means closed and drained.
    if (entries_.empty()) return std::nullopt;
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    return entry;
}

void LineQueue::begun(std::size_t count) {
    {
        std::lock_guard guard(mutex_);
        waiting_ -= std::min(count, waiting_);
    }
    room_.notify_all();
}

std::size_t LineQueue::waiting() const {
    std::lock_guard guard(mutex_);
    return waiting_;
}

}  // namespace kiv::media_helper
