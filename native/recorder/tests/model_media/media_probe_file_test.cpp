// The recorder's probe on movies made at test time.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kiv/recorder/session/media_probe.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

using testsupport::runFfmpeg;
using testsupport::TempDir;

// Small ffmpeg movies are given to MediaProbe::file, and the size, rate, length and sound it
// reports are checked. makeMovie() encodes a plain movie, and setMatrix() can then rewrite its
// display matrix in place, so that the same frames are shown turned or mirrored. This message
// marks a readable file without a picture, as opposed to one that cannot be opened.
const std::string kInvalid = "The recording did not produce a playable video track.";

// Writes the first track header's matrix (a version-0 'tkhd') as (a, b, c, d) with no translation.
void setMatrix(const std::filesystem::path& file, int32_t a, int32_t b, int32_t c, int32_t d) {
    // Opening for both reading and writing keeps the contents; opening for output alone would
    // empty the file.
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    // These iterators read the stream's buffer directly, so reaching the end sets no end-of-file
    // flag that would block the writes below.
    std::vector<char> bytes((std::istreambuf_iterator<char>(io)), {});
    const std::string text(bytes.begin(), bytes.end());
    const size_t at = text.find("tkhd");
    ASSERT_NE(at, std::string::npos);
    // Four bytes skip the type name and 40 the fields before the matrix. A version 1 header has
    // wider time fields, which would move the matrix; hence the check below.
    const size_t matrix = at + 4 + 40;
    ASSERT_EQ(bytes[at + 4], 0) << "the fixture's track header is not version 0";
    auto put = [&](size_t offset, int32_t value) {
        io.seekp(std::streamoff(offset));
        const uint32_t u = uint32_t(value);
        // Movie files store numbers with the high byte first: -1 * 65536 is written as FF FF 00
        // 00.
        const char be[4] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
        io.write(be, 4);
    };
    // The entries are 16.16 fixed point, so 1 is stored as 65536. Each row has three entries of
    // four bytes, which is why c starts at 12; the third column is left alone.
    put(matrix, a * 65536);
    put(matrix + 4, b * 65536);
    put(matrix + 12, c * 65536);
    put(matrix + 16, d * 65536);
}

std::filesystem::path makeMovie(const TempDir& dir, const std::string& name, const std::string& size, bool sound,
                                const std::string& duration = "2") {
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30:duration=" + duration};
    if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=d=" + duration, "-c:a", "aac"});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    return runFfmpeg(args, dir.file(name));
}

TEST(MediaProbeFile, MeasuresAMovie) {
    TempDir dir;
    const auto movie = makeMovie(dir, "screen.mov", "1920x1080", true);
    auto file = MediaProbe::file("screen", movie);
    ASSERT_TRUE(file.ok()) << file.error().message;
    EXPECT_EQ(file->role, "screen");
    EXPECT_EQ(file->filePath, movie.string());
    EXPECT_EQ(file->width, 1920);
    EXPECT_EQ(file->height, 1080);
    EXPECT_EQ(file->frameRate, 30);
    EXPECT_NEAR(double(file->durationMs), 2000, 30);
    EXPECT_TRUE(file->hasAudio);

    const auto silent = makeMovie(dir, "camera.mov", "64x48", false);
    file = MediaProbe::file("camera", silent);
    ASSERT_TRUE(file.ok()) << file.error().message;
    EXPECT_FALSE(file->hasAudio);
    // Sixty frames at 30 a second last exactly 2 s. With sound, as above, a margin is allowed
    // because AAC comes in blocks of 1024 samples.
    EXPECT_EQ(file->durationMs, 2000);
}

TEST(MediaProbeFile, TurnedAndMirroredMatrices) {
    TempDir dir;
    const auto turned = makeMovie(dir, "turned.mov", "64x48", false, "0.5");
    // This quarter turn takes (x, y) to (-y, x), so the corner (64, 48) lands on (-48, 64) and the
    // picture becomes 48 wide and 64 high.
    setMatrix(turned, 0, 1, -1, 0);
    auto file = MediaProbe::file("camera", turned);
    ASSERT_TRUE(file.ok()) << file.error().message;
    EXPECT_EQ(file->width, 48);
    EXPECT_EQ(file->height, 64);

    const auto mirrored = makeMovie(dir, "mirrored.mov", "64x48", false, "0.5");
    // Mirroring takes x = 64 to -64; the reported width must still be positive.
    setMatrix(mirrored, -1, 0, 0, 1);
    file = MediaProbe::file("camera", mirrored);
    ASSERT_TRUE(file.ok()) << file.error().message;
    EXPECT_EQ(file->width, 64);
    EXPECT_EQ(file->height, 48);
}

TEST(MediaProbeFile, MoviesWithoutAPicture) {
    TempDir dir;
    const auto sound = runFfmpeg({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac"}, dir.file("sound.mov"));
    auto file = MediaProbe::file("screen", sound);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message, kInvalid);

    file = MediaProbe::file("screen", dir.file("missing.mov"));
    ASSERT_FALSE(file.ok());
    // A missing file has to fail with a different message from that of a movie without video.
    EXPECT_NE(file.error().message, kInvalid);
}

}  // namespace
}  // namespace kiv::recorder
