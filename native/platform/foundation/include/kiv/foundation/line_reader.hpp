#pragma once
// Lines from a descriptor, as the host writes them on standard input.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::foundation {

// A line ends at a line feed; a carriage return just before it goes too (it may arrive in the next
// read). A last line without a line feed still counts. The bytes are handed over as they came;
// repairUtf8 (json.hpp) makes them valid text. Memory stays bounded by the limit: a longer line is
// read to its end and handed back marked too long, with its head but without its text, and what was
// read of it is given back at once. A line that cannot be held in the memory left is skipped the
// same way.
class LineReader {
  public:
    struct Line {
        std::string text;  // without the line ending
        bool tooLong = false;
        bool outOfMemory = false;
        // A line not kept: its first bytes (at most kHeadLimit; fewer, or none, when even these
        // could not be held).
        std::string head;

        // Whether the text is the line's: it was neither too long nor too large to hold.
        bool kept() const { return !tooLong && !outOfMemory; }
    };

    static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
    // The longest request line the host's programs take: room for the largest saved effect states
    // (a few tens of MB of base64 text), while a host gone wrong cannot make a program hold more.
    static constexpr std::size_t kRequestLineLimit = std::size_t{64} << 20;
    // How much of a line that is not kept is kept as its head.
    static constexpr std::size_t kHeadLimit = std::size_t{64} << 10;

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
    std::size_t start_ = 0;     // where the lines not yet handed out begin in buffer_
    std::size_t searched_ = 0;  // bytes from start_ known to hold no line feed
    bool ended_ = false;
    bool discarding_ = false;   // inside a line that went past the limit or the memory left
    bool outOfMemory_ = false;  // the line being skipped could not be held
    std::string head_;          // the head of the line being skipped
};

// What a host is told of a request line longer than kRequestLineLimit.
inline constexpr std::string_view kRequestLineTooLong = "The line is longer than 64 MiB.";

// A request line that was not handed over, and what its head tells of the request.
struct DroppedLine {
    enum class Reason : uint8_t { tooLong, outOfMemory };
    Reason why = Reason::tooLong;
    // The request's id when the line begins with it as its first member ({"id":"7",…) within the
    // reader's head; its name (the member named by readRequestLines' `nameKey`) when that comes
    // among the members with string values right after it.
    std::optional<std::string> id;
    std::optional<std::string> name;

    // kRequestLineTooLong or kRequestOutOfMemory.
    std::string_view text() const;

    // A line of this text dropped for `why`, with what its head (its first LineReader::kHeadLimit
    // bytes) tells; without an id when even that cannot be read in the memory left.
    static DroppedLine of(std::string_view text, Reason why, std::string_view nameKey) noexcept;
};

// Reads request lines from `fd` until the end of its input (or a read error). Each line that is not
// empty goes to `take`, its bytes that are not UTF-8 made U+FFFD; a line longer than `limit`, or
// too large for the memory left, is read to its end without being kept and goes to `drop` instead,
// with the id and the `nameKey` member its head holds.
void readRequestLines(int fd, std::size_t limit, std::string_view nameKey,
                      const std::function<void(std::string)>& take,
                      const std::function<void(DroppedLine)>& drop);

}  // namespace kiv::foundation
