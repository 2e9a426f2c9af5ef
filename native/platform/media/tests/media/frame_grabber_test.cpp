#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/media/frame_grabber.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/testsupport/iso_boxes.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media {
namespace {

using foundation::MediaTime;
using testsupport::ClipOptions;
using testsupport::TempDir;

FrameGrabberOptions box(int64_t width, int64_t height) {
    FrameGrabberOptions o;
    o.maximumWidth = width;
    o.maximumHeight = height;
    return o;
}

FrameGrabberOptions tolerant(double seconds) {
    FrameGrabberOptions o;
    o.toleranceBefore = MediaTime::fromSeconds(seconds, 600);
    o.toleranceAfter = o.toleranceBefore;
    return o;
}

MediaTime ms(int64_t value) {
    return MediaTime::make(value, 1000);
}

double brightness(const RgbImage& image, int x, int y) {
    const uint8_t* p = image.pixels.data() + size_t(y) * image.bytesPerRow() + size_t(x) * 3;
    return (p[0] + p[1] + p[2]) / 3.0;
}

// The names of this process's threads.
std::multiset<std::string> threadNames() {
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        names.insert(name);
    }
    return names;
}

TEST(FrameGrabber, DecoderWorkerThreadsAreNamedForTheirWorkNotAfterTheThreadThatOpened) {
    TempDir dir;
    const auto clip = testsupport::makeClip(dir.file("clip.mp4"));
    std::multiset<std::string> names;
    std::string openerName;
    std::thread opener([&] {
        ::pthread_setname_np(::pthread_self(), "kiv-test-opener");
        FrameGrabberOptions options;
        options.decoderThreads = 4;
        auto grabber = FrameGrabber::open(clip, options);
        ASSERT_TRUE(grabber.ok()) << grabber.error().message;
        ASSERT_TRUE(grabber->frameAt(MediaTime::zero()).ok());
        names = threadNames();
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        openerName = name;
    });
    opener.join();
    EXPECT_EQ(openerName, "kiv-test-opener") << "the opening thread keeps its own name";
    EXPECT_EQ(names.count("kiv-test-opener"), 1u) << "no worker took the opener's name";
    EXPECT_GE(names.count("kiv-decode-work"), 3u);
}

TEST(FrameGrabber, FitsThePictureInTheBoxWithoutEnlarging) {
    TempDir dir;
    const auto hd = testsupport::makeClip(dir.file("hd.mp4"), testsupport::quickClip(1920, 1080, 0.1, "30"));
    struct Case {
        int64_t width, height;
        int32_t expectedWidth, expectedHeight;
    };
    for (const Case& c : {Case{160, 90, 160, 90}, Case{320, 320, 320, 180}, Case{0, 100, 178, 100},
                          Case{4000, 4000, 1920, 1080}}) {
        auto grabber = FrameGrabber::open(hd, box(c.width, c.height));
        ASSERT_TRUE(grabber.ok()) << grabber.error().message;
        auto frame = grabber->frameAt(MediaTime::zero());
        ASSERT_TRUE(frame.ok()) << frame.error().message;
        EXPECT_EQ(frame->image.width, c.expectedWidth) << c.width << "x" << c.height;
        EXPECT_EQ(frame->image.height, c.expectedHeight) << c.width << "x" << c.height;
        EXPECT_EQ(frame->image.pixels.size(), size_t(c.expectedWidth) * c.expectedHeight * 3);
    }
}

