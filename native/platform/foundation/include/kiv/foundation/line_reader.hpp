#pragma once
// Lines from a descriptor, as the host writes them on standard input.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kiv::foundation {

// A line ends at a line feed; a carriage return just before it goes too (it may arrive in the next
// read). A last line without a line feed still counts. The bytes are handed over as they came;
// repairUtf8 (json.hpp) makes them valid text. Memory stays bounded by the limit: a longer line is
// read to its end and handed back marked too long, without its text, and what was read of it is
// given back at once.
class LineReader {
  public:
    struct Line {
        std::string text;  // without the line ending
        bool tooLong = false;
    };

    static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
    // The longest request line the host's programs take: room for the largest saved effect states
    // (a few tens of MB of base64 text), while a host gone wrong cannot make a program hold more.
    static constexpr std::size_t kRequestLineLimit = std::size_t{64} << 20;

    // Reads from a descriptor it does not own.
    explicit LineReader(int fd, std::size_t limit = kNoLimit);

    // Blocks for the next line; nothing at the end of the input or after a read error.
    std::optional<Line> next();

  private:
    bool fill();
    // The line of buffer_ from start_ up to `end`; the next one begins at `next`.
    Line take(std::size_t end, std::size_t next);

    int fd_;
    std::size_t limit_;
    std::vector<char> chunk_;  // on the heap: reader threads may run on small stacks
    std::string buffer_;
    std::size_t start_ = 0;  // where the lines not yet handed out begin in buffer_
    bool ended_ = false;
    bool discarding_ = false;  // inside a line that went past the limit
};

}  // namespace kiv::foundation
