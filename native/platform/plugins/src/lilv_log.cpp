#include "kiv/plugins/lilv_log.hpp"

#include <cstdio>
#include <string_view>

namespace kiv::plugins {

namespace {

using foundation::LibraryLogLevel;

foundation::LibraryLog& lilvLog() {
    // Never destroyed: a library may still write while the process ends.
    static auto* const kLog = new foundation::LibraryLog;
    return *kLog;
}

// lilv marks its warnings "name(): warning: …", serd "…: warning: …"; the rest are errors.
LibraryLogLevel levelOf(std::string_view line) {
    return line.find("warning: ") != std::string_view::npos ? LibraryLogLevel::warning
                                                            : LibraryLogLevel::error;
}

// Called with the stream's lock held, so one line is never interleaved with another thread's. Any
// library that writes to standard error comes here, from any thread and with whatever memory is
// left: nothing here allocates or throws.
ssize_t writeLines(void*, const char* data, size_t size) noexcept {
    // A message may come in several writes; its line waits here until the line feed, cut at this
    // length.
    static char pending[2048];
    static size_t used = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            const std::string_view line(pending, used);
            if (lilvLog().admits(levelOf(line))) lilvLog().write(line);
            used = 0;
        } else if (used < sizeof pending) {
            pending[used++] = data[i];
        }
    }
    return static_cast<ssize_t>(size);
}

FILE* routedStream() {
    static FILE* const kStream = [] {
        FILE* stream =
            ::fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, &writeLines, nullptr, nullptr});
        // Unbuffered: every write reaches the route at once, and nothing waits in the stream at exit.
        if (stream) std::setvbuf(stream, nullptr, _IONBF, 0);
        return stream;
    }();
    return kStream;
}

}  // namespace

void routeLilvLog(foundation::LibraryLogOptions options) {
    routeLilvLog(std::move(options), 2);
}

void routeLilvLog(foundation::LibraryLogOptions options, int fd) {
    lilvLog().install(std::move(options), fd);
    if (FILE* stream = routedStream()) stderr = stream;
}

}  // namespace kiv::plugins
