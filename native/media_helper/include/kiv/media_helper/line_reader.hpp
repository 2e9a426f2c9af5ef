#pragma once
// Request lines as the host writes them on a descriptor.
#include <cstddef>
#include <functional>
#include <string>

#include "kiv/foundation/line_reader.hpp"

namespace kiv::media_helper {

// Reads `fd` until end of input (or a read error) and hands over each line in order. A line ends at
// a line feed, and a carriage return just before it goes too; a last line without a line feed still
// counts; empty lines are skipped (a line of blanks is not empty); bytes that are not valid UTF-8
// become U+FFFD. A line longer than `limit` is read to its end without being kept, and `tooLong`
// is called in its place.
void readLines(int fd, const std::function<void(std::string)>& emit, const std::function<void()>& tooLong,
               std::size_t limit = foundation::LineReader::kRequestLineLimit);

}  // namespace kiv::media_helper
