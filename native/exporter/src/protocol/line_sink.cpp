#include "kiv/exporter/protocol/line_sink.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace kiv::exporter {

namespace {

foundation::Error writeError(int fd, int error) {
    return foundation::Error{"Could not write to descriptor " + std::to_string(fd) + ": " +
                             std::generic_category().message(error) + "."};
}

// Blocks until the descriptor can take bytes again; a non-blocking descriptor that is full must
// not make us drop the rest of a line.
bool waitUntilWritable(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    for (;;) {
        int n = ::poll(&entry, 1, -1);
        if (n >= 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

foundation::Status FdLineSink::write(std::string_view line) {
    const char* rest = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, rest, left);
        if (n > 0) {
            rest += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return foundation::Error{"Descriptor " + std::to_string(fd_) + " took no bytes."};
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (waitUntilWritable(fd_)) continue;
            error = errno;
        }
        return writeError(fd_, error);
    }
    return {};
}

}  // namespace kiv::exporter
