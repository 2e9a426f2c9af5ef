#include "kiv/foundation/line_reader.hpp"

#include <unistd.h>

#include <cerrno>

namespace kiv::foundation {

LineReader::LineReader(int fd, std::size_t limit) : fd_(fd), limit_(limit), chunk_(64 * 1024) {}

bool LineReader::fill() {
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

LineReader::Line LineReader::take(std::size_t length, std::size_t consumed) {
    Line line;
    if (length > 0 && buffer_[length - 1] == '\r') --length;
    line.tooLong = discarding_ || length > limit_;
    if (!line.tooLong) line.text.assign(buffer_, 0, length);
    buffer_.erase(0, consumed);
    discarding_ = false;
    return line;
}

std::optional<LineReader::Line> LineReader::next() {
    std::size_t searched = 0;
    for (;;) {
        const std::size_t end = buffer_.find('\n', searched);
        if (end != std::string::npos) return take(end, end + 1);
        searched = buffer_.size();
        // Past the limit without a line feed: forget what we have (but a carriage return that may
        // end the line) and skip to the line's end.
        if (limit_ != kNoLimit && buffer_.size() > limit_ + 1) {
            discarding_ = true;
            const bool carriageReturn = buffer_.back() == '\r';
            buffer_.assign(carriageReturn ? "\r" : "");
            searched = 0;
        }
        if (ended_ || !fill()) {
            if (buffer_.empty() && !discarding_) return std::nullopt;
            return take(buffer_.size(), buffer_.size());
        }
    }
}

}  // namespace kiv::foundation
