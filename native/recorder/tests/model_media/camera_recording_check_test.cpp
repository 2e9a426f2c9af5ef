// The check of a finished camera movie's codec, on movies that ffmpeg makes.
#include <gtest/gtest.h>

#include "kiv/media/movie_reader.hpp"
#include "kiv/recorder/capture/camera_configuration.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

// Short ffmpeg clips go through CameraConfiguration::verifyRecording together with the codec that
// was selected, and the outcome is compared with what that pairing must give. clip() sets the
// encoder and its options, and failure() turns a result into text, so that a pass and a refusal
// can be compared the same way. The first test pairs codecs with matching and other movies; the
// second separates a wrong codec from a file that cannot be read.
testsupport::ClipOptions clip(std::string codec, std::vector<std::string> options) {
    testsupport::ClipOptions result;
    result.seconds = 0.2;
    result.videoCodec = std::move(codec);
    result.videoOptions = std::move(options);
    return result;
}

// Success becomes the word "passed", which none of the expected failure texts equals.
std::string failure(const foundation::Expected<void, CameraConfigurationFailure>& checked) {
    return checked.ok() ? "passed" : description(checked.error());
}

TEST(CameraRecordingCheck, PassesOnlyForTheCodecOfTheFirstVideoTrack) {
    testsupport::TempDir dir;
    const auto h264 = testsupport::makeClip(dir.file("h264.mov"), clip("libx264", {"-preset", "ultrafast"}));
    // Profile 2 of prores_ks is plain ProRes 422 and profile 3 is HQ, so the two movies differ
    // only in variant and the check has to tell them apart.
    const auto prores = testsupport::makeClip(dir.file("prores.mov"), clip("prores_ks", {"-profile:v", "2"}));
    const auto proresHQ =
        testsupport::makeClip(dir.file("prores_hq.mov"), clip("prores_ks", {"-profile:v", "3"}));
    ASSERT_FALSE(h264.empty() || prores.empty() || proresHQ.empty());

    const std::string passed = "passed";
    const std::string notProRes = "The camera did not produce the selected ProRes 422 recording.";
    EXPECT_EQ(failure(CameraConfiguration::verifyRecording(h264, CameraCodec::h264)), passed);
    EXPECT_EQ(failure(CameraConfiguration::verifyRecording(h264, CameraCodec::proRes422)), notProRes);
    EXPECT_EQ(failure(CameraConfiguration::verifyRecording(prores, CameraCodec::proRes422)), passed);
    EXPECT_EQ(failure(CameraConfiguration::verifyRecording(prores, CameraCodec::proRes422HQ)),
              "The camera did not produce the selected ProRes 422 HQ recording.");
    EXPECT_EQ(failure(CameraConfiguration::verifyRecording(proresHQ, CameraCodec::proRes422HQ)), passed);
    EXPECT_EQ(failure(CameraConfiguration::verifyRecording(proresHQ, CameraCodec::h264)),
              "The camera did not produce the selected H.264 recording.");
}

TEST(CameraRecordingCheck, AMovieWithoutVideoHasTheWrongCodecAndAnUnreadableOneFailsAsTheReaderSays) {
    testsupport::TempDir dir;
    const auto sound = testsupport::runFfmpeg(
        {"-f", "lavfi", "-i", "sine=frequency=440:duration=0.2", "-c:a", "aac"}, dir.file("sound.mov"));
    ASSERT_FALSE(sound.empty());
    const auto checked = CameraConfiguration::verifyRecording(sound, CameraCodec::h264);
    ASSERT_FALSE(checked.ok());
    // std::get throws when the error holds the other alternative, so this line also checks the
    // kind of failure.
    EXPECT_EQ(std::get<CameraConfigurationError>(checked.error()),
              CameraConfigurationError::unexpectedCodec(CameraCodec::h264));

    const auto missing = CameraConfiguration::verifyRecording(dir.file("missing.mov"), CameraCodec::h264);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(std::holds_alternative<foundation::Error>(missing.error()));
    // The expected text comes from the reader itself, so rewording its message does not break this
    // test.
    EXPECT_EQ(description(missing.error()),
              media::MovieReader::open(dir.file("missing.mov")).error().message);
}

}  // namespace
}  // namespace kiv::recorder