TEST(FrameGrabber, ExactTakesTheFrameShownAtTheTimeTolerantMayTakeTheKeyFrame) {
    TempDir dir;
    // Ten frames a second with a key frame every second and reordered frames; the movie gets an
    // edit list that hides the reorder delay, the MPEG-4 file does not.
    for (const char* name : {"gop.mp4", "gop.mov"}) {
        SCOPED_TRACE(name);
        const auto file = testsupport::makeClip(
            dir.file(name), testsupport::quickClip(64, 48, 2.0, "10", {"-g", "10", "-bf", "2"}));
        auto exact = FrameGrabber::open(file);
        ASSERT_TRUE(exact.ok()) << exact.error().message;
        struct Case {
            int64_t requestedMs, expectedMs;
        };
        for (const Case& c : {Case{450, 400}, Case{400, 400}, Case{1000, 1000}, Case{1999, 1900}, Case{0, 0},
                              Case{-500, 0}, Case{60000, 1900}}) {
            auto frame = exact->frameAt(ms(c.requestedMs));
            ASSERT_TRUE(frame.ok()) << frame.error().message;
            EXPECT_EQ(frame->time, ms(c.expectedMs)) << c.requestedMs << " ms gave " << frame->time.seconds();
        }
        // The picture matches the time: the frame at 450 ms is the one at 400 ms, not the one at 500 ms.
        const auto at400 = exact->frameAt(ms(400))->image.pixels;
        EXPECT_EQ(exact->frameAt(ms(450))->image.pixels, at400);
        EXPECT_NE(exact->frameAt(ms(500))->image.pixels, at400);

        auto loose = FrameGrabber::open(file, tolerant(0.5));
        ASSERT_TRUE(loose.ok()) << loose.error().message;
        for (int64_t requested : {450, 1300, 700}) {
            auto frame = loose->frameAt(ms(requested));
            ASSERT_TRUE(frame.ok()) << frame.error().message;
            EXPECT_LE(std::abs(frame->time.seconds() - requested / 1000.0), 0.5 + 1e-9) << requested;
        }
        // Within half a second of 450 ms lies the key frame at 0, which needs no further decoding.
        EXPECT_EQ(loose->frameAt(ms(450))->time, MediaTime::zero());
    }
}

// An exact picture just before a key frame is decoded from the key frame before it. With reordered
// pictures a key frame is stored ahead of pictures shown before it, so the seek to such a time lands
// on a key frame shown too late: the search steps back one key frame, not to the start of the file.
TEST(FrameGrabber, DecodesAPictureFromTheKeyFrameBeforeIt) {
    TempDir dir;
    for (const char* name : {"gop.mp4", "gop.mov"}) {
        SCOPED_TRACE(name);
        // A key frame every second at 30 frames a second, three pictures reordered.
        const auto file = testsupport::makeClip(
            dir.file(name),
            testsupport::quickClip(64, 48, 8.0, "30", {"-g", "30", "-sc_threshold", "0", "-bf", "3"}));
        FrameGrabberOptions options;
        options.decoderThreads = 1;  // no frames held back by threads
        auto grabber = FrameGrabber::open(file, options);
        ASSERT_TRUE(grabber.ok()) << grabber.error().message;
        for (const int second : {7, 3, 5, 1}) {
            const FrameGrabberWork before = grabber->work();
            auto frame = grabber->frameAt(ms(second * 1000 - 10));
            ASSERT_TRUE(frame.ok()) << frame.error().message;
            EXPECT_EQ(frame->time, MediaTime::make(second * 30 - 1, 30)) << second;
            // The group of 30 pictures before the key frame, and the few the decoder holds back.
            EXPECT_LE(grabber->work().packetsDecoded - before.packetsDecoded, 36) << second;
            EXPECT_LE(grabber->work().seeks - before.seeks, 2) << second;
        }
    }
    // MPEG-TS seeks by time to a packet before it, whatever it is, and so finds the key frame after
    // it again on a step back of a tick, or none past the last: the search steps back further, not
    // to the start of the file.
    const auto stream = testsupport::makeClip(
        dir.file("gop.ts"),
        testsupport::quickClip(64, 48, 8.0, "30", {"-g", "30", "-sc_threshold", "0", "-bf", "3"}));
    FrameGrabberOptions options;
    options.decoderThreads = 1;
    auto grabber = FrameGrabber::open(stream, options);
    ASSERT_TRUE(grabber.ok()) << grabber.error().message;
    for (const int second : {7, 3, 5}) {
        const FrameGrabberWork before = grabber->work();
        auto frame = grabber->frameAt(ms(second * 1000 - 10));
        ASSERT_TRUE(frame.ok()) << frame.error().message;
        EXPECT_EQ(frame->time, MediaTime::make(second * 30 - 1, 30)) << second;
        // The group of 30 pictures before the key frame and a few more, not every second before.
        EXPECT_LE(grabber->work().packetsDecoded - before.packetsDecoded, 45) << second;
    }
}

