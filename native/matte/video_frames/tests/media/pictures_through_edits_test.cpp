// Every reader of pictures shows the same picture at a time of a movie with an edit list: the frames
// library, and the frame grabber of the thumbnails, exact and with their half-second tolerance. The
// pictures are those the ffmpeg program shows, where its own edit handling is sound.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/media/frame_grabber.hpp"
#include "kiv/video_frames/native_frame_reader.hpp"
#include "video_fixtures.hpp"

namespace kiv::video_frames {
namespace {
namespace fs = std::filesystem;
namespace ts = kiv::testsupport;
using foundation::MediaTime;
using ts::EditEntry;

// The numbered clip's media: 30 pictures a second on a time scale of 15360, the first shown at
// 1024 (the B-frame delay), so picture n is at 1024 + 512 n.
constexpr int32_t kPictureTicks = 512;
constexpr int64_t kFirstPicture = 1024;
int64_t picture(int number) {
    return kFirstPicture + int64_t(number) * kPictureTicks;
}

// A picture as a reader returned it: its number and when it is shown, in seconds.
struct Shown {
    int number = -1;
    double seconds = NAN;
};

// The pictures ffmpeg shows, in order, with their times: ffprobe's frame times beside the numbers
// read from ffmpeg's decode of the same frames.
std::vector<Shown> ffmpegPictures(const fs::path& movie) {
    std::vector<Shown> shown;
    auto times = foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "frame=pts_time", "-of", "csv=p=0", movie.string()});
    auto pixels =
        foundation::runProcess({"ffmpeg", "-v", "error", "-i", movie.string(), "-map", "0:v:0", "-vsync",
                                "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    if (!times.ok() || !pixels.ok() || !times->status.success() || !pixels->status.success()) {
        ADD_FAILURE() << "ffmpeg could not show " << movie;
        return shown;
    }
    std::istringstream lines(times->standardOutput);
    const std::string& gray = pixels->standardOutput;
    constexpr size_t kPictureBytes = 64 * 48;
    std::string line;
    while (std::getline(lines, line)) {
        // A frame with side data gets a line of its own after its time.
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line.front()))) continue;
        const size_t at = shown.size() * kPictureBytes;
        if (at + kPictureBytes > gray.size()) break;
        const auto* bytes = reinterpret_cast<const uint8_t*>(gray.data() + at);
        shown.push_back({testing::frameNumber(bytes, 64, 1), std::stod(line)});
    }
    EXPECT_EQ(shown.size() * kPictureBytes, gray.size()) << "a picture for every frame time";
    return shown;
}

// What a player shows at `seconds` of ffmpeg's pictures: the last one shown at or before it, or
// the first.
Shown ffmpegShows(const std::vector<Shown>& pictures, double seconds) {
    if (pictures.empty()) return {};
    Shown at = pictures.front();
    for (const Shown& each : pictures)
        if (each.seconds <= seconds + 1e-9) at = each;
    return at;
}

struct Moment {
    double asked;
    Shown expected;
};

struct Movie {
    std::string name;
    fs::path file;
    // ffmpeg shows a picture in an empty edit between others, which no edit shows.
    bool ffmpegAgrees = true;
    std::vector<Moment> moments;
};

// The grabber's picture at `time`, and the time it reports.
std::pair<Shown, MediaTime> grabbed(media::FrameGrabber& grabber, const MediaTime& time) {
    auto frame = grabber.frameAt(time);
    EXPECT_TRUE(frame.ok()) << time.seconds() << ": " << (frame.ok() ? "" : frame.error().message);
    if (!frame.ok()) return {};
    const int number = testing::frameNumber(frame->image.pixels.data(), frame->image.bytesPerRow(), 3);
    return {{number, frame->time.seconds()}, frame->time};
}

