// The camera's lead over the screen measured from generated screen and camera movies.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/capture/microphone.hpp"
#include "kiv/foundation/log.hpp"
#include "kiv/recorder/audio/audio_match.hpp"
#include "kiv/recorder/audio/camera_alignment.hpp"
#include "kiv/recorder/audio/recording_file_anchor.hpp"
#include "kiv/testsupport/testsupport.hpp"

#include "../support/log_capture.hpp"
#include "../support/scripted_sound_source.hpp"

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

// Two recordings of the synthetic microphone's tone begun apart, as a take's first segment's copy
// (from the stream's start) and its screen movie (from its first picture) are, line up by their
// sound at the time between them: the copy's placement, and the camera's lead measured through it,
// rest on that. A steady sine's outline repeats every 25 ms, so that its recordings lined up
// anywhere and the camera was placed up to the screen's wait for its first picture late.
TEST(CameraAlignmentTone, RecordingsOfTheSyntheticToneLineUpAtTheTimeBetweenThem) {
    struct Recording {
        std::mutex mutex;
        std::vector<media::AudioSampleBuffer> blocks;
    };
    const auto record = [](Recording& into) {
        return capture::openSyntheticSound(capture::SyntheticSound::tone, capture::CaptureClock::host(),
                                           [&into](media::AudioSampleBuffer block) {
                                               std::lock_guard lock(into.mutex);
                                               into.blocks.push_back(std::move(block));
                                           });
    };
    Recording copy;
    Recording movie;
    auto early = record(copy);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    auto late = record(movie);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    early.reset();
    late.reset();
    ASSERT_FALSE(copy.blocks.empty());
    ASSERT_FALSE(movie.blocks.empty());
    const double apart =
        (movie.blocks.front().presentationTime - copy.blocks.front().presentationTime).seconds();
    const auto envelopeOf = [](Recording& recording) {
        // Read as a file's track is, from its first block at time zero.
        doubles::ScriptedSoundSource source;
        const foundation::MediaTime start = recording.blocks.front().presentationTime;
        for (auto& block : recording.blocks) {
            block.presentationTime = block.presentationTime - start;
            source.buffer(std::move(block));
        }
        return AudioMatch::envelope(source, 10);
    };
    const auto movieEnvelope = envelopeOf(movie);
    const auto copyEnvelope = envelopeOf(copy);
    ASSERT_TRUE(movieEnvelope.ok() && copyEnvelope.ok());
    const auto match = AudioMatch::bestLag(*movieEnvelope, *copyEnvelope, 2000);
    ASSERT_TRUE(match);
    // The copy's first sample lies `apart` before the movie's (to the envelope's millisecond and the
    // sources' start on their threads), with a score the copy placement takes (0.6).
    EXPECT_NEAR(match->lag, -apart * 1000, 4);
    EXPECT_GE(match->score, 0.6F);
}

}  // namespace
}  // namespace kiv::recorder