TEST(FrameGrabber, TimesCountFromTheStartOfStreamsThatStartLate) {
    TempDir dir;
    // MPEG-TS starts its clock late and seeks only roughly, without an index.
    const auto file = testsupport::makeClip(dir.file("clip.ts"), testsupport::quickClip(64, 48, 1.0, "30"));
    auto grabber = FrameGrabber::open(file);
    ASSERT_TRUE(grabber.ok()) << grabber.error().message;
    struct Case {
        int64_t requestedMs;
        MediaTime expected;
    };
    for (const Case& c : {Case{0, MediaTime::zero()}, Case{500, MediaTime::make(15, 30)},
                          Case{510, MediaTime::make(15, 30)}, Case{0, MediaTime::zero()}}) {
        auto frame = grabber->frameAt(ms(c.requestedMs));
        ASSERT_TRUE(frame.ok()) << frame.error().message;
        EXPECT_EQ(frame->time, c.expected) << c.requestedMs << " ms gave " << frame->time.seconds();
    }
}

// Pictures that show their own number, counted from 0: ten columns of `width` / 10 pixels, the
// first the lowest bit, each white where its bit is set and black where not.
std::string numberedPictures(int width, int height, double seconds) {
    return "color=c=gray:s=" + std::to_string(width) + "x" + std::to_string(height) +
           ":r=30:d=" + std::to_string(seconds) +
           ",geq=lum='if(mod(floor(N/pow(2,floor(X*10/W))),2),235,16)':cb=128:cr=128";
}

// The number a picture of numberedPictures shows, read at the middle of each column.
int pictureNumber(const RgbImage& image) {
    int number = 0;
    for (int bit = 0; bit < 10; ++bit)
        if (brightness(image, image.width * (2 * bit + 1) / 20, image.height / 2) > 128) number |= 1 << bit;
    return number;
}

// When ffmpeg's decode shows each picture of a file's video, in the order it gives them out, on its
// streams' clock in seconds. A picture it gives out without a time (AVI's last ones, reordered) is
// shown a thirtieth of a second after the one before, as the ffmpeg program counts them on.
std::vector<double> pictureTimes(const std::filesystem::path& file) {
    auto run = foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "frame=best_effort_timestamp_time", "-of", "csv=p=0", file.string()});
    std::vector<double> times;
    if (!run || !run->status.success()) return times;
    std::istringstream lines(run->standardOutput);
    for (std::string line; std::getline(lines, line);) {
        double time = 0;
        if (std::sscanf(line.c_str(), "%lf", &time) == 1)
            times.push_back(time);
        else if (line.rfind("N/A", 0) == 0 && !times.empty())
            times.push_back(times.back() + 1 / 30.0);
    }
    return times;
}

