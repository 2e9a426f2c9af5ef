#include "kiv/foundation/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "kiv/foundation/json.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::foundation {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// A buffer grown beyond this for a long line is given back once it holds little again.
constexpr std::size_t kKeptCapacity = 4 * kChunk;

// The first bytes of a line that is let go: those of `first`, then of `more`, up to the head's limit.
// Nothing when even these cannot be held.
std::string headOf(std::string_view first, std::string_view more = {}) noexcept {
    try {
        std::string head(first.substr(0, LineReader::kHeadLimit));
        head.append(more.substr(0, LineReader::kHeadLimit - head.size()));
        return head;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

}  // namespace

LineReader::LineReader(int fd, std::size_t limit) : fd_(fd), limit_(limit), chunk_(kChunk) {}

bool LineReader::fill() {
    // The lines handed out leave the buffer once per read, not once per line; a buffer grown for a
    // long line is given back once it holds little.
    if (buffer_.capacity() > kKeptCapacity && buffer_.size() - start_ < kKeptCapacity / 2) {
        try {
            std::string(buffer_, start_).swap(buffer_);
        } catch (const std::bad_alloc&) {
            buffer_.erase(0, start_);
        }
    } else {
        buffer_.erase(0, start_);
    }
    start_ = 0;
    for (;;) {
        const ssize_t got = ::read(fd_, chunk_.data(), chunk_.size());
        if (got > 0) {
            const std::string_view read(chunk_.data(), static_cast<std::size_t>(got));
            try {
                buffer_.append(read);
            } catch (const std::bad_alloc&) {
                // The line cannot grow in the memory left: what was read of it is let go (but its
                // head), and the rest of it is skipped as that of a line past the limit is. There
                // is room for one read once the line has gone.
                if (!discarding_) head_ = headOf(buffer_, read);
                std::string().swap(buffer_);
                buffer_.assign(read);
                searched_ = 0;
                discarding_ = true;
                outOfMemory_ = true;
            }
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        ended_ = true;  // end of input, or an error, which ends the input just the same
        return false;
    }
}

LineReader::Line LineReader::take(std::size_t end, std::size_t next) {
    Line line;
    std::size_t length = end - start_;
    if (length > 0 && buffer_[end - 1] == '\r') --length;
    const bool skipped = discarding_;
    line.outOfMemory = outOfMemory_;
    line.tooLong = !outOfMemory_ && (discarding_ || length > limit_);
    discarding_ = false;
    outOfMemory_ = false;
    searched_ = 0;
    if (!line.kept()) {
        line.head = skipped ? std::move(head_) : headOf(std::string_view(buffer_).substr(start_, length));
        head_.clear();
        start_ = next;
        return line;
    }
    try {
        if (start_ == 0 && length >= buffer_.size() - next) {
            // A line longer than one read ends in the read that completed it, so it is most of the
            // buffer: it takes the buffer itself, and the few bytes after it move to a new one.
            std::string after = buffer_.substr(next);
            line.text = std::move(buffer_);
            line.text.resize(length);
            buffer_ = std::move(after);
            return line;
        }
        line.text.assign(buffer_, start_, length);
    } catch (const std::bad_alloc&) {
        line.outOfMemory = true;
        line.head = headOf(std::string_view(buffer_).substr(start_, length));
    }
    start_ = next;
    return line;
}

std::optional<LineReader::Line> LineReader::next() {
    for (;;) {
        const std::size_t end = buffer_.find('\n', start_ + searched_);
        if (end != std::string::npos) return take(end, end + 1);
        // Past the limit without a line feed: what was read of the line is let go at once (but its
        // head, and a carriage return that may end it) and the rest is skipped to the line's end.
        if (discarding_ || (limit_ != kNoLimit && buffer_.size() - start_ > limit_ + 1)) {
            if (!discarding_) head_ = headOf(std::string_view(buffer_).substr(start_));
            discarding_ = true;
            std::string(!buffer_.empty() && buffer_.back() == '\r' ? "\r" : "").swap(buffer_);
            start_ = 0;
        }
        searched_ = buffer_.size() - start_;
        if (ended_ || !fill()) {
            if (buffer_.size() == start_ && !discarding_) return std::nullopt;
            return take(buffer_.size(), buffer_.size());
        }
    }
}

std::string_view DroppedLine::text() const {
    return why == Reason::tooLong ? kRequestLineTooLong : kRequestOutOfMemory;
}

DroppedLine DroppedLine::of(std::string_view text, Reason why, std::string_view nameKey) noexcept {
    DroppedLine dropped;
    dropped.why = why;
    try {
        auto members = leadingStringMembers(text.substr(0, LineReader::kHeadLimit));
        if (members.empty() || members.front().first != "id") return dropped;
        for (auto member = members.begin() + 1; member != members.end(); ++member) {
            if (member->first == nameKey) {
                dropped.name = std::move(member->second);
                break;
            }
        }
        dropped.id = std::move(members.front().second);
    } catch (const std::bad_alloc&) {
        dropped.id.reset();
        dropped.name.reset();
    }
    return dropped;
}

void readRequestLines(int fd, std::size_t limit, std::string_view nameKey,
                      const std::function<void(std::string)>& take,
                      const std::function<void(DroppedLine)>& drop) {
    LineReader reader(fd, limit);
    while (auto line = reader.next()) {
        if (line->kept()) {
            if (line->text.empty()) continue;
            try {
                makeValidUtf8(line->text);
            } catch (const std::bad_alloc&) {
                line->outOfMemory = true;
                line->head = headOf(line->text);
                std::string().swap(line->text);
            }
        }
        if (!line->kept()) {
            const auto why = line->tooLong ? DroppedLine::Reason::tooLong : DroppedLine::Reason::outOfMemory;
            drop(DroppedLine::of(line->head, why, nameKey));
            continue;
        }
        take(std::move(line->text));
    }
}

}  // namespace kiv::foundation
