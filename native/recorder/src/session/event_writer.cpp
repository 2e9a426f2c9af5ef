#include "kiv/recorder/session/event_writer.hpp"

#include <poll.h>

#include <cerrno>
#include <filesystem>

#include "kiv/foundation/process.hpp"

namespace kiv::recorder {

namespace {

// Writes everything, or gives up on the first error other than an interruption. A non-blocking
// output that is full is waited for rather than losing the line.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written >= 0) {
            data += written;
            size -= static_cast<size_t>(written);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd waitFor{fd, POLLOUT, 0};
            if (::poll(&waitFor, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return false;
    }
    return true;
}

}  // namespace

// SIGPIPE is ignored by the program's start-up, so a reader that has gone fails the write.
EventWriter::EventWriter(int fd, int errorFd) : fd_(fd), errorLog_("Recorder error: ", errorFd) {}

void EventWriter::send(const RecorderEvent& event) const {
    foundation::Result<std::string> bytes = encodeEvent(event);
    if (bytes) {
        writeLine(*bytes);
        return;
    }
    const auto* finished = std::get_if<RecorderEvent::Finished>(&event.value);
    if (finished == nullptr) return;
    const std::string message = unwritableReportMessage(*finished);
    errorLog_.write(message);
    foundation::Result<std::string> failed = encodeEvent(RecorderEvent::failed(message));
    if (failed) writeLine(*failed);
}

std::string EventWriter::unwritableReportMessage(const RecorderEvent::Finished& finished) {
    std::string folder = finished.takeDirectory;
    if (folder.empty() && !finished.manifest.files.empty()) {
        folder = std::filesystem::path(finished.manifest.files.front().filePath).parent_path().string();
    }
    std::string message = "The recording was finished, but its report could not be written.";
    if (!folder.empty()) message += "\n\nYour recorded files were kept at " + folder + ".";
    return message;
}

void EventWriter::writeLine(const std::string& bytes) const {
    // The object and its line feed go out in two writes; a line whose object did not get out whole
    // gets no line feed either.
    if (!writeAll(fd_, bytes.data(), bytes.size())) return;
    writeAll(fd_, "\n", 1);
}

}  // namespace kiv::recorder