// Every picture is reached, from the first, in every container libavformat reads, B-frames or not,
// indexed or not, whether the sound starts before the pictures (MPEG-TS, whose timeline then starts
// with the sound) or not: an exact picture is the one ffmpeg's decode shows at the time, with its
// time, and a time before the first picture gets the first; one that is not exact lies within half a
// second and is the picture ffmpeg shows at the time it answers.
TEST(FrameGrabber, ReachesEveryPictureFromTheFirstInEveryContainer) {
    TempDir dir;
    constexpr int kPictures = 180;  // six seconds at 30 a second
    struct File {
        std::string name;
        std::vector<std::string> options;
    };
    const std::vector<std::string> reordered{"-bf", "3", "-g", "48"};
    const std::vector<File> files{
        // x264's defaults: a single key picture, three reordered.
        {"direct.ts", {}},
        {"plain.ts", reordered},
        {"flat.ts", {"-bf", "0", "-g", "48"}},
        {"named.mp4", {"-f", "mpegts", "-bf", "3"}},
        {"plain.mkv", reordered},
        {"plain.flv", reordered},
        {"plain.avi", reordered},
    };
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        std::vector<std::string> args{
            "-f",       "lavfi",   "-i",      numberedPictures(160, 32, kPictures / 30.0),
            "-f",       "lavfi",   "-i",      "sine=d=6",
            "-c:v",     "libx264", "-preset", "veryfast",
            "-pix_fmt", "yuv420p", "-c:a",    "aac",
            "-shortest"};
        args.insert(args.end(), f.options.begin(), f.options.end());
        const auto file = testsupport::runFfmpeg(args, dir.file(f.name));
        // The pictures' times on the file's timeline, which starts where the file does.
        const auto span = testsupport::probedSpan(file);
        ASSERT_TRUE(span);
        std::vector<double> shownAt = pictureTimes(file);
        ASSERT_EQ(shownAt.size(), size_t(kPictures));
        const int pictures = kPictures;
        for (double& time : shownAt) time -= span->start;
        ASSERT_GE(shownAt.front(), 0);
        ASSERT_LT(shownAt.front(), 0.1);
        // The picture shown at a time: the last one shown at or before it, or else the first.
        auto expected = [&](double seconds) {
            const auto after = std::upper_bound(shownAt.begin(), shownAt.end(), seconds + 1e-6);
            return after == shownAt.begin() ? 0 : int(after - shownAt.begin()) - 1;
        };
        std::vector<double> times{0, 0.5, 1.0, 2.0, 5.99, 60};
        for (const int picture : {0, 1, 2, 15, 30, 47, 48, 49, 95, 96, 150, pictures - 2, pictures - 1})
            times.push_back(shownAt[size_t(picture)] + 1e-6);  // ffprobe rounds to the microsecond

        auto exact = FrameGrabber::open(file);
        ASSERT_TRUE(exact.ok()) << exact.error().message;
        for (const double seconds : times) {
            auto frame = exact->frameAt(MediaTime::fromSeconds(seconds, 1000000));
            ASSERT_TRUE(frame.ok()) << seconds << " s: " << frame.error().message;
            const int picture = expected(seconds);
            EXPECT_EQ(pictureNumber(frame->image), picture) << seconds << " s";
            EXPECT_NEAR(frame->time.seconds(), shownAt[size_t(picture)], 1e-3) << seconds << " s";
        }
        auto loose = FrameGrabber::open(file, tolerant(0.5));
        ASSERT_TRUE(loose.ok()) << loose.error().message;
        for (const double seconds : times) {
            auto frame = loose->frameAt(MediaTime::fromSeconds(seconds, 1000000));
            ASSERT_TRUE(frame.ok()) << seconds << " s: " << frame.error().message;
            const double shown = frame->time.seconds();
            EXPECT_LE(std::abs(shown - std::clamp(seconds, shownAt.front(), shownAt.back())), 0.5 + 1e-3)
                << seconds << " s gave " << shown;
            EXPECT_EQ(pictureNumber(frame->image), expected(shown)) << seconds << " s gave " << shown;
        }
    }
}

