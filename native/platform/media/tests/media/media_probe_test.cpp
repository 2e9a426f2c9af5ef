#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/media/frame_grabber.hpp"
#include "kiv/media/media_probe.hpp"
#include "kiv/testsupport/iso_boxes.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media {
namespace {

using foundation::AffineTransform;
using foundation::fourCharCode;
using foundation::MediaTime;
using testsupport::ClipOptions;
using testsupport::TempDir;

// ffmpeg names the turn the other way round: its "rotate=270" stores the matrix (0, 1, -1, 0),
// which shows the picture turned a quarter clockwise.
std::filesystem::path quarterTurned(const TempDir& dir, const std::filesystem::path& source) {
    return testsupport::runFfmpeg({"-i", source.string(), "-c", "copy", "-metadata:s:v:0", "rotate=270"},
                                  dir.file("turned.mov"));
}

// Sets the translation of the first track header's matrix (a version-0 'tkhd').
void setTranslation(const std::filesystem::path& file, int32_t tx, int32_t ty) {
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(io)), {});
    const std::string text(bytes.begin(), bytes.end());
    const size_t at = text.find("tkhd");
    ASSERT_NE(at, std::string::npos);
    const size_t payload = at + 4;
    ASSERT_EQ(bytes[payload], 0) << "the fixture's track header is not version 0";
    auto put = [&](size_t offset, int32_t value) {
        io.seekp(std::streamoff(offset));
        const uint32_t u = uint32_t(value);
        const char be[4] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
        io.write(be, 4);
    };
    put(payload + 40 + 24, tx * 65536);
    put(payload + 40 + 28, ty * 65536);
}

