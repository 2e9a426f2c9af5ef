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
#include "kiv/media/edit_time.hpp"
#include "kiv/media/frame_grabber.hpp"
#include "kiv/media/media_probe.hpp"
#include "kiv/video_core/video_source.hpp"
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
    MediaTime start;  // exact, where ffmpeg shows it
};

// The pictures ffmpeg shows, in order, with their times: ffprobe's frame times beside the numbers
// read from ffmpeg's decode of the same frames.
std::vector<Shown> ffmpegPictures(const fs::path& movie, const testing::NumberLayout& layout = {}) {
    std::vector<Shown> shown;
    auto base = foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "stream=time_base", "-of", "csv=p=0", movie.string()});
    auto times = foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "frame=pts,pts_time", "-of", "csv=p=0", movie.string()});
    auto pixels =
        foundation::runProcess({"ffmpeg", "-v", "error", "-i", movie.string(), "-map", "0:v:0", "-vsync",
                                "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    if (!base.ok() || !times.ok() || !pixels.ok() || !base->status.success() || !times->status.success() ||
        !pixels->status.success()) {
        ADD_FAILURE() << "ffmpeg could not show " << movie;
        return shown;
    }
    const std::string& timeBase = base->standardOutput;
    EXPECT_EQ(timeBase.rfind("1/", 0), 0u) << timeBase;
    const int32_t scale = std::stoi(timeBase.substr(2));
    std::istringstream lines(times->standardOutput);
    const std::string& gray = pixels->standardOutput;
    const size_t pictureBytes = size_t(layout.width) * size_t(layout.height);
    std::string line;
    while (std::getline(lines, line)) {
        // A frame with side data gets a line of its own after its time.
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line.front()))) continue;
        const size_t at = shown.size() * pictureBytes;
        if (at + pictureBytes > gray.size()) break;
        const auto* bytes = reinterpret_cast<const uint8_t*>(gray.data() + at);
        const size_t comma = line.find(',');
        shown.push_back({testing::frameNumber(bytes, size_t(layout.width), 1, layout),
                         std::stod(line.substr(comma + 1)), MediaTime::make(std::stoll(line), scale)});
    }
    EXPECT_EQ(shown.size() * pictureBytes, gray.size()) << "a picture for every frame time";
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

// The picture a moment shows: its number and when it is shown, in seconds.
struct Picture {
    int number = -1;
    double seconds = NAN;
};

struct Moment {
    double asked;
    Picture expected;
};

struct Movie {
    std::string name;
    fs::path file;
    // ffmpeg shows a picture in an empty edit between others, which no edit shows.
    bool ffmpegAgrees = true;
    std::vector<Moment> moments;
};

// The grabber's picture at `time`, and the time it reports.
std::pair<Shown, MediaTime> grabbed(media::FrameGrabber& grabber, const MediaTime& time,
                                    const testing::NumberLayout& layout = {}) {
    auto frame = grabber.frameAt(time);
    EXPECT_TRUE(frame.ok()) << time.seconds() << ": " << (frame.ok() ? "" : frame.error().message);
    if (!frame.ok()) return {};
    const int number =
        testing::frameNumber(frame->image.pixels.data(), frame->image.bytesPerRow(), 3, layout);
    return {{number, frame->time.seconds(), frame->time}, frame->time};
}

