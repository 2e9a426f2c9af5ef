// The player's start against the real FFmpeg: the picture it starts with is the one every reader of
// the file counts to.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/player/ffmpeg_decoder.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::player {
namespace {

using testsupport::runFfmpeg;

// A start a moment before the sixth picture (FFmpeg starts with the first picture at or after it)
// shows that picture: in a movie on the timeline its edit lists give, where its pictures lie behind
// an empty edit of 1 s (FFmpeg's own start would be its first picture's); in other files from the
// file's start, which their sound gives where it comes before the pictures. What a file is, is told
// by what it holds, never by its name.
TEST(PlayerStartTest, StartsAtTheTimeEveryReaderCountsTo) {
    testsupport::TempDir dir;
    const auto pictures =
        testsupport::makeClip(dir.file("pictures.mp4"), testsupport::quickClip(64, 48, 2, "10", {"-g", "5"}));
    const auto sound = testsupport::makeTone(dir.file("sound.m4a"), 3, 44100, 1, 440.0, {"-c:a", "aac"});
    auto behind = [&](const std::string& name, bool withSound) {
        std::vector<std::string> args = {"-itsoffset", "1", "-i", pictures.string()};
        if (withSound) args.insert(args.end(), {"-i", sound.string(), "-map", "0:v", "-map", "1:a"});
        args.insert(args.end(), {"-c", "copy"});
        return runFfmpeg(args, dir.file(name));
    };
    auto which = foundation::runProcess({"sh", "-c", "command -v ffmpeg"});
    ASSERT_TRUE(which.ok() && which->status.success());
    const std::string ffmpeg = which->standardOutput.substr(0, which->standardOutput.find('\n'));
    const auto expected =
        testsupport::runProgram({ffmpeg, "-v", "error", "-i", pictures.string(), "-vf",
                                 "select=eq(n\\,5),scale=64:48:flags=bilinear,format=rgba", "-frames:v", "1",
                                 "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"});
    ASSERT_EQ(expected.code, 0) << expected.err;
    ASSERT_EQ(expected.out.size(), 64u * 48 * 4);
    auto renamed = [&](const std::filesystem::path& file, const std::string& name) {
        std::filesystem::copy_file(file, dir.file(name));
        return dir.file(name);
    };
    const auto movie = behind("behind.mov", false);
    const auto transport = behind("intro.ts", true);
    struct Case {
        std::filesystem::path file;
        bool isMovie;
    };
    for (const auto& [file, isMovie] :
         {Case{movie, true}, Case{behind("intro.mkv", true), false}, Case{transport, false},
          Case{renamed(movie, "behind.mkv"), true}, Case{renamed(transport, "intro.mp4"), false}}) {
        SCOPED_TRACE(file.filename().string());
        double picturesFrom = 1;
        if (!isMovie) {
            const auto span = testsupport::probedSpan(file);
            const auto first = testsupport::firstPacketTime(file, "v:0");
            ASSERT_TRUE(span && first);
            picturesFrom = *first - span->start;
        }
        Arguments arguments;
        arguments.input = file;
        arguments.ffmpeg = ffmpeg;
        arguments.title = "T";
        arguments.width = 64;
        arguments.height = 48;
        arguments.fps = 10;
        arguments.start = picturesFrom + 0.5 - 0.001;
        const auto played = testsupport::runProgram(FfmpegDecoder::commandLine(arguments));
        ASSERT_EQ(played.code, 0) << played.err;
        ASSERT_GE(played.out.size(), expected.out.size());
        EXPECT_TRUE(played.out.compare(0, expected.out.size(), expected.out) == 0);
    }
}

// The index of the picture among `pictures` (each `size` bytes) that the first `size` bytes of
// `played` equal; -1 when none does.
int pictureIndex(const std::string& pictures, const std::string& played, size_t size) {
    if (played.size() < size) return -1;
    for (size_t at = 0; at + size <= pictures.size(); at += size)
        if (pictures.compare(at, size, played, 0, size) == 0) return int(at / size);
    return -1;
}

// The time at which FFmpeg is told to seek in the input (the "-ss" before "-i"); the file's start
// where it is not told to seek.
double inputSeek(const std::vector<std::string>& line) {
    const auto input = std::find(line.begin(), line.end(), "-i");
    const auto seek = std::find(line.begin(), input, "-ss");
    return seek == input ? 0.0 : std::stod(*(seek + 1));
}

// In MPEG-TS, MPEG-PS, FLV and AVI files FFmpeg's seek may land on a key picture after the time
// asked for, and near the file's start skip the first group of pictures: the player starts at the
// picture at the start all the same, from 0 at the very first, with B-frames and key pictures 1.6 s
// apart, or 20 s apart. Each start lies a moment before its picture (FFmpeg starts with the first picture at
// or after it), on the timeline from the file's start, which the sound gives where it comes first. The
// decoding goes back no further than it must: in Matroska, whose seek is exact, not at all; in the
// others not past the key picture before the one the start needs.
TEST(PlayerStartTest, StartsAtThePictureAtTheStartWhereFfmpegsSeekLandsLater) {
    testsupport::TempDir dir;
    auto clip = testsupport::quickClip(64, 48, 16, "30", {"-bf", "3", "-g", "48"});
    clip.audio = true;
    clip.source = "testsrc";  // draws its count into every picture, so that no two are alike
    const auto pictures = testsupport::makeClip(dir.file("pictures.mp4"), clip);
    const auto sound = testsupport::makeTone(dir.file("sound.m4a"), 20, 44100, 1, 440.0, {"-c:a", "aac"});
    auto copied = [&](const std::string& name) {
        return runFfmpeg({"-i", pictures.string(), "-c", "copy"}, dir.file(name));
    };
    // The pictures 3 s after the sound's start.
    auto behind = [&](const std::string& name) {
        return runFfmpeg({"-itsoffset", "3", "-i", pictures.string(), "-i", sound.string(), "-map", "0:v",
                          "-map", "1:a", "-c", "copy"},
                         dir.file(name));
    };
    // MPEG-PS holds MPEG-2 pictures, with key pictures as far apart and B-frames between.
    const auto programStream = runFfmpeg(
        {"-i", pictures.string(), "-c:v", "mpeg2video", "-g", "48", "-bf", "2", "-q:v", "2", "-f", "vob"},
        dir.file("plain.mpg"));
    auto which = foundation::runProcess({"sh", "-c", "command -v ffmpeg"});
    ASSERT_TRUE(which.ok() && which->status.success());
    const std::string ffmpeg = which->standardOutput.substr(0, which->standardOutput.find('\n'));
    const size_t size = 64u * 48 * 4;
    auto decodeAll = [&](const std::filesystem::path& file) {
        const auto decoded = testsupport::runProgram({ffmpeg, "-v", "error", "-i", file.string(), "-vf",
                                                      "scale=64:48:flags=bilinear,format=rgba", "-f",
                                                      "rawvideo", "-pix_fmt", "rgba", "pipe:1"});
        EXPECT_EQ(decoded.code, 0) << decoded.err;
        return decoded.out;
    };
    const std::string h264 = decodeAll(pictures);
    const std::string mpeg2 = decodeAll(programStream);
    // Key pictures 20 s apart, as screen recordings may hold them: further apart than any fixed lead.
    auto sparse = testsupport::quickClip(
        64, 48, 65, "30", {"-bf", "3", "-g", "600", "-keyint_min", "600", "-sc_threshold", "0"});
    sparse.source = "testsrc";
    const auto sparsePictures = testsupport::makeClip(dir.file("sparse.mp4"), sparse);
    const auto sparseTs = runFfmpeg({"-i", sparsePictures.string(), "-c", "copy"}, dir.file("sparse.ts"));
    const std::string sparseH264 = decodeAll(sparsePictures);

    struct Case {
        std::filesystem::path file;
        int picture;  // the picture at the start; the start 0 for picture 0
        const std::string& decoded;
        int seekFrom;  // the earliest picture whose time the seek may go back to
    };
    const auto flv = copied("plain.flv");
    const auto avi = copied("plain.avi");
    const auto ts = copied("plain.ts");
    const auto mkv = copied("plain.mkv");
    const auto lateTs = behind("late.ts");
    const auto lateFlv = behind("late.flv");
    const auto lateMkv = behind("late.mkv");
    const std::vector<Case> cases = {
        {flv, 0, h264, 0},
        {avi, 0, h264, 0},
        {ts, 0, h264, 0},
        {ts, 30, h264, 0},
        {flv, 75, h264, 0},
        {lateTs, 209, h264, 145},
        {lateTs, 420, h264, 337},
        {lateFlv, 420, h264, 337},
        {ts, 420, h264, 337},
        {programStream, 420, mpeg2, 337},
        {programStream, 75, mpeg2, 1},
        {mkv, 75, h264, 75},
        {mkv, 420, h264, 420},
        {lateMkv, 209, h264, 209},
        {sparseTs, 1000, sparseH264, 599},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string() + " at picture " + std::to_string(c.picture));
        Arguments arguments;
        arguments.input = c.file;
        arguments.ffmpeg = ffmpeg;
        arguments.title = "T";
        arguments.width = 64;
        arguments.height = 48;
        arguments.fps = 30;
        double picturesFrom = 0;
        if (c.picture > 0) {
            const auto span = testsupport::probedSpan(c.file);
            const auto first = testsupport::firstPacketTime(c.file, "v:0");
            ASSERT_TRUE(span && first);
            picturesFrom = *first - span->start;
            arguments.start = picturesFrom + c.picture / 30.0 - 0.001;
        }
        const auto line = FfmpegDecoder::commandLine(arguments);
        if (c.seekFrom > 0) {
            EXPECT_GE(inputSeek(line), picturesFrom + c.seekFrom / 30.0 - 0.01);
        }
        const auto played = testsupport::runProgram(line);
        ASSERT_EQ(played.code, 0) << played.err;
        EXPECT_EQ(pictureIndex(c.decoded, played.out, size), c.picture);
    }
}

}  // namespace
}  // namespace kiv::player
