#include "kiv/media_helper/response_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "kiv/foundation/log.hpp"

namespace kiv::media_helper {

namespace {

// Writes everything unless the descriptor fails; a host that has gone away loses the line (the
// program ignores SIGPIPE, so this returns instead of ending the process).
void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        size -= size_t(written);
    }
}

// The reply's line; a reply too large for the memory left cannot be encoded either.
foundation::Result<std::string> encoded(const Response& response) {
    try {
        return encodeResponse(response);
    } catch (const std::bad_alloc&) {
        return foundation::Error{std::string(foundation::kRequestOutOfMemory)};
    }
}

}  // namespace

void ResponseWriter::send(const Response& response, std::string_view failureCode) {
    auto line = encoded(response);
    if (!line.ok()) {
        // A failure too large to encode in the memory left keeps its code and says so instead; a
        // reply without a code to fail with is tried again, with what the first try took free.
        std::string_view code = failureCode;
        if (!response.ok) code = response.error ? std::string_view(response.error->code) : std::string_view();
        line = code.empty() ? encoded(response)
                            : encoded(Response::failure(response.id, code, line.error().message));
        if (!line.ok()) return;
    }
    writeLine(*line);
}

void ResponseWriter::progress(std::string_view id, double fraction) {
    auto line = encodeProgress(id, fraction);
    if (!line.ok()) return;
    writeLine(*line);
}

void ResponseWriter::writeLine(const std::string& line) {
    // Encoding happened before; only the two writes hold the lock, so a long reply never keeps a
    // progress line waiting for more than its own writing.
    std::lock_guard<std::mutex> guard(lock_);
    writeAll(fd_, line.data(), line.size());
    writeAll(fd_, "\n", 1);
}

void log(std::string_view message) {
    static const foundation::LineLog kLineLog{std::string(kLogPrefix)};
    kLineLog.write(message);
}

}  // namespace kiv::media_helper