// The frames library's picture at `seconds`.
Shown fromLibrary(NativeFrameReader& reader, double seconds, const testing::NumberLayout& layout = {}) {
    auto frame = reader.frame(seconds);
    EXPECT_TRUE(frame.ok()) << seconds << ": " << (frame.ok() ? "" : frame.error().errorDescription());
    if (!frame.ok()) return {};
    return {testing::frameNumber(frame->buffer, layout), frame->presentationTime.seconds(),
            frame->presentationTime};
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
            const Shown byLibrary = fromLibrary(**frames, m.asked);
            EXPECT_EQ(byLibrary.number, m.expected.number) << "frames library";
            EXPECT_NEAR(byLibrary.seconds, m.expected.seconds, 1e-6) << "frames library";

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

// A stream-copied cut's edit lasts a length that the media's clock does not hold in whole ticks
// (4.067 s at 15360 ticks a second). Asked at each picture's start rounded up to the microsecond, as
// a host's timeline asks, every reader shows that picture with its time: the edit's media lasts as
// long as the edit, so mapping a time through it moves no picture's start across the time asked.
// H.264 at 30 and 60 pictures a second, and HEVC; and a cut whose last key picture opens an open
// group of pictures, whose last pictures (decoded after it) are shown as ffmpeg shows them, and
// still 1 ms after their start.
TEST(PicturesThroughEdits, EveryReaderShowsEachPictureOfACutFromItsStart) {
    ts::TempDir dir;
    const struct {
        std::string name;
        int rate;
        std::vector<std::string> options;
        std::string from = "1.5";
        std::string length = "4";
        double seconds = 6;
        bool fractionalEdit = true;  // the cut's edit lasts no whole number of media ticks
    } sources[] = {
        {"h264", 30, {"-bf", "3", "-g", "48"}},
        {"hevc",
         30,
         {"-c:v", "libx265", "-x265-params", "bframes=3:keyint=48:log-level=error", "-tag:v", "hvc1"}},
        {"h264-60", 60, {"-bf", "3", "-g", "96"}},
        {"h264-open",
         30,
         {"-bf", "3", "-g", "48", "-x264-params", "open-gop=1:scenecut=0"},
         "3.1",
         "3.3",
         10,
         false},
    };
    const testing::NumberLayout& layout = testing::kLargeNumbers;
    for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        const fs::path base = testing::makeNumberedClip(dir.file(source.name + ".mp4"), source.seconds,
                                                        source.options, layout, source.rate);
        const fs::path cut =
            ts::runFfmpeg({"-ss", source.from, "-i", base.string(), "-t", source.length, "-c", "copy"},
                          dir.file(source.name + "-cut.mp4"));
        auto movie = media::MovieReader::open(cut);
        ASSERT_TRUE(movie.ok()) << movie.error().message;
        const media::Track track = movie->tracks(media::MediaType::video).front();
        const auto edits = media::pictureEdits(track);
        ASSERT_EQ(edits.size(), 1u);
        const MediaTime length = edits.front().target.duration;
        if (source.fractionalEdit) {
            ASSERT_NE(length.convertScale(track.naturalTimeScale()), length)
                << "an edit of whole media ticks";
        }

        auto frames = NativeFrameReader::open(cut);
        ASSERT_TRUE(frames.ok()) << frames.error().errorDescription();
        auto exact = media::FrameGrabber::open(cut);
        ASSERT_TRUE(exact.ok()) << exact.error().message;
        const auto pictures = ffmpegPictures(cut, layout);
        ASSERT_GE(pictures.size(), size_t(std::stod(source.length) * source.rate - 2));
        int wrong = 0;
        for (const Shown& picture : pictures) {
            const MediaTime asked = picture.start.convertScale(1000000, foundation::Rounding::up);
            const Shown byLibrary = fromLibrary(**frames, asked.seconds(), layout);
            const Shown byGrabber = grabbed(*exact, asked, layout).first;
            const Shown later = grabbed(*exact, asked + MediaTime::make(1, 1000), layout).first;
            wrong += byLibrary.number != picture.number || byGrabber.number != picture.number ||
                     later.number != picture.number;
            EXPECT_EQ(later.number, picture.number) << "exact thumbnail 1 ms after " << asked.value << " us";
            EXPECT_EQ(byLibrary.number, picture.number) << "frames library at " << asked.value << " us";
            EXPECT_EQ(byLibrary.start, picture.start) << "frames library at " << asked.value << " us";
            EXPECT_EQ(byGrabber.number, picture.number) << "exact thumbnail at " << asked.value << " us";
            EXPECT_EQ(byGrabber.start, picture.start) << "exact thumbnail at " << asked.value << " us";
            if (wrong > 3) break;
        }
    }
}

