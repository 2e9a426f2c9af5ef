// The camera's lead over the screen measured from generated screen and camera movies.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/foundation/log.hpp"
#include "kiv/recorder/audio/camera_alignment.hpp"
#include "kiv/recorder/audio/recording_file_anchor.hpp"
#include "kiv/testsupport/testsupport.hpp"

#include "../support/log_capture.hpp"

namespace kiv::recorder {
namespace {

namespace fs = std::filesystem;
using testsupport::runFfmpeg;
using testsupport::TempDir;
using FirstPicture = StaticAudioRepair::FirstPicture;

// One second of pictures; `shift` moves them on the movie's timeline (an empty first edit when
// positive, a first edit that starts inside the media when negative).
fs::path makeMovie(const TempDir& dir, const std::string& name, double shift) {
    const auto plain = runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=30:duration=1", "-c:v", "libx264",
                                  "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bf", "0"},
                                 dir.file(name + "-plain.mov"));
    if (shift == 0) return plain;
    return runFfmpeg({"-itsoffset", std::to_string(shift), "-i", plain.string(), "-c", "copy"}, dir.file(name + ".mov"));
}

class CameraAlignmentLead : public ::testing::Test {
  protected:
    void SetUp() override {
        screen_ = makeMovie(dir_, "screen-0", 0.04);
        camera_ = makeMovie(dir_, "camera-0", 0);
        const auto picture = RecordingFileAnchor::firstPicture(screen_);
        ASSERT_TRUE(picture.ok());
        picture_ = *picture;
        ASSERT_NEAR(picture_, 0.04, 0.002);
    }
    TempDir dir_;
    fs::path screen_, camera_;
    double picture_ = 0;
};

TEST_F(CameraAlignmentLead, NothingWithoutTheCamerasStart) {
    LogCapture log;
    EXPECT_EQ(CameraAlignment::measuredLead(screen_, camera_, std::nullopt, std::nullopt, {100, 200}, 0), std::nullopt);
    EXPECT_TRUE(log.lines("sync").empty());
}

TEST_F(CameraAlignmentLead, AnchorsOnTheSoundCopyOrTheFirstPicture) {
    // The microphone copy began 0.5 s after the first picture on the stream clock; the copy file
    // holds no sound, so only the stream clock places it.
    AudioCopies placedNoHost;
    placedNoHost.microphone = AudioCopies::Copy{dir_.file("screen-0.microphone.m4a"), 50.5};
    AudioCopies placed = placedNoHost;
    placed.streamToHost = 10;
    AudioCopies hostOnly;
    hostOnly.streamToHost = 10;

    struct Case {
        const char* name;
        std::optional<AudioCopies> copies;
        FirstPicture picture;
        std::optional<double> expected;  // the host time of the screen's time zero, subtracted below
        std::string line;
    };
    const double zeroByPicture = 100 - picture_;
    const std::vector<Case> cases{
        {"no copies", std::nullopt, {std::nullopt, 100}, zeroByPicture, "Segment 0 aligned using the first picture"},
        {"copy placed, no stream-to-host", placedNoHost, {50, 100}, zeroByPicture,
         "Segment 0 aligned using the first picture"},
        {"copy placed by the stream clock", placed, {50, 999}, 60.5 - (0.5 + picture_),
         "Segment 0 aligned using the stream clock"},
        {"picture host from the stream clock", hostOnly, {50, std::nullopt}, 60 - picture_,
         "Segment 0 aligned using the first picture"},
        {"no picture host", std::nullopt, {50, std::nullopt}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const auto lead = CameraAlignment::measuredLead(screen_, camera_, 103.0, c.copies, c.picture, 0);
        if (!c.expected) {
            EXPECT_EQ(lead, std::nullopt);
            EXPECT_TRUE(log.lines("sync").empty());
            continue;
        }
        ASSERT_TRUE(lead.has_value());
        EXPECT_NEAR(*lead, 103.0 - *c.expected, 1e-9);
        EXPECT_EQ(log.lines("sync"), std::vector<std::string>{c.line});
    }

    // A screen movie without pictures gives no picture anchor.
    EXPECT_EQ(CameraAlignment::measuredLead(dir_.file("missing.mov"), camera_, 103.0, std::nullopt,
                                            {std::nullopt, 100}, 0),
              std::nullopt);
}

TEST_F(CameraAlignmentLead, CameraOffsetFromItsFirstEdit) {
    const auto trimmed = makeMovie(dir_, "camera-1", -0.2);
    const auto offset = CameraAlignment::firstBufferToPictureZero(trimmed);
    ASSERT_TRUE(offset.ok());
    EXPECT_NEAR(*offset, 0.2, 1e-3);

    const auto plain = CameraAlignment::firstBufferToPictureZero(camera_);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, 0.0);
    EXPECT_FALSE(CameraAlignment::firstBufferToPictureZero(dir_.file("missing.mov")).ok());

    // The camera offset moves the lead; an unreadable camera movie counts as 0.
    const auto lead = CameraAlignment::measuredLead(screen_, trimmed, 103.0, std::nullopt, {std::nullopt, 100}, 1);
    ASSERT_TRUE(lead.has_value());
    EXPECT_NEAR(*lead, 3.0 + picture_ + *offset, 1e-9);
    const auto unreadable =
        CameraAlignment::measuredLead(screen_, dir_.file("missing.mov"), 103.0, std::nullopt, {std::nullopt, 100}, 1);
    ASSERT_TRUE(unreadable.has_value());
    EXPECT_NEAR(*unreadable, 3.0 + picture_, 1e-9);
}

}  // namespace
}  // namespace kiv::recorder
