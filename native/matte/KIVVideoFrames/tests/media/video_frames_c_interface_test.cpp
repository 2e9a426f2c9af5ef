/*
 * Exercises the C interface for video frames as a caller would: error texts are copied out and
 * freed, files are refused at open, and one handle first refuses a frame and then delivers it.
 * Clips are made in temporary folders for each test. A failure shows as a null handle or -1, with
 * its sentence in the caller's error pointer.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "kiv/videoframes/frames_c_interface.hpp"
#include "kiv_video_frames.h"
#include "video_fixtures.hpp"

namespace kiv::videoframes {
namespace {
namespace ts = kiv::testsupport;

struct ErrorText {
    char* text = nullptr;
    // Runs on success too, when text is still null.
    ~ErrorText() { kiv_video_free_error(text); }
    std::string str() const { return text ? std::string(text) : std::string("(none)"); }
};

TEST(VideoFramesCInterface, CopiesErrorTextsWhole) {
    // A C string ends at its first zero byte, so each zero byte is expected as U+FFFD, the bytes
    // EF BF BD. The explicit lengths 11 and 2 keep the zero bytes in the input strings.
    const struct {
        std::string text;
        std::string copy;
    } cases[] = {
        {"A video path is required.", "A video path is required."},
        {std::string("codec avc\0.", 11), "codec avc\xEF\xBF\xBD."},
        {std::string("\0\0", 2), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char* copy = copyErrorText(c.text);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(std::string(copy), c.copy);
        kiv_video_free_error(copy);
    }
}

TEST(VideoFramesCInterface, ReportsACodecWithAZeroByteWhole) {
    // The sample entry's codec renamed 'avc\0': no decoder takes it, and its name ends the message.
    ts::TempDir dir;
    const auto clip = testing::makeNumberedClip(dir.file("clip.mp4"), 0.5);
    auto bytes = testing::readFileBytes(clip);
    const auto stsd = testing::findBoxPayload(bytes, {"moov", "trak", "mdia", "minf", "stbl", "stsd"});
    ASSERT_TRUE(stsd);
    // The payload begins with 4 bytes of version and flags, a 4-byte entry count and the first
    // entry's 4-byte size, so the codec name is at offsets 12 to 15.
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(&bytes[*stsd + 12]), 4), "avc1");
    // Replaces the last letter, the 1 of avc1.
    bytes[*stsd + 15] = 0;
    testing::writeFileBytes(dir.file("zero.mp4"), bytes);

    ErrorText error;
    EXPECT_EQ(kiv_video_open(dir.file("zero.mp4").c_str(), &error.text), nullptr);
    EXPECT_EQ(error.str(), "VideoToolbox reports no hardware decoder for source codec avc\xEF\xBF\xBD.");
}

TEST(VideoFramesCInterface, RefusesAFrameWithoutASurface) {
    ts::TempDir dir;
    const auto clip = testing::makeNumberedClip(dir.file("clip.mp4"), 0.5);
    FramesInterfaceHooks hooks;
    hooks.hasSurface = [](const media::PixelBuffer&) { return false; };
    setFramesInterfaceHooks(hooks);
    kiv_video_handle video = kiv_video_open(clip.c_str(), nullptr);
    ASSERT_NE(video, nullptr);
    kiv_surface_ref surface = nullptr;
    kiv_video_lease lease = nullptr;
    int32_t width = 0, height = 0;
    // The starting value of -1 lets the test see that a refused frame leaves the timestamp
    // untouched.
    double timestamp = -1;
    ErrorText error;
    EXPECT_EQ(kiv_video_frame(video, 0.2, &surface, &lease, &width, &height, &timestamp, &error.text), -1);
    EXPECT_EQ(error.str(), "The hardware decoder returned a frame without an IOSurface.");
    EXPECT_EQ(surface, nullptr);
    EXPECT_EQ(lease, nullptr);
    EXPECT_EQ(timestamp, -1);
    // The hooks are set without naming a handle, so they are cleared here before the same handle
    // is asked again.
    setFramesInterfaceHooks({});
    // The handle is still usable.
    EXPECT_EQ(kiv_video_frame(video, 0.2, &surface, &lease, &width, &height, &timestamp, nullptr), 0);
    EXPECT_EQ(width, 64);
    // At 30 frames a second, 0.2 seconds is frame 6, and the timestamp below is the same moment in
    // microseconds.
    EXPECT_EQ(testing::frameNumber(static_cast<const uint8_t*>(kiv_surface_base_address(surface)),
                                   kiv_surface_bytes_per_row(surface)),
              6);
    EXPECT_DOUBLE_EQ(timestamp, 200000);
    kiv_video_release_frame(lease);
    kiv_video_close(video);
}

TEST(VideoFramesCInterface, ReportsAFileWithoutVideo) {
    ts::TempDir dir;
    const auto tone = ts::makeTone(dir.file("tone.m4a"), 0.2);
    ErrorText error;
    EXPECT_EQ(kiv_video_open(tone.c_str(), &error.text), nullptr);
    EXPECT_EQ(error.str(), "The video source has no addressable video samples.");
}

}  // namespace
}  // namespace kiv::videoframes
