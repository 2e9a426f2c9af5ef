#include "kiv/mediahelper/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kiv/foundation/json.hpp"

namespace kiv::mediahelper {

namespace {

void emitLine(std::string& line, const std::function<void(std::string)>& emit) {
    if (!line.empty()) emit(foundation::repairUtf8(line));
    line.clear();
}

}  // namespace

void readLines(int fd, const std::function<void(std::string)>& emit) {
    // On the heap: the reading thread runs on a small stack.
    std::vector<char> buffer(64 * 1024);
    std::string line;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const char* next = buffer.data();
        const char* const end = buffer.data() + got;
        while (next < end) {
            const char* feed = static_cast<const char*>(std::memchr(next, '\n', size_t(end - next)));
            if (feed == nullptr) {
                line.append(next, end);
                break;
            }
            line.append(next, feed);
            // The carriage return may have come at the end of the previous read.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            emitLine(line, emit);
            next = feed + 1;
        }
    }
    emitLine(line, emit);
}

}  // namespace kiv::mediahelper
