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
// read to its end and handed back marked too long, without its text.
class LineReader {
  public:
    struct Line {
        std::string text;  // without the line ending
        bool tooLong = false;
    };

    static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

    // Reads from a descriptor it does not own.
    explicit LineReader(int fd, std::size_t limit = kNoLimit);

    // Blocks for the next line; nothing at the end of the input or after a read error.
    std::optional<Line> next();

  private:
    bool fill();
    Line take(std::size_t length, std::size_t consumed);

    int fd_;
    std::size_t limit_;
    std::vector<char> chunk_;  // on the heap: reader threads may run on small stacks
    std::string buffer_;
    bool ended_ = false;
    bool discarding_ = false;  // inside a line that went past the limit
};

}  // namespace kiv::foundation
