#include "kiv/foundation/line_reader.hpp"

#include <unistd.h>

#include <cerrno>

namespace kiv::foundation {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// A buffer grown beyond this for a long line is given back once it holds little again.
constexpr std::size_t kKeptCapacity = 4 * kChunk;

}  // namespace

LineReader::LineReader(int fd, std::size_t limit) : fd_(fd), limit_(limit), chunk_(kChunk) {}

bool LineReader::fill() {
    // The lines handed out leave the buffer once per read, not once per line.
    if (buffer_.capacity() > kKeptCapacity && buffer_.size() - start_ < kKeptCapacity / 2) {
        std::string(buffer_, start_).swap(buffer_);
    } else {
        buffer_.erase(0, start_);
    }
    start_ = 0;
    for (;;) {
        const ssize_t got = ::read(fd_, chunk_.data(), chunk_.size());
        if (got > 0) {
            buffer_.append(chunk_.data(), static_cast<std::size_t>(got));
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
    line.tooLong = discarding_ || length > limit_;
    discarding_ = false;
    if (!line.tooLong && start_ == 0 && length >= buffer_.size() - next) {
        // A line longer than one read ends in the read that completed it, so it is most of the
        // buffer: it takes the buffer itself, and the few bytes after it move to a new one.
        std::string after = buffer_.substr(next);
        line.text = std::move(buffer_);
        line.text.resize(length);
        buffer_ = std::move(after);
        return line;
    }
    if (!line.tooLong) line.text.assign(buffer_, start_, length);
    start_ = next;
    return line;
}

std::optional<LineReader::Line> LineReader::next() {
    std::size_t searched = 0;  // from start_, which fill() may move
    for (;;) {
        const std::size_t end = buffer_.find('\n', start_ + searched);
        if (end != std::string::npos) return take(end, end + 1);
        searched = buffer_.size() - start_;
        // Past the limit without a line feed: what was read of the line is let go at once (but a
        // carriage return that may end it) and the rest is skipped to the line's end.
        if (discarding_ || (limit_ != kNoLimit && buffer_.size() - start_ > limit_ + 1)) {
            discarding_ = true;
            std::string(!buffer_.empty() && buffer_.back() == '\r' ? "\r" : "").swap(buffer_);
            start_ = 0;
            searched = 0;
        }
        if (ended_ || !fill()) {
            if (buffer_.size() == start_ && !discarding_) return std::nullopt;
            return take(buffer_.size(), buffer_.size());
        }
    }
}

}  // namespace kiv::foundation
