// What a camera recording needs of the movie writer. A movie written in fragments: whole, it reads
// back like any movie; killed while it is written, it reads back to its last whole fragment, with
// our reader and with ffprobe. Pictures in the camera's own 4:2:0 layout, in either range.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kiv/foundation/process.hpp"
#include "kiv/media/frame_grabber.hpp"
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
    auto probe =
        foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file.string()});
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

// Killed before its first fragment, the movie still has its header (a disk that fills then must not
// leave a file no player opens), and a sound copy likewise.
TEST(MovieWriterFragments, KilledBeforeTheFirstFragmentTheMovieHasItsHeader) {
    testsupport::TempDir dir;
    const fs::path file = dir.file("early.mov");
    ASSERT_EQ(writeAndGetKilled(file, VideoCodecType::h264, 12), SIGKILL);
    auto reader = MovieReader::open(file);
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(reader->tracks(MediaType::video).size(), 1u);
    EXPECT_EQ(reader->tracks(MediaType::audio).size(), 1u);
    auto probe = foundation::runProcess(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file.string()});
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->standardOutput, "video\naudio\n");
}

// Writes three gray 4:2:0 pictures of luma `luma` in `layout` and gives the middle of the second
// as it decodes to RGB, with the file's colour range.
struct GrayRead {
    int red = -1;
    std::string range;
};
GrayRead writeGray(const fs::path& file, VideoCodecType codec, PixelFormat layout, uint8_t luma) {
    MovieWriterOptions options;
    options.allowHardwareEncoder = false;
    auto writer = MovieWriter::create(file, MovieFileType::quickTimeMovie, options);
    if (!writer) return {};
    VideoEncodingSettings settings;
    settings.codec = codec;
    settings.width = 64;
    settings.height = 48;
    MovieInputOptions input;
    input.pictureFormat = layout;
    auto video = (*writer)->addVideoInput(settings, input);
    if (!video || !(*writer)->startWriting()) return {};
    (*writer)->startSession(MediaTime::zero());
    auto pool = PixelBufferPool::create({64, 48, layout, 4});
    if (!pool) return {};
    for (int i = 0; i < 3; ++i) {
        auto picture = pool->makeBuffer();
        if (!picture) return {};
        std::memset(picture->baseAddress(0), luma, picture->bytesPerRow(0) * 48);
        std::memset(picture->baseAddress(1), 128, picture->bytesPerRow(1) * 24);
        if (!(*video)->append(*picture, MediaTime::make(i, 30))) return {};
    }
    (*video)->markAsFinished();
    (*writer)->endSession(MediaTime::make(3, 30));
    (*writer)->finishWriting();
    if ((*writer)->status() != MovieWriter::Status::completed) return {};
    GrayRead read;
    auto grabber = FrameGrabber::open(file);
    if (!grabber) return read;
    auto frame = grabber->frameAt(MediaTime::make(1, 30));
    if (!frame) return read;
    read.red = frame->image.pixels[24 * frame->image.bytesPerRow() + 32 * 3];
    auto probe = foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "stream=color_range", "-of", "csv=p=0", file.string()});
    if (probe) read.range = probe->standardOutput.substr(0, probe->standardOutput.find('\n'));
    return read;
}

TEST(MovieWriterCameraLayout, TakesFourTwoZeroPicturesInEitherRange) {
    testsupport::TempDir dir;
    // Luma 200 is 214 in RGB in video range and 200 in full range.
    const struct {
        VideoCodecType codec;
        PixelFormat layout;
        int red;
        const char* range;
    } cases[] = {{VideoCodecType::h264, PixelFormat::yuv420v, 214, "tv"},
                 {VideoCodecType::h264, PixelFormat::yuv420f, 200, "pc"},
                 {VideoCodecType::proRes422, PixelFormat::yuv420v, 214, "tv"},
                 {VideoCodecType::proRes422HQ, PixelFormat::yuv420f, 200, "tv"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        const GrayRead read =
            writeGray(dir.file("gray-" + std::to_string(n++) + ".mov"), c.codec, c.layout, 200);
        EXPECT_NEAR(read.red, c.red, 3);
        EXPECT_EQ(read.range, c.range);
    }
}

TEST(MovieWriterCameraLayout, RefusesPicturesOfAnotherLayout) {
    testsupport::TempDir dir;
    auto writer = MovieWriter::create(dir.file("mixed.mov"), MovieFileType::quickTimeMovie);
    ASSERT_TRUE(writer);
    VideoEncodingSettings settings;
    settings.width = 64;
    settings.height = 48;
    MovieInputOptions input;
    input.pictureFormat = PixelFormat::yuv420v;
    auto video = (*writer)->addVideoInput(settings, input);
    ASSERT_TRUE(video);
    ASSERT_TRUE((*writer)->startWriting());
    (*writer)->startSession(MediaTime::zero());
    auto bgra = PixelBuffer::create(64, 48, PixelFormat::bgra);
    ASSERT_TRUE(bgra);
    EXPECT_FALSE((*video)->append(*bgra, MediaTime::zero()));
    EXPECT_EQ((*writer)->error().value_or(foundation::Error{}).message,
              "A picture of 64x48 does not fit the video track of 64x48 420v pictures.");
    (*writer)->cancelWriting();

    input.pictureFormat = PixelFormat::x420;
    auto refused = MovieWriter::create(dir.file("x420.mov"), MovieFileType::quickTimeMovie);
    ASSERT_TRUE(refused);
    EXPECT_FALSE((*refused)->addVideoInput(settings, input));
}

}  // namespace
}  // namespace kiv::media