TEST(PicturesThroughEdits, EveryReaderShowsThePicturesTheEditsShow) {
    ts::TempDir dir;
    const fs::path numbered = testing::makeNumberedClip(dir.file("numbered.mp4"), 8);
    const auto original = ts::readFileBytes(numbered);
    auto edited = [&](const std::string& name, const std::vector<EditEntry>& edits) {
        auto bytes = original;
        ts::replaceEditList(bytes, edits);
        const fs::path file = dir.file(name + ".mp4");
        ts::writeFileBytes(file, bytes);
        return file;
    };
    // Composition offsets put the last two pictures past the sum of the sample durations (8 s) in a
    // movie without an edit list: picture n is shown at (n + 2) / 30 s, up to 241 / 30 s.
    const fs::path fragmented =
        ts::runFfmpeg({"-i", numbered.string(), "-c", "copy", "-movflags", "frag_keyframe+empty_moov"},
                      dir.file("frag.mp4"));
    const fs::path bare =
        ts::runFfmpeg({"-i", numbered.string(), "-c", "copy", "-use_editlist", "0"}, dir.file("bare.mp4"));
    const double third = 1.0 / 30;
    // Times are asked in whole microseconds, as the thumbnails ask them: a picture at n / 30 s is
    // reached from the microsecond after it.
    const std::vector<Moment> delayed{{0, {0, 2 * third}},
                                      {4.0, {118, 4.0}},
                                      {8.0, {238, 8.0}},
                                      {8.033334, {239, 241 * third}},
                                      {9.0, {239, 241 * third}}};
    const Movie movies[] = {
        {"empty first edit",
         edited("gap-first", {{1000, -1}, {5000, picture(60)}}),
         true,
         {{0, {60, 1.0}},
          {0.5, {60, 1.0}},
          {0.999, {60, 1.0}},
          {2.5, {105, 2.5}},
          {60, {209, 1 + 149 * third}}}},
        {"empty middle edit",
         edited("gap-middle", {{1000, picture(0)}, {500, -1}, {1000, picture(60)}}),
         false,
         {{0.5, {15, 0.5}}, {1.2, {29, 29 * third}}, {1.5, {60, 1.5}}, {2.49, {89, 1.5 + 29 * third}}}},
        {"edit past the media",
         edited("past-media", {{1000, picture(0)}, {1000, 1000000000000}, {1000, picture(90)}}),
         true,
         {{0.5, {15, 0.5}}, {1.5, {29, 29 * third}}, {2.0, {90, 2.0}}, {2.99, {119, 2 + 29 * third}}}},
        {"four edits",
         edited("four",
                {{2000, picture(0)}, {2000, picture(120)}, {2000, picture(30)}, {1000, picture(180)}}),
         true,
         {{3.0, {150, 3.0}}, {6.97, {209, 6 + 29 * third}}, {7.5, {209, 6 + 29 * third}}}},
        {"cut after a key frame",
         ts::runFfmpeg({"-ss", "3.3", "-i", numbered.string(), "-c", "copy"}, dir.file("cut.mp4")),
         true,
         {{0, {99, 0}}, {0.033334, {100, third}}}},
        {"fragmented with B-frames", fragmented, true, delayed},
        {"B-frames without an edit list", bare, true, delayed},
    };
    for (const Movie& movie : movies) {
        SCOPED_TRACE(movie.name);
        auto frames = NativeFrameReader::open(movie.file);
        ASSERT_TRUE(frames.ok()) << frames.error().errorDescription();
        auto exact = media::FrameGrabber::open(movie.file);
        ASSERT_TRUE(exact.ok()) << exact.error().message;
        media::FrameGrabberOptions fast;
        fast.toleranceBefore = MediaTime::make(300, 600);
        fast.toleranceAfter = fast.toleranceBefore;
        auto tolerant = media::FrameGrabber::open(movie.file, fast);
        ASSERT_TRUE(tolerant.ok()) << tolerant.error().message;
        const auto pictures = movie.ffmpegAgrees ? ffmpegPictures(movie.file) : std::vector<Shown>{};
        for (const Moment& m : movie.moments) {
            SCOPED_TRACE(m.asked);
            if (movie.ffmpegAgrees) {
                const Shown byFfmpeg = ffmpegShows(pictures, m.asked);
                EXPECT_EQ(byFfmpeg.number, m.expected.number) << "as ffmpeg shows it";
                EXPECT_NEAR(byFfmpeg.seconds, m.expected.seconds, 1e-6) << "as ffmpeg shows it";
            }
            auto frame = (*frames)->frame(m.asked);
            ASSERT_TRUE(frame.ok()) << frame.error().errorDescription();
            EXPECT_EQ(testing::frameNumber(frame->buffer), m.expected.number) << "frames library";
            EXPECT_NEAR(frame->presentationTime.seconds(), m.expected.seconds, 1e-6) << "frames library";

            const MediaTime asked = MediaTime::fromSeconds(m.asked, 1000000);
            const Shown byGrabber = grabbed(*exact, asked).first;
            EXPECT_EQ(byGrabber.number, m.expected.number) << "exact thumbnail";
            EXPECT_NEAR(byGrabber.seconds, m.expected.seconds, 1e-6) << "exact thumbnail";

            // A tolerant picture is one an edit shows at the time it reports, near the time asked
            // for, or else the picture shown there.
            const auto [near, reported] = grabbed(*tolerant, asked);
            const Shown there = grabbed(*exact, reported).first;
            EXPECT_EQ(near.number, there.number) << "fast thumbnail at " << near.seconds;
            EXPECT_NEAR(near.seconds, there.seconds, 1e-6) << "fast thumbnail";
            if (near.number != m.expected.number) {
                EXPECT_LE(std::abs(near.seconds - m.asked), 0.5 + 1e-6) << "fast thumbnail";
            }
        }
    }
}

TEST(PicturesThroughEdits, NoReaderShowsAMovieWhoseEditsShowNoPicture) {
    ts::TempDir dir;
    auto bytes = ts::readFileBytes(testing::makeNumberedClip(dir.file("numbered.mp4"), 1));
    ts::replaceEditList(bytes, {{1000, -1}, {1000, 1000000000000}});
    const fs::path movie = dir.file("nothing.mp4");
    ts::writeFileBytes(movie, bytes);

    auto frames = NativeFrameReader::open(movie);
    ASSERT_TRUE(frames.ok()) << frames.error().errorDescription();
    auto grabber = media::FrameGrabber::open(movie);
    ASSERT_TRUE(grabber.ok()) << grabber.error().message;
    for (double seconds : {0.0, 1.5, 5.0}) {
        auto frame = (*frames)->frame(seconds);
        ASSERT_FALSE(frame.ok()) << seconds;
        EXPECT_EQ(frame.error().errorDescription(), "The requested video frame cannot be located.");
        auto picture = grabber->frameAt(MediaTime::fromSeconds(seconds, 1000));
        ASSERT_FALSE(picture.ok()) << seconds;
        EXPECT_EQ(picture.error().message.rfind("The video of \"nothing.mp4\" has no picture at ", 0), 0u)
            << picture.error().message;
    }
}

}  // namespace
}  // namespace kiv::video_frames