TEST(FrameGrabber, TurnsThePictureUpright) {
    TempDir dir;
    ClipOptions o =
        testsupport::quickClip(64, 48, 0.2, "10", {"-vf", "drawbox=x=0:y=0:w=16:h=16:color=white:t=fill"});
    o.source = "color";
    const auto plain = testsupport::makeClip(dir.file("plain.mov"), o);
    // ffmpeg's "rotate=270" stores the matrix (0, 1, -1, 0): a quarter turn clockwise on screen.
    const auto turned = testsupport::runFfmpeg(
        {"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=270"}, dir.file("turned.mov"));

    auto upright = FrameGrabber::open(turned);
    ASSERT_TRUE(upright.ok()) << upright.error().message;
    EXPECT_EQ(upright->preferredTransform().b, 1);
    auto frame = upright->frameAt(MediaTime::zero());
    ASSERT_TRUE(frame.ok()) << frame.error().message;
    ASSERT_EQ(frame->image.width, 48);
    ASSERT_EQ(frame->image.height, 64);
    // The white corner at the stored top left is now at the top right.
    EXPECT_GT(brightness(frame->image, 40, 8), 200);
    EXPECT_LT(brightness(frame->image, 8, 8), 50);

    FrameGrabberOptions asStored;
    asStored.appliesPreferredTransform = false;
    auto stored = FrameGrabber::open(turned, asStored);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    auto storedFrame = stored->frameAt(MediaTime::zero());
    ASSERT_TRUE(storedFrame.ok());
    EXPECT_EQ(storedFrame->image.width, 64);
    EXPECT_GT(brightness(storedFrame->image, 8, 8), 200);
}

// A copy of a movie whose header comes last that our own movie reader refuses, as damaged, though
// libavformat would read it: a box at the end of the header claims more bytes than the header holds.
std::vector<uint8_t> withOverlongLastBox(std::vector<uint8_t> bytes) {
    const auto moov = testsupport::findBoxPayload(bytes, {"moov"});
    EXPECT_TRUE(moov && *moov - 8 + testsupport::getU32(bytes, *moov - 8) == bytes.size());
    if (!moov) return bytes;
    testsupport::putU32(bytes, *moov - 8, testsupport::getU32(bytes, *moov - 8) + 8);
    testsupport::appendU32(bytes, 1000);
    for (char c : std::string("free")) bytes.push_back(uint8_t(c));
    return bytes;
}

// A movie's edit list decides which picture shows when, whatever the count of its edits: the picture
// at each time is the one of the plain movie at the media time its edit shows there, and its time is
// on the edited timeline. A movie our own reader cannot read is refused in its words, as every
// reader refuses it, never handed to libavformat's edit handling.
TEST(FrameGrabber, FollowsTheEditListWhateverItsLength) {
    TempDir dir;
    // Ten frames a second, each its own picture, stored in presentation order (media ticks of 1/10240 s).
    const auto plain = testsupport::makeClip(
        dir.file("plain.mp4"),
        testsupport::quickClip(64, 48, 2.0, "10", {"-g", "10", "-bf", "0", "-use_editlist", "1"}));
    const auto original = testsupport::readFileBytes(plain);
    const auto mdhd = testsupport::findBoxPayload(original, {"moov", "trak", "mdia", "mdhd"});
    ASSERT_TRUE(mdhd);
    ASSERT_EQ(testsupport::getU32(original, *mdhd + 12), 10240u) << "the media time scale";
    auto at = [](int32_t mediaMs) { return mediaMs * 10240 / 1000; };
    using Edits = std::vector<testsupport::EditEntry>;
    struct Case {
        std::string name;
        Edits edits;
        std::vector<std::tuple<int64_t, int64_t, int64_t>> frames;  // asked, media shown, time reported (ms)
        bool alsoUnread = false;  // a copy our reader refuses is tried too
    };
    const Case cases[] = {
        // One tick each, showing the media's start: each a thousandth of a second of the first picture.
        {"ticks", Edits(300, {1, 0, 1}), {{0, 0, 0}, {150, 0, 150}, {5000, 0, 299}}},
        {"late", {{500, -1, 1}, {2000, 0, 1}}, {{0, 0, 500}, {700, 200, 700}, {2450, 1900, 2400}}, true},
        {"trimmed", {{1000, at(1000), 1}}, {{0, 1000, 0}, {450, 1400, 400}, {5000, 1900, 900}}, true},
        {"cut", {{500, 0, 1}, {500, at(1500), 1}}, {{400, 400, 400}, {600, 1600, 600}, {999, 1900, 900}}},
        // A time in the gap shows the last picture before it.
        {"gap", {{500, 0, 1}, {300, -1, 1}, {500, at(1000), 1}}, {{600, 400, 400}, {900, 1100, 900}}},
        {"dwell", {{1000, at(1000), 0}, {500, 0, 1}}, {{300, 1000, 0}, {1200, 200, 1200}}},
    };
    auto reference = FrameGrabber::open(plain);
    ASSERT_TRUE(reference.ok()) << reference.error().message;
    for (const Case& c : cases) {
        auto bytes = original;
        testsupport::replaceEditList(bytes, c.edits);
        std::vector<std::pair<std::string, std::vector<uint8_t>>> copies{{c.name, bytes}};
        if (c.alsoUnread) copies.emplace_back(c.name + "-unread", withOverlongLastBox(bytes));
        for (const auto& [name, copy] : copies) {
            SCOPED_TRACE(name);
            const auto edited = dir.file(name + ".mp4");
            testsupport::writeFileBytes(edited, copy);
            const auto read = MovieReader::open(edited);
            ASSERT_EQ(read.ok(), name == c.name);
            auto grabber = FrameGrabber::open(edited);
            if (!read.ok()) {
                ASSERT_FALSE(grabber.ok());
                EXPECT_EQ(grabber.error().message, read.error().message);
                continue;
            }
            ASSERT_TRUE(grabber.ok()) << grabber.error().message;
            for (const auto& [asked, shown, reported] : c.frames) {
                auto frame = grabber->frameAt(ms(asked));
                ASSERT_TRUE(frame.ok()) << asked << " ms: " << frame.error().message;
                EXPECT_EQ(frame->time, ms(reported)) << asked << " ms gave " << frame->time.seconds();
                EXPECT_EQ(frame->image.pixels, reference->frameAt(ms(shown))->image.pixels) << asked << " ms";
            }
        }
    }
}

