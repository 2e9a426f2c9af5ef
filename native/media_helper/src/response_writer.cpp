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

// Gathers a line in a buffer on the stack and writes it in pieces: nothing here allocates.
class FixedLine {
  public:
    explicit FixedLine(int fd) : fd_(fd) {}
    ~FixedLine() { flush(); }
    FixedLine(const FixedLine&) = delete;
    FixedLine& operator=(const FixedLine&) = delete;

    FixedLine& raw(std::string_view text) {
        for (const char c : text) put(c);
        return *this;
    }
    // A JSON string, quoted and escaped as the line encoder escapes it.
    FixedLine& string(std::string_view text) {
        static constexpr char kHex[] = "0123456789abcdef";
        put('"');
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            const char* shortForm = byte == '\b'   ? "\\b"
                                    : byte == '\f' ? "\\f"
                                    : byte == '\n' ? "\\n"
                                    : byte == '\r' ? "\\r"
                                    : byte == '\t' ? "\\t"
                                                   : nullptr;
            if (c == '"' || c == '\\' || c == '/') {
                put('\\');
                put(c);
            } else if (shortForm) {
                raw(shortForm);
            } else if (byte < 0x20) {
                raw("\\u00");
                put(kHex[byte >> 4]);
                put(kHex[byte & 0xF]);
            } else {
                put(c);
            }
        }
        put('"');
        return *this;
    }

  private:
    void put(char c) {
        if (used_ == sizeof(buffer_)) flush();
        buffer_[used_++] = c;
    }
    void flush() {
        writeAll(fd_, buffer_, used_);
        used_ = 0;
    }
    int fd_;
    char buffer_[512];
    size_t used_ = 0;
};

}  // namespace

void ResponseWriter::sendWithoutMemory(std::string_view id, std::string_view failureCode,
                                       std::string_view message) noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    FixedLine line(fd_);
    line.raw("{\"id\":").string(id);
    if (failureCode.empty()) {
        line.raw(",\"ok\":true,\"result\":null}\n");
    } else {
        line.raw(",\"ok\":false,\"error\":{\"code\":").string(failureCode).raw(",\"message\":");
        line.string(message).raw("}}\n");
    }
}

void ResponseWriter::send(const Response& response, std::string_view failureCode) {
    // A failure too large to encode in the memory left keeps its code and says so instead; a reply
    // without a code to fail with is tried again, with what the first try took free.
    std::string_view code = failureCode;
    if (!response.ok) code = response.error ? std::string_view(response.error->code) : std::string_view();
    try {
        auto line = encoded(response);
        if (!line.ok()) {
            line = code.empty() ? encoded(response)
                                : encoded(Response::failure(response.id, code, line.error().message));
        }
        if (line.ok()) {
            writeLine(*line);
            return;
        }
        // A reply without a code that cannot be written for another reason than memory is left out.
        if (line.error().message != foundation::kRequestOutOfMemory) return;
    } catch (const std::bad_alloc&) {
    }
    // Not even that: the reply is made without memory, with the text of its want.
    sendWithoutMemory(response.id, code, foundation::kRequestOutOfMemory);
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

void log(std::string_view message) noexcept {
    foundation::writeLogLine(2, {kLogPrefix, message});
}

}  // namespace kiv::media_helper
