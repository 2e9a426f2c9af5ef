#include "kiv/exporter/Encode/frame_pipe.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace kiv::exporter {

bool FramePipe::isUsable(int descriptor) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) return false;
    return S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
}

size_t FramePipe::discardAvailable(int32_t timeoutMs) {
    constexpr size_t scratchSize = 65536;
    std::vector<char> scratch(scratchSize, 0);
    size_t total = 0;
    int timeout = timeoutMs;
    for (;;) {
        pollfd request{descriptor_, POLLIN, 0};
        // An interruption ends the call like any other error: the caller only wants what is there.
        if (::poll(&request, 1, timeout) <= 0) break;
        if (request.revents & POLLNVAL) break;
        const ssize_t count = ::read(descriptor_, scratch.data(), scratch.size());
        if (count <= 0) break;
        total += size_t(count);
        timeout = 0;
    }
    return total;
}

}  // namespace kiv::exporter
