/*
 * Reads a descriptor line by line until the reader yields no more, reporting over-long lines
 * through tooLong, skipping empty ones and making the rest valid UTF-8 before emit receives them.
 */
#include "kiv/media_helper/line_reader.hpp"

#include "kiv/foundation/json.hpp"

namespace kiv::media_helper {

void readLines(int fd, const std::function<void(std::string)>& emit, const std::function<void()>& tooLong,
               std::size_t limit) {
    foundation::LineReader reader(fd, limit);
    while (auto line = reader.next()) {
        if (line->tooLong) {
            tooLong();
        } else if (!line->text.empty()) {
            foundation::makeValidUtf8(line->text);
            emit(std::move(line->text));
        }
    }
}

}  // namespace kiv::media_helper
