#include "kiv/media/ffmpeg_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "kiv/foundation/unique_fd.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace kiv::media {
namespace {

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(got));
    return text;
}

// FFmpeg's messages reach the program's log whole: a line built from several calls is one line, with
// FFmpeg's own context tag after the program's prefix, and messages below the level are dropped.
TEST(FfmpegLog, LinesOfFfmpegGoBehindTheProgramsPrefix) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    foundation::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    routeFfmpegLog({"[test] ", foundation::LibraryLogLevel::warning}, writeEnd.get());

    AVFormatContext* context = avformat_alloc_context();
    av_log(context, AV_LOG_ERROR, "moov atom ");
    av_log(context, AV_LOG_ERROR, "not found\n");
    av_log(nullptr, AV_LOG_WARNING, "two\nlines\n");
    av_log(nullptr, AV_LOG_INFO, "too chatty\n");
    av_log(nullptr, AV_LOG_DEBUG, "far too chatty\n");
    avformat_free_context(context);

    // Back to FFmpeg's own handling before the pipe closes, for the tests that follow.
    av_log_set_callback(&av_log_default_callback);
    av_log_set_level(AV_LOG_INFO);
    writeEnd.reset();
    std::istringstream log(drain(readEnd.get()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("[test] [") && lines[0].find(" @ 0x") != std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("] moov atom not found")) << lines[0];
    EXPECT_EQ(lines[1], "[test] two");
    EXPECT_EQ(lines[2], "[test] lines");
}

// At the level `none` FFmpeg says nothing at all, errors included: a program whose standard error
// carries only its own lines.
TEST(FfmpegLog, TheLevelNoneSilencesFfmpeg) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    foundation::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    routeFfmpegLog({"[test] ", foundation::LibraryLogLevel::none}, writeEnd.get());
    av_log(nullptr, AV_LOG_PANIC, "panic\n");
    av_log(nullptr, AV_LOG_ERROR, "Invalid NAL unit size\n");
    av_log_set_callback(&av_log_default_callback);
    av_log_set_level(AV_LOG_INFO);
    writeEnd.reset();
    EXPECT_EQ(drain(readEnd.get()), "");
}

// A line FFmpeg builds from many calls is kept in a room of its own size on each thread, not grown:
// one longer than that is written cut to the room, and the next line is whole again.
TEST(FfmpegLog, ALineLongerThanItsRoomIsCut) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    foundation::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    routeFfmpegLog({"[test] ", foundation::LibraryLogLevel::error}, writeEnd.get());
    const std::string piece(100, 'x');
    for (int i = 0; i < 30; ++i) av_log(nullptr, AV_LOG_ERROR, "%s", piece.c_str());
    av_log(nullptr, AV_LOG_ERROR, "\nnext\n");
    av_log_set_callback(&av_log_default_callback);
    av_log_set_level(AV_LOG_INFO);
    writeEnd.reset();
    std::istringstream log(drain(readEnd.get()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[test] " + std::string(1024, 'x'));
    EXPECT_EQ(lines[1], "[test] next");
}

}  // namespace
}  // namespace kiv::media
