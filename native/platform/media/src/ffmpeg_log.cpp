#include "kiv/media/ffmpeg_log.hpp"

#include <cstdarg>
#include <string_view>

extern "C" {
#include <libavutil/log.h>
}

namespace kiv::media {

namespace {

using foundation::LibraryLogLevel;

foundation::LibraryLog& ffmpegLog() {
    // Never destroyed: FFmpeg may log from its own threads while the process ends.
    static auto* const kLog = new foundation::LibraryLog;
    return *kLog;
}

int ffmpegLevel(LibraryLogLevel level) {
    switch (level) {
        case LibraryLogLevel::none:
            return AV_LOG_QUIET;
        case LibraryLogLevel::error:
            return AV_LOG_ERROR;
        case LibraryLogLevel::warning:
            return AV_LOG_WARNING;
        case LibraryLogLevel::info:
            return AV_LOG_INFO;
        case LibraryLogLevel::debug:
            return AV_LOG_DEBUG;
    }
    return AV_LOG_ERROR;
}

// FFmpeg may build one line from several calls, so each thread keeps its unfinished line, cut at
// this length. The line is plain storage: FFmpeg logs from threads the process does not own, which
// may have no memory left to give, and where nothing may be registered to run at their end.
struct PendingLine {
    char text[1024];
    size_t used;
    int printPrefix;
};
thread_local PendingLine pending{{}, 0, 1};

void logFfmpegLine(void* context, int level, const char* format, va_list arguments) {
    if (level > av_log_get_level()) return;
    PendingLine& line = pending;
    char text[1024];
    av_log_format_line2(context, level, format, arguments, text, sizeof text, &line.printPrefix);
    for (const char* next = text; *next != '\0'; ++next) {
        if (*next == '\n') {
            ffmpegLog().write(std::string_view(line.text, line.used));
            line.used = 0;
        } else if (line.used < sizeof line.text) {
            line.text[line.used++] = *next;
        }
    }
}

void dropFfmpegLine(void*, int, const char*, va_list) {}

}  // namespace

void routeFfmpegLog(foundation::LibraryLogOptions options) {
    routeFfmpegLog(std::move(options), 2);
}

void routeFfmpegLog(foundation::LibraryLogOptions options, int fd) {
    const int level = ffmpegLevel(options.level);
    ffmpegLog().install(std::move(options), fd);
    av_log_set_level(level);
    av_log_set_callback(&logFfmpegLine);
}

void silenceFfmpegLog() {
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback(&dropFfmpegLine);
}

}  // namespace kiv::media
