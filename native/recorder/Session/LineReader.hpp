#pragma once
// Reads lines from a descriptor with bounded memory: a line longer than the limit is read to its end
// and handed back marked too long, without its text.
#include <cstddef>
#include <optional>
#include <string>

namespace kiv::recorder {

class LineReader {
  public:
    struct Line {
        std::string text;  // without the line feed
        bool tooLong = false;
    };

    static constexpr std::size_t kDefaultLimit = std::size_t{1} << 20;  // 1 MiB

    explicit LineReader(int fd, std::size_t limit = kDefaultLimit) : fd_(fd), limit_(limit) {}

    // Blocks for the next line. A last line without a line feed is still a line; at the end of the
    // input, and after a read error, nothing.
    std::optional<Line> next();

  private:
    bool fill();

    int fd_;
    std::size_t limit_;
    std::string buffer_;
    bool ended_ = false;
    bool discarding_ = false;  // inside a line that went past the limit
};

}  // namespace kiv::recorder
