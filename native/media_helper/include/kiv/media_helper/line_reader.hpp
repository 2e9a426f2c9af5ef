#pragma once
// Request lines as the host writes them on a descriptor.
#include <functional>
#include <string>

namespace kiv::media_helper {

// Reads `fd` until end of input (or a read error) and hands over each line in order. A line ends at
// a line feed, and a carriage return just before it goes too; a last line without a line feed still
// counts; empty lines are skipped (a line of blanks is not empty); bytes that are not valid UTF-8
// become U+FFFD. Lines have no length limit.
void readLines(int fd, const std::function<void(std::string)>& emit);

}  // namespace kiv::media_helper
