// A movie written in fragments: whole, it reads back like any movie; killed while it is written, it
// reads back to its last whole fragment, with our reader and with ffprobe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kiv/foundation/process.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/media/movie_writer.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media {
namespace {

namespace fs = std::filesystem;
using foundation::MediaTime;

enum class Ending { finished, killed };

// Writes `frames` pictures at 30 fps in fragments of one second with sound beside them; a killed
// writer never finishes and its process dies in the middle of the next fragment. False when the
// writer refused something.
bool writeFragmented(const fs::path& file, VideoCodecType codec, int frames, Ending ending) {
    MovieWriterOptions options;
    options.allowHardwareEncoder = false;
    options.fragmentSeconds = 1;
    auto writer = MovieWriter::create(file, MovieFileType::quickTimeMovie, options);
    if (!writer) return false;
    VideoEncodingSettings settings;
    settings.codec = codec;
    settings.width = 64;
    settings.height = 48;
    settings.expectedFrameRate = 30;
    auto video = (*writer)->addVideoInput(settings);
    auto sound = (*writer)->addAudioInput({AudioFormatType::aac, 48000, 1});
    if (!video || !sound || !(*writer)->startWriting()) return false;
    (*writer)->startSession(MediaTime::zero());
    std::vector<float> block(1600, 0.1f);
    for (int i = 0; i < frames; ++i) {
        auto picture = (*video)->pixelBufferPool().makeBuffer();
        if (!picture) return false;
        std::memset(picture->baseAddress(), i * 3, picture->bytesPerRow() * size_t(picture->height()));
        if (!(*video)->append(*picture, MediaTime::make(i, 30))) return false;
        if (!(*sound)->append(block, 1600, int64_t(i) * 1600)) return false;
    }
    if (ending == Ending::killed) ::kill(::getpid(), SIGKILL);
    (*video)->markAsFinished();
    (*sound)->markAsFinished();
    (*writer)->endSession(MediaTime::make(frames, 30));
    (*writer)->finishWriting();
    return (*writer)->status() == MovieWriter::Status::completed;
}

// Writes in a child process, as a recording that the machine kills would.
int writeAndGetKilled(const fs::path& file, VideoCodecType codec, int frames) {
    const pid_t child = ::fork();
    if (child == 0) {
        writeFragmented(file, codec, frames, Ending::killed);
        ::_exit(3);  // refused before the kill
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

int ffprobeFrames(const fs::path& file) {
    auto probe = foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                         "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                         file.string()});
    return probe ? std::atoi(probe->standardOutput.c_str()) : -1;
}

TEST(MovieWriterFragments, WholeMovieReadsBackLikeAnyOther) {
    testsupport::TempDir dir;
    const fs::path file = dir.file("whole.mov");
    ASSERT_TRUE(writeFragmented(file, VideoCodecType::h264, 75, Ending::finished));
    auto reader = MovieReader::open(file);
    ASSERT_TRUE(reader) << reader.error().message;
    const auto video = reader->tracks(MediaType::video);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video.front().sampleCount(), 75);
    EXPECT_NEAR(reader->duration().seconds(), 2.5, 0.05);
    EXPECT_EQ(reader->tracks(MediaType::audio).size(), 1u);
    EXPECT_EQ(ffprobeFrames(file), 75);
}

TEST(MovieWriterFragments, KilledWriterLeavesEveryWholeFragment) {
    testsupport::TempDir dir;
    for (const VideoCodecType codec : {VideoCodecType::h264, VideoCodecType::proRes422}) {
        SCOPED_TRACE(int(codec));
        const fs::path file = dir.file("killed-" + std::to_string(int(codec)) + ".mov");
        ASSERT_EQ(writeAndGetKilled(file, codec, 130), SIGKILL);
        auto reader = MovieReader::open(file);
        ASSERT_TRUE(reader) << reader.error().message;
        const auto video = reader->tracks(MediaType::video);
        ASSERT_EQ(video.size(), 1u);
        // Fragments of 30 pictures each; the encoder may still hold the last few pictures, and the
        // fragment being written when the kill came is lost.
        const int64_t kept = video.front().sampleCount();
        EXPECT_GE(kept, 60);
        EXPECT_LT(kept, 130);
        EXPECT_EQ(kept % 30, 0) << kept;
        // H.264 shows its pictures two places after their decoding, so without the next fragment
        // the movie ends that much earlier.
        EXPECT_NEAR(reader->duration().seconds(), kept / 30.0, 0.1);
        EXPECT_EQ(ffprobeFrames(file), kept);
    }
}

}  // namespace
}  // namespace kiv::media