// Damaged sample timing is read one way by every reader: a sample lasting 2^32 - 1 ticks (which
// libavformat reads as -1), fragments whose samples last 0 ticks (each fragment's shown at once) or
// 2^32 - 1. The frames library and the exact thumbnails show the same picture at each time, with the
// same time.
TEST(PicturesThroughEdits, DamagedSampleTimingShowsEveryReaderTheSamePicture) {
    ts::TempDir dir;
    // A key frame a second, no reordering.
    const fs::path plain = testing::makeNumberedClip(dir.file("plain.mp4"), 3, {"-bf", "0", "-g", "30"});
    auto bytes = ts::readFileBytes(plain);
    const std::vector<std::string> stts{"moov", "trak", "mdia", "minf", "stbl", "stts"};
    const auto table = ts::findBoxPayload(bytes, stts);
    ASSERT_TRUE(table);
    ASSERT_EQ(ts::getU32(bytes, *table + 4), 1u) << "one duration for every sample";
    const uint32_t count = ts::getU32(bytes, *table + 8), delta = ts::getU32(bytes, *table + 12);
    std::vector<uint8_t> longSample;
    for (uint32_t field : {0u, 3u, 40u, delta, 1u, 0xFFFFFFFFu, count - 41, delta})
        ts::appendU32(longSample, field);
    ts::replaceBoxPayload(bytes, stts, longSample);
    ts::writeFileBytes(dir.file("long-sample.mp4"), bytes);
    const fs::path fragmented = ts::runFfmpeg(
        {"-i", plain.string(), "-c", "copy", "-movflags", "frag_keyframe+empty_moov+default_base_moof"},
        dir.file("fragmented.mp4"));
    auto lasting = [&](const std::string& name, uint32_t duration) {
        auto fragments = ts::readFileBytes(fragmented);
        ts::setFragmentSampleDurations(fragments, duration);
        ts::writeFileBytes(dir.file(name), fragments);
        return dir.file(name);
    };
    for (const fs::path& movie : {dir.file("long-sample.mp4"), lasting("no-durations.mp4", 0),
                                  lasting("long-durations.mp4", 0xFFFFFFFF)}) {
        SCOPED_TRACE(movie.filename().string());
        auto frames = NativeFrameReader::open(movie);
        ASSERT_TRUE(frames.ok()) << frames.error().errorDescription();
        auto exact = media::FrameGrabber::open(movie);
        ASSERT_TRUE(exact.ok()) << exact.error().message;
        for (const double seconds : {0.0, 0.5, 1.3, 1.4, 2.0, 2.9}) {
            const Shown byLibrary = fromLibrary(**frames, seconds);
            const Shown byGrabber = grabbed(*exact, MediaTime::fromSeconds(seconds, 1000000)).first;
            EXPECT_EQ(byGrabber.number, byLibrary.number) << seconds << " s";
            EXPECT_EQ(byGrabber.start, byLibrary.start) << seconds << " s";
        }
    }
}

