// The drag preview of real files: which are listed, as what, and with which picture.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kiv/foundation/base64.hpp"
#include "kiv/media_helper/finder_drag.hpp"
#include "kiv/media_helper/finder_preview.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media_helper {
namespace {

using testsupport::TempDir;

// A movie whose sample data is zeroed: its tracks and duration read fine, no frame decodes.
std::filesystem::path breakPictures(const std::filesystem::path& movie, const std::filesystem::path& output) {
    std::ifstream in(movie, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A box begins with a 4-byte size, followed by its 4-byte type, so the type found at `box`
    // means that the box itself begins at `box - 4`.
    const size_t box = bytes.find("mdat");
    EXPECT_NE(box, std::string::npos);
    // EXPECT_NE records the failure but does not stop the function, so this guard keeps the size
    // from being read outside the buffer. The output file is then not written.
    if (box == std::string::npos || box < 4) return output;
    // Read as unsigned, since a plain char of 0x80 or more could be sign-extended and spoil the
    // sum.
    const auto* size = reinterpret_cast<const unsigned char*>(bytes.data() + box - 4);
    // The size is big-endian and counts its own 8 header bytes. With "mdat" at 44 and a size of
    // 1008, the box runs from 40 to 1048 and the loop clears the 1000 bytes from 48. This needs
    // the plain 32-bit form of the size.
    const size_t length =
        (size_t(size[0]) << 24) | (size_t(size[1]) << 16) | (size_t(size[2]) << 8) | size[3];
    // The bytes are overwritten in place and not removed, so the file keeps its length and the
    // offsets in its tables still point into the sample data.
    for (size_t i = box + 4; i < box - 4 + length && i < bytes.size(); ++i) bytes[i] = 0;
    std::ofstream(output, std::ios::binary) << bytes;
    return output;
}

// Seven paths go in and three items come out, in the order they were dragged. A text file, a
// folder named like a movie, a movie without frames and a missing file are left out without
// failing the rest.
TEST(FinderPreviewMedia, ListsVideosAndAudioAndLeavesTheRestOut) {
    TempDir dir;
    testsupport::ClipOptions withSound;
    withSound.audio = true;
    withSound.seconds = 1.0;
    const auto movie = testsupport::makeClip(dir.file("holiday.mp4"), withSound);
    const auto tone = testsupport::makeTone(dir.file("voice.m4a"), 0.5);
    const auto broken = breakPictures(testsupport::makeClip(dir.file("source.mp4")), dir.file("broken.mp4"));
    const auto empty = testsupport::runFfmpeg(
        {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=30", "-frames:v", "0", "-c:v", "libx264"},
        dir.file("empty.mp4"));
    std::ofstream(dir.file("notes.txt")) << "not media";
    std::filesystem::create_directory(dir.file("folder.mov"));

    const auto result = FinderDrag::preview({movie.string(), dir.file("notes.txt").string(), tone.string(),
                                             dir.file("folder.mov").string() + "/", empty.string(),
                                             dir.file("missing.mov").string(), broken.string()});
    ASSERT_EQ(result.items.size(), 3u);

    const auto& video = result.items[0];
    EXPECT_EQ(video.name, "holiday.mp4");
    EXPECT_EQ(video.kind, "video");
    // Durations are in millionths of a second, so the 1.0 s clip is 1,000,000 ticks, give or take
    // 5 percent.
    EXPECT_NEAR(double(video.durationTicks), 1'000'000.0, 50'000.0);
    ASSERT_TRUE(video.thumbnail.has_value());
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_TRUE(video.thumbnail->starts_with(prefix));
    const auto jpeg = foundation::base64Decode(video.thumbnail->substr(prefix.size()));
    ASSERT_TRUE(jpeg.has_value());
    ASSERT_GE(jpeg->size(), 2u);
    // FF D8 is the marker that opens a JPEG, which shows that the decoded data matches the type
    // its prefix claims.
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);

    const auto& audio = result.items[1];
    EXPECT_EQ(audio.name, "voice.m4a");
    EXPECT_EQ(audio.kind, "audio");
    EXPECT_GT(audio.durationTicks, 0);
    EXPECT_FALSE(audio.thumbnail.has_value());

    // Its picture cannot be made, yet the video is listed.
    const auto& noPicture = result.items[2];
    EXPECT_EQ(noPicture.name, "broken.mp4");
    EXPECT_EQ(noPicture.kind, "video");
    EXPECT_FALSE(noPicture.thumbnail.has_value());
}

// The paths go through the pasteboard as in a real drag. The list is cut to its first 16 entries
// with their order kept, so tone17 to tone20 are dropped.
TEST(FinderPreviewMedia, TwentyDraggedFilesGiveSixteenItems) {
    TempDir dir;
    const auto tone = testsupport::makeTone(dir.file("tone.wav"), 0.2);
    std::vector<std::string> twenty;
    for (int i = 1; i <= 20; ++i) {
        const auto copy = dir.file("tone" + std::to_string(i) + ".wav");
        std::filesystem::copy_file(tone, copy);
        twenty.push_back(copy.string());
    }
    ScriptedDragPasteboard pasteboard(twenty);
    const auto result = FinderDrag::preview(FinderDrag::paths(pasteboard));
    ASSERT_EQ(result.items.size(), 16u);
    EXPECT_EQ(result.items.front().name, "tone1.wav");
    EXPECT_EQ(result.items.back().name, "tone16.wav");
}

}  // namespace
}  // namespace kiv::media_helper
