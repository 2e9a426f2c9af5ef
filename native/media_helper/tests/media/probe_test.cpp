/*
 * Checks what the probe reports for real media files made with ffmpeg: size, frame rate, rotation,
 * codec, duration and the audio layout. Some tests also encode the result or the failure as a
 * reply line, to pin the JSON the host receives. A few fixtures are changed after they are made,
 * by patching a track header or by copying the streams into another layout, so that one property
 * differs while the pictures stay the same. The last test compares the probe with ffprobe as a
 * second opinion.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kiv/media_helper/probe.hpp"
#include "kiv/media_helper/response_writer.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media_helper {
namespace {

using testsupport::ClipOptions;
using testsupport::TempDir;

// Sets the translation of the first track header's matrix (a version-0 'tkhd'), in pixels.
void setTranslation(const std::filesystem::path& file, int32_t tx, int32_t ty) {
    // Opened for reading and writing without truncation, so the rest of the movie stays as it is.
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    // These iterators read the stream's buffer directly and leave its state good, so the seekp and
    // write below still work after the whole file has been read.
    const std::string text((std::istreambuf_iterator<char>(io)), {});
    const size_t at = text.find("tkhd");
    ASSERT_NE(at, std::string::npos);
    // Version 1 stores its times and duration in 64 bits, which would move the matrix away from
    // the offsets used below.
    ASSERT_EQ(text[at + 4], 0) << "the fixture's track header is not version 0";
    // `at + 4` skips the type. In version 0 the matrix begins 40 bytes after that, and its seventh
    // and eighth values, the translation, lie 24 and 28 bytes further on, at 64 and 68.
    for (auto [offset, value] : {std::pair{at + 4 + 64, tx}, std::pair{at + 4 + 68, ty}}) {
        // The matrix stores these values as 16.16 fixed point, big-endian: 16 pixels become
        // 0x00100000, written as 00 10 00 00. The cast to unsigned keeps the shift well defined
        // for negative values.
        const uint32_t fixed = uint32_t(value) << 16;
        const char bytes[4] = {char(fixed >> 24), char(fixed >> 16), char(fixed >> 8), char(fixed)};
        io.seekp(std::streamoff(offset));
        io.write(bytes, 4);
    }
}

std::string replyLine(const Response& response) {
    auto line = encodeResponse(response);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A failed encoding gives an empty line, which the callers' comparisons then report too.
    EXPECT_TRUE(line.ok());
    return line.ok() ? *line : std::string();
}

TEST(Probe, AudioOnlyFileHasNoVideoKey) {
    TempDir dir;
    const auto file = testsupport::makeTone(dir.file("tone.m4a"), 0.5, 44100, 2, 440.0, {"-c:a", "aac"});
    auto result = Probe::run(file.string());
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_FALSE(result->video);
    ASSERT_TRUE(result->audio);
    EXPECT_EQ(result->audio->codec, "aac");
    EXPECT_EQ(result->audio->channels, 2);
    EXPECT_EQ(result->audio->sampleRate, 44100);
    EXPECT_TRUE(result->isPlayable);
    // Half a second is 500,000 ticks. The tolerance of 0.05 s covers about two AAC frames, as 1024
    // samples at 44100 Hz last 23 ms.
    EXPECT_NEAR(double(result->durationTicks), 500000, 50000);
    const std::string line = replyLine(Response::success("a", *result));
    // The key must be absent altogether, not present with a null value.
    EXPECT_EQ(line.find("\"video\""), std::string::npos) << line;
    EXPECT_NE(line.find(R"("audio":{"channels":2,"sampleRate":44100,"codec":"aac"})"), std::string::npos)
        << line;
}

TEST(Probe, MovieFacts) {
    TempDir dir;
    ClipOptions ntsc = testsupport::quickClip(64, 48, 0.5, "30000/1001");
    ntsc.audio = true;
    const auto plain = testsupport::makeClip(dir.file("ntsc.mov"), ntsc);
    // ffmpeg's "rotate=270" stores the matrix (0, 1, -1, 0): a quarter turn clockwise on screen.
    const auto turned = testsupport::runFfmpeg(
        {"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=270"}, dir.file("turned.mov"));
    const auto moved = testsupport::makeClip(dir.file("moved.mp4"), testsupport::quickClip(64, 48, 0.2));
    // A translation alone makes the transform non-identity, while the rotation stays 0 and the
    // size stays 64 by 48.
    setTranslation(moved, 16, 8);
    // A movie in fragments gives its rate by its shortest sample as well, not by an average.
    const auto fragmented = testsupport::runFfmpeg(
        {"-i", plain.string(), "-c", "copy", "-movflags", "frag_keyframe+empty_moov"}, dir.file("fragmented.mp4"));

    struct Case {
        std::filesystem::path file;
        // The size is the one seen on screen, so the quarter turn swaps 64 by 48 into 48 by 64.
        // The rate is compared by cross products, which lets 15360/512 match 30/1: 15360 * 1 = 30
        // * 512.
        int64_t width, height, numerator, denominator, rotation;
        bool nonIdentity;
    };
    for (const Case& c : {Case{plain, 64, 48, 30000, 1001, 0, false},
                          Case{turned, 48, 64, 30000, 1001, 90, true}, Case{moved, 64, 48, 30, 1, 0, true},
                          Case{fragmented, 64, 48, 30000, 1001, 0, false}}) {
        auto result = Probe::run(c.file.string());
        ASSERT_TRUE(result.ok()) << result.error().message;
        ASSERT_TRUE(result->video) << c.file;
        const VideoStream& v = *result->video;
        EXPECT_EQ(v.width, c.width) << c.file;
        EXPECT_EQ(v.height, c.height) << c.file;
        // The fraction is the track's time scale over its frame duration, not reduced (the mp4
        // muxer stores 30 frames a second as 512 units of 1/15360 s).
        EXPECT_EQ(v.frameRateNumerator * c.denominator, c.numerator * v.frameRateDenominator) << c.file;
        // For this file the fraction itself is pinned as well, since a cross product would also
        // accept a multiple such as 60000/2002.
        if (c.file == plain) {
            EXPECT_EQ(v.frameRateNumerator, 30000);
            EXPECT_EQ(v.frameRateDenominator, 1001);
        }
        EXPECT_EQ(v.rotationDegrees, c.rotation) << c.file;
        EXPECT_EQ(v.hasNonIdentityTransform, c.nonIdentity) << c.file;
        EXPECT_EQ(v.codec, "avc1");
        EXPECT_TRUE(result->isPlayable);
    }
    auto withSound = Probe::run(plain.string());
    ASSERT_TRUE(withSound.ok());
    ASSERT_TRUE(withSound->audio);
    EXPECT_EQ(withSound->audio->codec, "aac");
    EXPECT_EQ(withSound->audio->sampleRate, 48000);
    // 30000 / 1001 = 29.970. The video is read without a check here because the loop has already
    // asserted it for this same file.
    EXPECT_NEAR(withSound->video->nominalFrameRate, 29.97, 0.01);
}

TEST(Probe, MissingFileGivesProbeFailedWithTheErrorText) {
    TempDir dir;
    const std::string path = dir.file("missing.mov").string();
    auto result = Probe::run(path);
    ASSERT_FALSE(result.ok());
    // The message gives the file's name without its folder, although the probe was called with the
    // full path.
    EXPECT_EQ(result.error().message,
              "The media file \"missing.mov\" could not be opened: No such file or directory.");
    // The quotes around the file name must arrive escaped in the JSON, or the line would not
    // parse.
    EXPECT_EQ(
        replyLine(Response::failure("9", code::kProbeFailed, result.error().message)),
        R"({"id":"9","ok":false,"error":{"code":"probe-failed","message":"The media file \"missing.mov\" could not be opened: No such file or directory."}})");
}

TEST(Probe, UnreadableFileSaysTheFileIsDamagedInOurWords) {
    TempDir dir;
    // A WAVE file's header, then noise where its chunks should be.
    const auto file = dir.file("noise.mkv");
    // The length of 12 is needed because the header contains zero bytes; without it the string
    // would end after 6. The noise then reads as a chunk whose size, 0x5A5A5A5A, goes far beyond
    // the 4000 bytes that are there.
    std::ofstream(file, std::ios::binary) << std::string("RIFF\xA0\x0F\0\0WAVE", 12) << std::string(4000, '\x5A');
    auto result = Probe::run(file.string());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "The media file \"noise.mkv\" could not be read: The file is damaged.");
}

// What ffprobe reports for the first audio stream: "<sample rate>,<channels>".
std::string ffprobeAudio(const std::filesystem::path& file) {
    // The shell sees the path in single quotes, so the path must not contain one. If the command
    // cannot be started, the result is empty and the caller's comparison fails.
    const std::string command = "ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels "
                                "-of csv=p=0 '" + file.string() + "'";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        ::pclose(pipe);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

TEST(ProbeTest, AacChannelsAndRatesAreTheStreamsOwnInEveryContainer) {
    TempDir dir;
    // The channel count is paired with ffmpeg's name for the same layout; 5.1 is five channels and
    // a low-frequency one, hence 6.
    const std::vector<std::pair<int, std::string>> layouts = {{1, "mono"}, {2, "stereo"}, {6, "5.1"}};
    for (const std::string extension : {"m4a", "mp4", "mov"}) {
        for (const auto& [channels, layout] : layouts) {
            for (const int rate : {22050, 44100, 48000, 96000}) {
                // The name carries the whole combination, such as "6-48000.mov", so the files do
                // not overwrite one another and a failure trace tells which of the 36 it was.
                const std::string name = std::to_string(channels) + "-" + std::to_string(rate) + "." + extension;
                SCOPED_TRACE(name);
                const auto file = testsupport::runFfmpeg(
                    {"-f", "lavfi", "-i", "anullsrc=r=" + std::to_string(rate) + ":cl=" + layout, "-t", "0.2", "-c:a", "aac"},
                    dir.file(name));
                ASSERT_FALSE(file.empty());
                const auto probed = Probe::run(file.string());
                ASSERT_TRUE(probed.ok()) << probed.error().message;
                ASSERT_TRUE(probed->audio.has_value());
                EXPECT_EQ(probed->audio->channels, channels);
                EXPECT_EQ(probed->audio->sampleRate, rate);
                // ffprobe reads the same file independently, which tells a wrong probe from a
                // fixture that was not encoded as asked.
                EXPECT_EQ(ffprobeAudio(file), std::to_string(rate) + "," + std::to_string(channels));
            }
        }
    }
}

}  // namespace
}  // namespace kiv::media_helper
