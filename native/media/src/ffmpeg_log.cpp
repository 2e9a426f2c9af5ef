/*
 * Feeds FFmpeg's diagnostics to log() as whole lines: routeFfmpegLogs installs a callback that
 * gathers text per thread until a newline completes a line.
 */
#include "kiv/mediahelper/ffmpeg_log.hpp"

#include <cstdarg>
#include <string>

#include "kiv/mediahelper/response_writer.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace kiv::mediahelper {

namespace {

void logFfmpegLine(void* context, int level, const char* format, va_list arguments) {
    // A custom callback must check the level itself; only FFmpeg's default callback does so on its
    // own.
    if (level > av_log_get_level()) return;
    // FFmpeg may build one line from several calls, so each thread keeps its unfinished line.
    thread_local std::string pending;
    thread_local int printPrefix = 1;
    char text[1024];
    av_log_format_line2(context, level, format, arguments, text, sizeof text, &printPrefix);
    pending += text;
    std::string::size_type start = 0;
    for (auto feed = pending.find('\n'); feed != std::string::npos; feed = pending.find('\n', start)) {
        if (feed > start) log(std::string_view(pending).substr(start, feed - start));
        start = feed + 1;
    }
    // Keeps the unfinished tail for the next call.
    pending.erase(0, start);
}

}  // namespace

void routeFfmpegLogs() {
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(&logFfmpegLine);
}

}  // namespace kiv::mediahelper