// A fragmented movie's edit without a length shows the rest of its media: every picture, the last
// two (shown past the summed sample durations) included, at its own time to the tick. An edit whose
// length overflows is damaged timing, refused as the movie reader refuses it.
TEST(FrameGrabber, FollowsAFragmentedMoviesEditWithoutALength) {
    TempDir dir;
    auto options = testsupport::fragmentedWithEditList();
    options.insert(options.end(), {"-g", "30", "-bf", "3"});
    const auto movie =
        testsupport::makeClip(dir.file("fragmented.mp4"), testsupport::quickClip(64, 48, 2.0, "30", options));
    auto grabber = FrameGrabber::open(movie);
    ASSERT_TRUE(grabber.ok()) << grabber.error().message;
    for (const int picture : {0, 1, 29, 57, 58, 59}) {
        auto frame = grabber->frameAt(MediaTime::make(2 * picture + 1, 60));
        ASSERT_TRUE(frame.ok()) << picture << ": " << frame.error().message;
        EXPECT_EQ(frame->time, MediaTime::make(picture, 30)) << picture << " gave " << frame->time.seconds();
    }

    const auto tooLong =
        testsupport::withWideEditList(movie, dir.file("long.mp4"), {{uint64_t(INT64_MAX), 1024}});
    auto refused = FrameGrabber::open(tooLong);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "The movie file is damaged: the edit list overflows.");
}

TEST(FrameGrabber, RefusesWhatHasNoPicture) {
    TempDir dir;
    auto missing = FrameGrabber::open(dir.file("missing.mov"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message,
              "The media file \"missing.mov\" could not be opened: No such file or directory.");

    const auto tone = testsupport::makeTone(dir.file("tone.wav"), 0.1);
    auto audio = FrameGrabber::open(tone);
    ASSERT_FALSE(audio.ok());
    EXPECT_EQ(audio.error().message, "The media file \"tone.wav\" has no video track.");

    const auto file = testsupport::makeClip(dir.file("clip.mp4"), testsupport::quickClip(64, 48, 0.2, "10"));
    auto grabber = FrameGrabber::open(file);
    ASSERT_TRUE(grabber.ok());
    auto invalid = grabber->frameAt(MediaTime::invalid());
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().message, "A picture can only be taken at a numeric time.");
}

}  // namespace
}  // namespace kiv::media