// A movie of a picture source in H.264 and a 440 Hz sine of `soundSeconds` in AAC, with more
// output options.
std::filesystem::path pictureAndSound(const std::filesystem::path& file, const std::string& picture,
                                      double soundSeconds, const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {
        "-f",   "lavfi",   "-i",       picture,
        "-f",   "lavfi",   "-i",       "sine=frequency=440:duration=" + std::to_string(soundSeconds),
        "-c:v", "libx264", "-pix_fmt", "yuv420p",
        "-c:a", "aac"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return testsupport::runFfmpeg(arguments, file);
}

TEST(MediaProbe, AudioOnlyFileHasNoVideoTrack) {
    TempDir dir;
    const auto file = testsupport::makeTone(dir.file("tone.m4a"), 0.5, 48000, 2, 440.0, {"-c:a", "aac"});
    auto info = probeMedia(file);
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_TRUE(info->videoTracks.empty());
    ASSERT_EQ(info->audioTracks.size(), 1u);
    EXPECT_EQ(info->audioTracks[0].codec, fourCharCode("aac "));
    EXPECT_EQ(info->audioTracks[0].channels, 2u);
    EXPECT_EQ(info->audioTracks[0].sampleRate, 48000);
    EXPECT_TRUE(info->isPlayable);
    EXPECT_NEAR(info->duration.seconds(), 0.5, 0.05);
}

TEST(MediaProbe, OtherContainersGoThroughLibavformat) {
    TempDir dir;
    const auto wav = testsupport::makeTone(dir.file("tone.wav"), 0.25, 44100, 1);
    auto audio = probeMedia(wav);
    ASSERT_TRUE(audio.ok()) << audio.error().message;
    ASSERT_EQ(audio->audioTracks.size(), 1u);
    EXPECT_EQ(audio->audioTracks[0].codec, fourCharCode("lpcm"));
    EXPECT_EQ(audio->audioTracks[0].channels, 1u);
    EXPECT_EQ(audio->audioTracks[0].sampleRate, 44100);
    EXPECT_NEAR(audio->duration.seconds(), 0.25, 0.01);

    // Without a frame count libavformat guesses the length from the first frames' bit rate: a
    // tone that falls silent after a second makes that guess 2.2 s for 3 s.
    const auto mp3 = testsupport::makeTone(
        dir.file("tone.mp3"), 3.0, 44100, 1, 440.0,
        {"-af", "volume=enable='gt(t,1)':volume=0", "-c:a", "libmp3lame", "-q:a", "0", "-write_xing", "0"});
    auto mp3Info = probeMedia(mp3);
    ASSERT_TRUE(mp3Info.ok()) << mp3Info.error().message;
    ASSERT_EQ(mp3Info->audioTracks.size(), 1u);
    EXPECT_EQ(mp3Info->audioTracks[0].codec, fourCharCode(".mp3"));
    EXPECT_NEAR(mp3Info->duration.seconds(), 3.0, 0.06);

    const auto mkv =
        testsupport::makeClip(dir.file("clip.mkv"), testsupport::quickClip(64, 48, 0.5, "30000/1001"));
    auto video = probeMedia(mkv);
    ASSERT_TRUE(video.ok()) << video.error().message;
    ASSERT_EQ(video->videoTracks.size(), 1u);
    const VideoTrackInfo& track = video->videoTracks[0];
    EXPECT_EQ(track.codec, fourCharCode("avc1"));
    EXPECT_EQ(track.naturalSize, (foundation::Size{64, 48}));
    EXPECT_EQ(track.minFrameDuration, MediaTime::make(1001, 30000));
    EXPECT_FLOAT_EQ(track.nominalFrameRate, float(30000.0 / 1001.0));
    EXPECT_TRUE(track.preferredTransform.isIdentity());
    EXPECT_TRUE(video->isPlayable);
}

TEST(MediaProbe, MovieTrackTimingAndSize) {
    TempDir dir;
    ClipOptions o = testsupport::quickClip(64, 48, 0.5, "30000/1001");
    o.audio = true;
    const auto file = testsupport::makeClip(dir.file("ntsc.mov"), o);
    auto info = probeMedia(file);
    ASSERT_TRUE(info.ok()) << info.error().message;
    ASSERT_EQ(info->videoTracks.size(), 1u);
    ASSERT_EQ(info->audioTracks.size(), 1u);
    const VideoTrackInfo& video = info->videoTracks[0];
    EXPECT_EQ(video.codec, fourCharCode("avc1"));
    EXPECT_EQ(video.naturalSize, (foundation::Size{64, 48}));
    EXPECT_EQ(video.minFrameDuration.value, 1001);
    EXPECT_EQ(video.minFrameDuration.timescale, 30000);
    EXPECT_NEAR(video.nominalFrameRate, 29.97, 0.01);
    EXPECT_TRUE(video.preferredTransform.isIdentity());
    EXPECT_EQ(info->audioTracks[0].codec, fourCharCode("aac "));
    EXPECT_TRUE(info->isPlayable);
}

// A fragmented movie lasts to the end of its last fragment, also where its header holds the samples
// of the first fragment and states their length alone.
TEST(MediaProbe, FragmentedMovies) {
    TempDir dir;
    for (const std::string flags : {"frag_keyframe+empty_moov", "frag_keyframe+default_base_moof"}) {
        SCOPED_TRACE(flags);
        ClipOptions o = testsupport::quickClip(64, 48, 1.0);
        o.videoOptions.insert(o.videoOptions.end(), {"-movflags", flags, "-g", "10"});
        const auto file = testsupport::makeClip(dir.file("fragmented.mp4"), o);
        auto info = probeMedia(file);
        ASSERT_TRUE(info.ok()) << info.error().message;
        ASSERT_EQ(info->videoTracks.size(), 1u);
        EXPECT_NEAR(info->duration.seconds(), 1.0, 0.05);
        EXPECT_EQ(info->videoTracks[0].nominalFrameRate, 30);
        EXPECT_EQ(info->videoTracks[0].naturalSize, (foundation::Size{64, 48}));
    }
}

// What a movie holds follows the samples that are there, whatever times its fragments state: every
// sample lasting 2^32-1 units of its time scale, or the fragments starting 49 days late. A sample,
// and a stretch no sample fills, counts for at most 10 s, where the whole movies measure as before.
TEST(MediaProbe, HeldMediaFollowsTheSamplesThatAreThere) {
    TempDir dir;
    auto movie = [&](const std::string& name, std::vector<std::string> options) {
        options.insert(options.begin(), {"-preset", "ultrafast"});
        return pictureAndSound(dir.file(name), "testsrc2=size=64x48:rate=30:duration=2", 2, options);
    };
    const auto fragmented = movie("fragmented.mp4", {"-movflags", "+frag_keyframe+empty_moov"});
    auto patched = [&](const std::string& name, auto patch) {
        auto bytes = testsupport::readFileBytes(fragmented);
        patch(bytes);
        testsupport::writeFileBytes(dir.file(name), bytes);
        return dir.file(name);
    };
    struct Case {
        std::filesystem::path file;
        double least, most;  // seconds
    };
    const Case cases[] = {
        {fragmented, 2.0, 2.1},
        {movie("plain.mp4", {}), 2.0, 2.1},
        // 60 pictures and 88 blocks of sound, each counted for 10 s.
        {patched("durations.mp4",
                 [](auto& bytes) { testsupport::setFragmentSampleDurations(bytes, 0xFFFFFFFF); }),
         2.0, 900},
        // Its 2 s after 10 s that no sample fills.
        {patched("late.mp4", [](auto& bytes) { testsupport::delayFragments(bytes, 49 * 86400); }), 12.0,
         12.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        const auto held = heldMediaSeconds(c.file);
        ASSERT_TRUE(held);
        EXPECT_GE(*held, c.least);
        EXPECT_LE(*held, c.most);
    }
}

// A long picture, a gap and a late start count in full as far as the lengths the headers state
// reach: a slideshow of four pictures of 30 s each over 60 s of sound (whole, in another container,
// and fragmented with and without the movie extends header that states its length), and 60 s of
// sound behind an empty edit of 30 s.
TEST(MediaProbe, HeldMediaCountsWhatTheHeadersStateInFull) {
    TempDir dir;
    auto slideshow = [&](const std::string& name, const std::vector<std::string>& options) {
        return pictureAndSound(dir.file(name), "testsrc=size=64x48:rate=1/30:duration=120", 60, options);
    };
    // Without B-frames: the fragments of a movie of so few pictures time them as they are then.
    const auto fragmented =
        slideshow("fragmented.mp4", {"-bf", "0", "-movflags", "frag_keyframe+empty_moov+default_base_moof"});
    // Its fragments' data lies after their own headers, so the movie header may grow.
    auto bytes = testsupport::readFileBytes(fragmented);
    const auto mvex = testsupport::findBoxPayload(bytes, {"moov", "mvex"});
    ASSERT_TRUE(mvex);
    std::vector<uint8_t> extended(bytes.begin() + long(*mvex),
                                  bytes.begin() + long(*mvex - 8 + testsupport::getU32(bytes, *mvex - 8)));
    for (const uint32_t field : {16u, 0x6D656864u /* mehd */, 0u /* version 0 */, 120000u /* of 1000 */})
        testsupport::appendU32(extended, field);
    testsupport::replaceBoxPayload(bytes, {"moov", "mvex"}, extended);
    testsupport::writeFileBytes(dir.file("stated.mp4"), bytes);
    // The same with the first picture's samples in the movie header, whose track headers then state
    // their length alone (30 s); the user data gives up the room the movie extends header takes, so
    // that the samples stay where the chunk offsets say.
    const auto firstInHeader = slideshow("header.mp4", {"-bf", "0", "-g", "1", "-movflags", "frag_keyframe"});
    auto withHeader = testsupport::readFileBytes(firstInHeader);
    const auto udta = testsupport::findBoxPayload(withHeader, {"moov", "udta"});
    ASSERT_TRUE(udta);
    ASSERT_GE(testsupport::getU32(withHeader, *udta - 8), 8u + 16u);
    const auto mvexInHeader = testsupport::findBoxPayload(withHeader, {"moov", "mvex"});
    ASSERT_TRUE(mvexInHeader);
    std::vector<uint8_t> longer(
        withHeader.begin() + long(*mvexInHeader),
        withHeader.begin() + long(*mvexInHeader - 8 + testsupport::getU32(withHeader, *mvexInHeader - 8)));
    for (const uint32_t field : {16u, 0x6D656864u /* mehd */, 0u /* version 0 */, 120000u /* of 1000 */})
        testsupport::appendU32(longer, field);
    testsupport::replaceBoxPayload(withHeader, {"moov", "mvex"}, longer);
    const auto shorter = testsupport::findBoxPayload(withHeader, {"moov", "udta"});
    std::vector<uint8_t> room;
    testsupport::appendU32(room, testsupport::getU32(withHeader, *shorter - 8) - 8 - 16);
    testsupport::appendU32(room, 0x66726565u /* free */);
    room.resize(testsupport::getU32(room, 0));
    testsupport::replaceBoxPayload(withHeader, {"moov", "udta"}, room);
    testsupport::writeFileBytes(dir.file("stated-header.mp4"), withHeader);
    const auto tone = testsupport::makeTone(dir.file("tone.m4a"), 60, 44100, 1, 440.0, {"-c:a", "aac"});
    struct Case {
        std::filesystem::path file;
        double least, most;  // seconds
    };
    const Case cases[] = {
        {slideshow("slideshow.mp4", {}), 120, 120},
        {slideshow("slideshow.mkv", {}), 120, 120},
        {dir.file("stated.mp4"), 120, 120},
        {dir.file("stated-header.mp4"), 120, 120},
        // No header states a length: the pictures count for 10 s each, under 60 s of sound.
        {fragmented, 60, 60.1},
        {testsupport::runFfmpeg({"-itsoffset", "30", "-i", tone.string(), "-c", "copy"},
                                dir.file("late.m4a")),
         90, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        const auto held = heldMediaSeconds(c.file);
        ASSERT_TRUE(held);
        EXPECT_GE(*held, c.least - 0.05);
        EXPECT_LE(*held, c.most + 0.05);
    }
}

// Every reader of a file that is no movie counts from the same time 0, the file's start as ffprobe
// states it (where the ffmpeg program's seeks count from): the length, the tracks' ranges, what the
// file holds and the thumbnails' times alike, whether its pictures or its sound come first, and
// however far into the file its first picture lies.
TEST(MediaProbe, OtherContainersCountFromTheFileStart) {
    TempDir dir;
    const auto pictures =
        testsupport::makeClip(dir.file("pictures.mp4"), testsupport::quickClip(64, 48, 4, "30"));
    const auto sound = testsupport::makeTone(dir.file("sound.m4a"), 6, 44100, 1, 440.0, {"-c:a", "aac"});
    // The pictures from `picturesAt`, the sound from `soundAt`, on the streams' clock.
    auto join = [&](const std::string& name, double picturesAt, double soundAt) {
        return testsupport::runFfmpeg(
            {"-itsoffset", std::to_string(picturesAt), "-i", pictures.string(), "-itsoffset",
             std::to_string(soundAt), "-i", sound.string(), "-map", "0:v", "-map", "1:a", "-c", "copy"},
            dir.file(name));
    };
    const std::filesystem::path files[] = {
        join("intro.mkv", 2, 0),
        join("intro.ts", 2, 0),
        join("intro.flv", 2, 0),
        join("late.mkv", 0, 3),
        join("late.ts", 0, 3),
        join("late.flv", 0, 3),
        // Pictures from past libavformat's first look at the file, which gives them its start.
        join("far.mkv", 7, 0),
        join("far.ts", 9, 0),
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        const auto span = testsupport::probedSpan(file);
        ASSERT_TRUE(span);
        const auto firstPicture = testsupport::firstPacketTime(file, "v:0");
        const auto firstSound = testsupport::firstPacketTime(file, "a:0");
        ASSERT_TRUE(firstPicture && firstSound);
        const double picturesFrom = *firstPicture - span->start;
        const auto info = probeMedia(file);
        ASSERT_TRUE(info) << info.error().message;
        EXPECT_NEAR(info->duration.seconds(), span->duration, 0.002);
        ASSERT_EQ(info->videoTracks.size(), 1u);
        ASSERT_EQ(info->audioTracks.size(), 1u);
        // Matroska and FLV state no track's length, and so no range.
        if (file.extension() == ".ts") {
            EXPECT_NEAR(info->videoTracks[0].timeRange.start.seconds(), picturesFrom, 1e-6);
            EXPECT_NEAR(info->audioTracks[0].timeRange.start.seconds(), *firstSound - span->start, 1e-6);
        }
        const auto held = heldMediaSeconds(file);
        ASSERT_TRUE(held);
        // MPEG-TS states its length to its last packets' starts, a few packets short of what it holds.
        EXPECT_NEAR(*held, span->duration, file.extension() == ".ts" ? 0.25 : 0.05);
        auto grabber = FrameGrabber::open(file);
        ASSERT_TRUE(grabber) << grabber.error().message;
        // Before the first picture, the first; a moment after the picture a second later, that one.
        for (const double shown : {picturesFrom, picturesFrom + 1}) {
            const double at = shown == picturesFrom ? 0 : shown + 0.001;
            const auto frame = grabber->frameAt(MediaTime::make(std::llround(at * 1e6), 1000000));
            ASSERT_TRUE(frame) << frame.error().message;
            EXPECT_NEAR(frame->time.seconds(), shown, 1e-4);
        }
    }
}

TEST(MediaProbe, TransformsAreReportedAsStored) {
    TempDir dir;
    const auto plain = testsupport::makeClip(dir.file("plain.mov"), testsupport::quickClip(64, 48, 0.2));
    const auto turned = quarterTurned(dir, plain);
    auto info = probeMedia(turned);
    ASSERT_TRUE(info.ok()) << info.error().message;
    ASSERT_EQ(info->videoTracks.size(), 1u);
    const AffineTransform& t = info->videoTracks[0].preferredTransform;
    EXPECT_EQ(t.a, 0);
    EXPECT_EQ(t.b, 1);
    EXPECT_EQ(t.c, -1);
    EXPECT_EQ(t.d, 0);
    const auto shown = info->videoTracks[0].transformedSize();
    EXPECT_EQ(std::abs(shown.width), 48);
    EXPECT_EQ(std::abs(shown.height), 64);

    setTranslation(plain, 10, 20);
    auto moved = probeMedia(plain);
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    EXPECT_EQ(moved->videoTracks[0].preferredTransform, AffineTransform::translation(10, 20));
}

TEST(MediaProbe, RefusesWhatIsNotReadableMedia) {
    TempDir dir;
    auto missing = probeMedia(dir.file("missing.mov"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message,
              "The media file \"missing.mov\" could not be opened: No such file or directory.");
    auto missingOther = probeMedia(dir.file("missing.mkv"));
    ASSERT_FALSE(missingOther.ok());
    EXPECT_EQ(missingOther.error().message,
              "The media file \"missing.mkv\" could not be opened: No such file or directory.");

    // Text is no media whatever it is called: the movie reader's words, as for a text named .mov.
    std::ofstream(dir.file("text.mkv")) << "not a movie at all";
    auto text = probeMedia(dir.file("text.mkv"));
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message,
              "The file \"text.mkv\" is not a movie: it does not begin with a movie's box.");

    auto folder = probeMedia(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_NE(folder.error().message.find("is not a regular file."), std::string::npos);
}

}  // namespace
}  // namespace kiv::media
