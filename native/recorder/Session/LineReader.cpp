#include "Session/LineReader.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace kiv::recorder {

bool LineReader::fill() {
    std::array<char, std::size_t{64} * 1024> chunk{};
    for (;;) {
        const ssize_t got = ::read(fd_, chunk.data(), chunk.size());
        if (got > 0) {
            buffer_.append(chunk.data(), static_cast<size_t>(got));
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        ended_ = true;  // end of input, or an error, which ends the input just the same
        return false;
    }
}

std::optional<LineReader::Line> LineReader::next() {
    for (;;) {
        const size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            Line line;
            line.tooLong = discarding_ || end > limit_;
            if (!line.tooLong) line.text = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            discarding_ = false;
            return line;
        }
        if (buffer_.size() > limit_) {
            // Past the limit without a line feed: forget what we have and skip to the line's end.
            discarding_ = true;
            buffer_.clear();
        }
        if (ended_ || !fill()) {
            if (buffer_.empty() && !discarding_) return std::nullopt;
            Line line;
            line.tooLong = discarding_;
            if (!line.tooLong) line.text = std::move(buffer_);
            buffer_.clear();
            discarding_ = false;
            return line;
        }
    }
}

}  // namespace kiv::recorder
