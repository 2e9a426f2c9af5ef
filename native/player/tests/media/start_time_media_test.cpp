// The player's start against the real FFmpeg: the picture it starts with is the one every reader of
// the file counts to.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kiv::player
