/*
 * Collects whole frames from a descriptor whose data arrives in pieces, and can throw away what is
 * waiting there. FrameReader keeps its progress in received_ and waiting_ between calls, so a read
 * that times out halfway is resumed by the next one.
 */
#include "kiv/exporter/encode/frame_pipe.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kiv/foundation/clock.hpp"

namespace kiv::exporter {

// A descriptor that is not open fails fstat and gives false, as does an open one that is neither
// pipe nor socket, such as a regular file.
bool FramePipe::isUsable(int descriptor) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) return false;
    return S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
}

size_t FramePipe::discardAvailable(int32_t timeoutMs) {
    constexpr size_t kScratchSize = 65536;
    std::vector<char> scratch(kScratchSize, 0);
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
        // Just the first poll may wait; once something has arrived, the loop goes on only while
        // more is ready.
        timeout = 0;
    }
    return total;
}

FrameReader::Step FrameReader::read(int timeoutMs) {
    // An idle return leaves waiting_ set, so the next call skips this reset and appends after the
    // bytes already received.
    if (!waiting_) {
        waiting_ = true;
        received_ = 0;
        idleSince_ = foundation::hostSeconds();
    }
    const int descriptor = pipe_.descriptor();
    while (received_ < frame_.size()) {
        pollfd request{descriptor, POLLIN, 0};
        const int ready = ::poll(&request, 1, timeoutMs);
        if (ready == 0) return {Kind::idle};
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return {Kind::error, errno};
        }
        // poll counts a descriptor that is not open as ready, so it has to be caught here, with
        // errno not set by poll.
        if (request.revents & POLLNVAL) return {Kind::error, EBADF};
        const ssize_t count = ::read(descriptor, frame_.data() + received_, frame_.size() - received_);
        if (count > 0) {
            received_ += size_t(count);
            idleSince_ = foundation::hostSeconds();
        } else if (count == 0) {
            return {Kind::end};
        } else {
            if (errno == EINTR || errno == EAGAIN) continue;
            return {Kind::error, errno};
        }
    }
    waiting_ = false;
    return {Kind::frame};
}

// Counts from the last bytes received, or from the start of the wait for the current frame if none
// have come yet.
double FrameReader::idleSeconds() const {
    return foundation::hostSeconds() - idleSince_;
}

}  // namespace kiv::exporter
