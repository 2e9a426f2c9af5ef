/*
 * Checks which paths, numbers and names the validators accept, and the exact sentence they give
 * for the ones they refuse. A validator returns either the accepted value or an error with a
 * message; the tests read the value directly and compare the message word for word. The field name
 * passed in, such as video.width, becomes part of that message. Only the file and folder test puts
 * anything on disk, inside a temporary folder.
 */
#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "kiv/exporter/protocol/encode_settings.hpp"
#include "kiv/exporter/protocol/validate.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::exporter {
namespace {

// Gives the message of a refused value and an empty string for an accepted one, so comparing it
// with a message also fails when the value was let through.
template <class T>
std::string refusalOf(const Validated<T>& validated) {
    return validated ? "" : validated.error().message;
}

TEST(ValidateTest, AbsolutePath) {
    struct Case {
        std::string path;
        const char* result;  // the standardized path, or the message
    };
    // The NUL cases pass their length, since a string built from the literal alone would end at
    // the NUL: "/tmp/a\0b" is 8 characters. "a\0b" is relative too, yet the NUL is what gets
    // reported. "/tmp/.." is refused because it comes down to the root once standardized.
    const Case cases[] = {
        {"/tmp/a.mov", "/tmp/a.mov"},
        {"/tmp/./x/../a.mov", "/tmp/a.mov"},
        {"//tmp//a.mov/", "/tmp/a.mov"},
        {"/../a", "/a"},
        {"", "output must be an absolute path."},
        {"movie.mp4", "output must be an absolute path."},
        {"~/movie.mp4", "output must be an absolute path."},
        {std::string("/tmp/a\0b", 8), "output holds a NUL character, so it names no file."},
        {std::string("/\0", 2), "output holds a NUL character, so it names no file."},
        {std::string("a\0b", 3), "output holds a NUL character, so it names no file."},
        {"/", "output must name a file, not the root folder."},
        {"/.", "output must name a file, not the root folder."},
        {"/tmp/..", "output must name a file, not the root folder."},
    };
    for (const auto& c : cases) {
        auto result = Validate::absolutePath(c.path, "output");
        EXPECT_EQ(result ? result->string() : result.error().message, c.result) << c.path;
    }
}

TEST(ValidateTest, IntegerAndPositive) {
    constexpr IntegerRange kRange{2, 16384};
    EXPECT_EQ(*Validate::integer(16384, "video.width", kRange), 16384);
    EXPECT_EQ(*Validate::integer(2, "video.width", kRange), 2);
    EXPECT_EQ(refusalOf(Validate::integer(16385, "video.width", kRange)),
              "video.width must be between 2 and 16384 (got 16385).");
    EXPECT_EQ(refusalOf(Validate::integer(-5, "video.width", kRange)),
              "video.width must be between 2 and 16384 (got -5).");
    EXPECT_EQ(refusalOf(Validate::integer(INT64_MIN, "x", {-3, -1})),
              "x must be between -3 and -1 (got -9223372036854775808).");

    // NaN compares false with everything, so a check written as "refuse if value <= 0" would let
    // it through; infinity is above 0 and needs refusing on its own.
    for (double bad : {0.0, -0.0, -1.0, std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_EQ(refusalOf(Validate::positive(bad, "video.bitrate")),
                  "video.bitrate must be a number above 0.")
            << bad;
    }
    // The smallest double above 0: there is no lower limit other than 0 itself.
    EXPECT_EQ(*Validate::positive(4.9e-324, "x"), 4.9e-324);
}

TEST(ValidateTest, ExistingFileAndFolder) {
    testsupport::TempDir dir;
    auto file = dir.file("a.wav");
    std::ofstream(file) << "x";

    EXPECT_TRUE(Validate::existingFile(file, "audio.input"));
    EXPECT_EQ(refusalOf(Validate::existingFile(dir.path(), "audio.input")),
              "audio.input not found: " + dir.path().string());
    EXPECT_EQ(refusalOf(Validate::existingFile(dir.file("none.wav"), "input")),
              "input not found: " + dir.file("none.wav").string());

    // movie.mov does not exist and need not: the folder that would hold it is what gets checked,
    // and what the refusals below name.
    EXPECT_TRUE(Validate::existingFolder(dir.file("movie.mov"), "output"));
    // The parent here is a.wav, which exists but is a regular file, so existing is not enough.
    EXPECT_EQ(refusalOf(Validate::existingFolder(file / "movie.mov", "output")),
              "The folder for output does not exist: " + file.string());
    EXPECT_EQ(refusalOf(Validate::existingFolder(dir.file("none") / "movie.mov", "output")),
              "The folder for output does not exist: " + dir.file("none").string());
}

TEST(ValidateTest, Choice) {
    EXPECT_EQ(*Validate::choice<Container>("mov", "container"), Container::mov);
    // Names are matched with their case, so "MP4" is not "mp4".
    EXPECT_EQ(refusalOf(Validate::choice<Container>("MP4", "container")),
              "container \"MP4\" is not one of \"mp4\", \"mov\".");
    EXPECT_EQ(refusalOf(Validate::choice<VideoCodec>("av1", "video.codec")),
              "video.codec \"av1\" is not one of \"h264\", \"hevc\", \"prores422\", \"prores422hq\", "
              "\"prores4444\".");
    EXPECT_EQ(refusalOf(Validate::choice<AudioTrackCodec>("", "audio.codec")),
              "audio.codec \"\" is not one of \"aac\", \"pcm\".");
}

}  // namespace
}  // namespace kiv::exporter