// What a movie reader refuses as damage every reader refuses, every one in the reader's words and at
// once: an edit that starts before its media (one, or three thousand, which libavformat's edit
// handling would follow for minutes), and a fragment claiming more samples than the file holds
// (two hundred runs of 2^20 samples of no size in a few kilobytes, which take gigabytes as samples).
TEST(PicturesThroughEdits, EveryReaderRefusesDamageInTheReadersWords) {
    ts::TempDir dir;
    const fs::path numbered = testing::makeNumberedClip(dir.file("numbered.mp4"), 1);
    auto edited = [&](const std::string& name, const std::vector<EditEntry>& edits) {
        auto bytes = ts::readFileBytes(numbered);
        ts::replaceEditList(bytes, edits);
        ts::writeFileBytes(dir.file(name), bytes);
        return dir.file(name);
    };
    const fs::path fragmented = ts::runFfmpeg(
        {"-i", numbered.string(), "-c", "copy", "-movflags", "frag_keyframe+empty_moov+default_base_moof"},
        dir.file("fragmented.mp4"));
    const std::string beforeMedia = "The movie file is damaged: an edit starts before its media.";
    const struct {
        fs::path file;
        std::string message;
    } cases[] = {
        {edited("before-media.mp4", {{1000, -5}}), beforeMedia},
        {edited("many-before-media.mp4", std::vector<EditEntry>(3000, {1, -5})), beforeMedia},
        {ts::withEmptyRuns(fragmented, dir.file("claims.mp4"), 200, 1u << 20),
         "The movie file is damaged: a fragment holds more samples than the file."},
    };
    media::FrameGrabberOptions fast;
    fast.toleranceBefore = MediaTime::make(300, 600);
    fast.toleranceAfter = fast.toleranceBefore;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        auto probed = media::probeMedia(c.file);
        ASSERT_FALSE(probed.ok());
        EXPECT_EQ(probed.error().message, c.message) << "probe";
        auto frames = NativeFrameReader::open(c.file);
        ASSERT_FALSE(frames.ok());
        EXPECT_EQ(frames.error().errorDescription(), c.message) << "frames library";
        auto source = video_core::VideoSource::open(c.file);
        ASSERT_FALSE(source.ok());
        EXPECT_EQ(source.error().errorDescription(), c.message) << "cut-out";
        for (const auto& options : {media::FrameGrabberOptions{}, fast}) {
            auto grabber = media::FrameGrabber::open(c.file, options);
            ASSERT_FALSE(grabber.ok());
            EXPECT_EQ(grabber.error().message, c.message) << "thumbnails";
        }
    }
}

// Every reader of pictures reads the tracks it shows alone: damage in a movie's sound, for which
// libavformat refuses the whole file, takes nothing from its pictures; a movie without pictures is
// told so from its header, before fragments are read that are damaged (or a million long); and a
// file that is no movie at all is told so.
TEST(PicturesThroughEdits, ReadersOfPicturesReadThePicturesAlone) {
    ts::TempDir dir;
    for (const std::string_view damage : ts::kSoundDamages) {
        SCOPED_TRACE(damage);
        const auto path = ts::makeMovieWithDamagedSound(dir.file(std::string(damage) + ".mp4"), damage);
        auto frames = NativeFrameReader::open(path);
        ASSERT_TRUE(frames.ok()) << frames.error().errorDescription();
        auto frame = (*frames)->frame(0.5);
        ASSERT_TRUE(frame.ok()) << frame.error().errorDescription();
        EXPECT_NEAR(frame->presentationTime.seconds(), 0.5, 1e-6);
        EXPECT_TRUE(video_core::VideoSource::open(path).ok());
        auto grabber = media::FrameGrabber::open(path);
        ASSERT_TRUE(grabber.ok()) << grabber.error().message;
        auto picture = grabber->frameAt(MediaTime::make(1, 2));
        ASSERT_TRUE(picture.ok()) << picture.error().message;
        EXPECT_EQ(picture->time, MediaTime::make(1, 2));
    }

    const fs::path sound =
        ts::runFfmpeg({"-f", "lavfi", "-i", "sine=d=2:sample_rate=48000", "-c:a", "aac", "-movflags",
                       "frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "100000"},
                      dir.file("sound.mp4"));
    const fs::path claims = ts::withEmptyRuns(sound, dir.file("claims.mp4"), 200, 1u << 20);
    auto frames = NativeFrameReader::open(claims);
    ASSERT_FALSE(frames.ok());
    EXPECT_EQ(frames.error().errorDescription(), "The video source has no addressable video samples.");
    auto source = video_core::VideoSource::open(claims);
    ASSERT_FALSE(source.ok());
    EXPECT_EQ(source.error().errorDescription(), "The input has no video track.");
    auto grabber = media::FrameGrabber::open(claims);
    ASSERT_FALSE(grabber.ok());
    EXPECT_EQ(grabber.error().message, "The media file \"claims.mp4\" has no video track.");

    const fs::path matroska = testing::makeNumberedClip(dir.file("numbered.mkv"), 1);
    auto other = NativeFrameReader::open(matroska);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().errorDescription(),
              "The file \"numbered.mkv\" is not a movie: it does not begin with a movie's box.");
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
