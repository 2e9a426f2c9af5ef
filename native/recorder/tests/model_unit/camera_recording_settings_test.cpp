/*
 * Checks the plain values behind a camera recording: which device formats a quality and rate
 * accept, which modes a camera can offer, how qualities and codecs translate to names, sizes and
 * type codes, and what each error says. Most tests are tables of input and expected result and
 * need no session or device. The list of modes builds on the same exact match of size and rate
 * that the first test pins down. The encoder check at the end goes further, as it tries a writer
 * in a temporary folder, which must be empty again afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/recorder/capture/camera_recording_settings.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

using Q = CameraQuality;

CameraDeviceFormat format(int32_t width, int32_t height, std::vector<capture::FrameRateRange> ranges) {
    return {{width, height}, std::move(ranges)};
}

// A format is accepted if its size is exactly that of the quality and at least one of its ranges
// contains the rate, both ends included.
TEST(CameraRecordingSettings, AcceptsOnlyTheExactSizeAtARateInsideARange) {
    const auto full = format(1920, 1080, {{1, 30}});
    struct Case {
        CameraQuality quality;
        int rate;
        CameraDeviceFormat format;
        bool accepted;
    };
    // Nearly right is not enough: 1088 lines are refused for 1080, and 29.97 does not stand for
    // 30. Rates of 0 and -30 are refused even where a range contains them. With {1, 30} and {60,
    // 60}, 60 passes through the second range alone.
    const Case cases[] = {
        {Q::hd1080, 24, full, true},
        {Q::hd1080, 25, full, true},
        {Q::hd1080, 30, full, true},  // the maximum counts
        {Q::hd1080, 1, full, true},   // and the minimum
        {Q::hd1080, 50, full, false},
        {Q::hd1080, 60, full, false},
        {Q::hd720, 30, full, false},
        {Q::uhd4K, 30, full, false},
        {Q::hd1080, 30, format(1920, 1088, {{1, 30}}), false},
        {Q::hd1080, 30, format(1920, 1440, {{1, 30}}), false},
        {Q::hd1080, 0, format(1920, 1080, {{0, 30}}), false},
        {Q::hd1080, -30, format(1920, 1080, {{-60, 60}}), false},
        {Q::hd1080, 30, format(1920, 1080, {}), false},
        {Q::hd1080, 30, format(1920, 1080, {{29.97, 29.97}}), false},
        {Q::hd1080, 60, format(1920, 1080, {{1, 30}, {60, 60}}), true},  // any range will do
        {Q::uhd4K, 25, format(3840, 2160, {{25, 25}}), true},
    };
    for (const auto& c : cases) {
        // The codec has no say in whether a format fits, so each case must come out the same for
        // all of them.
        for (CameraCodec codec : kAllCameraCodecs) {
            EXPECT_EQ((CameraRecordingSettings{c.quality, c.rate, codec}.accepts(c.format)), c.accepted)
                << cameraQualityRawValue(c.quality) << " at " << c.rate << " on " << c.format.dimensions.width
                << "x" << c.format.dimensions.height;
        }
    }
}

// A quality without a usable rate stays in the result with an empty list, so callers find each
// quality even for a camera without formats.
TEST(CameraRecordingSettings, SupportedModesListEveryQualityWithItsRatesAscending) {
    using Modes = CameraSupportedModes;
    EXPECT_EQ(CameraRecordingSettings::supportedModes({}),
              (Modes{{Q::hd720, {}}, {Q::hd1080, {}}, {Q::uhd4K, {}}}));

    // Rates of several formats of one size are merged and sorted: 720p lists 60 before 24 to 25
    // and gives {24, 25, 60}. The range 1 to 30 gives only 24, 25 and 30, so rates come from a
    // fixed choice and not from each whole number. 1080p stays empty, as 29.97 matches none and
    // 1088 lines are another size.
    const std::vector<CameraDeviceFormat> camera{
        format(1920, 1080, {{29.97, 29.97}}), format(3840, 2160, {{1, 30}}), format(1280, 720, {{60, 60}}),
        format(1280, 720, {{24, 25}}),        format(1920, 1088, {{1, 60}}),
    };
    EXPECT_EQ(CameraRecordingSettings::supportedModes(camera),
              (Modes{{Q::hd720, {24, 25, 60}}, {Q::hd1080, {}}, {Q::uhd4K, {24, 25, 30}}}));
}

TEST(CameraRecordingSettings, AreEqualOnlyFieldByField) {
    const CameraRecordingSettings base{Q::hd1080, 30, CameraCodec::h264};
    EXPECT_EQ(base, (CameraRecordingSettings{Q::hd1080, 30, CameraCodec::h264}));
    EXPECT_NE(base, (CameraRecordingSettings{Q::hd720, 30, CameraCodec::h264}));
    EXPECT_NE(base, (CameraRecordingSettings{Q::hd1080, 25, CameraCodec::h264}));
    EXPECT_NE(base, (CameraRecordingSettings{Q::hd1080, 30, CameraCodec::proRes422}));
}

TEST(CameraQualityAndCodec, RawValuesLabelsSizesAndCodecTypes) {
    EXPECT_EQ(cameraQualityFromRawValue("uhd4K"), Q::uhd4K);
    // Raw values match exactly, including case and spaces; anything else gives no value instead of
    // a default.
    for (const char* other : {"", "HD720", "hd1080 ", "4K"})
        EXPECT_EQ(cameraQualityFromRawValue(other), std::nullopt);
    EXPECT_EQ(cameraQualityDimensions(Q::hd720), (CameraDimensions{1280, 720}));
    EXPECT_EQ(cameraQualityLabel(Q::uhd4K), "4K");
    EXPECT_EQ(cameraCodecFromRawValue("proRes422HQ"), CameraCodec::proRes422HQ);
    EXPECT_EQ(cameraCodecFromRawValue("prores422"), std::nullopt);
    EXPECT_EQ(foundation::fourCharCodeText(cameraCodecType(CameraCodec::h264)), "avc1");
    EXPECT_EQ(foundation::fourCharCodeText(cameraCodecType(CameraCodec::proRes422)), "apcn");
    EXPECT_EQ(foundation::fourCharCodeText(cameraCodecType(CameraCodec::proRes422HQ)), "apch");
    EXPECT_EQ(cameraOutputSettings(CameraCodec::proRes422HQ, {3840, 2160}),
              (CameraOutputSettings{foundation::fourCharCode("apch"), 3840, 2160}));
    // A type code that none of the camera codecs uses has no encoding settings.
    EXPECT_EQ(videoEncodingSettings({foundation::fourCharCode("hvc1"), 1920, 1080}), std::nullopt);
}

TEST(CameraConfigurationError, DescribesEachCaseInOneSentence) {
    const std::pair<CameraConfigurationError, const char*> cases[] = {
        {CameraConfigurationError::unsupportedMode({Q::hd1080, 50, CameraCodec::h264}),
         "This camera does not offer 1080p at 50 fps. Choose a supported resolution and frame rate."},
        {CameraConfigurationError::unsupportedCodec(CameraCodec::proRes422HQ),
         "This Mac cannot record ProRes 422 HQ at the selected resolution."},
        {CameraConfigurationError::unexpectedCodec(CameraCodec::proRes422),
         "The camera did not produce the selected ProRes 422 recording."},
        {CameraConfigurationError::missingVideoConnection(),
         "The camera did not provide a video connection."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
}

// No error and no file may be left for any pairing at 30 fps, so the check can run before a
// recording without leaving traces in its folder.
TEST(CameraEncoderCheck, PassesForEveryCodecAndQualityAndWritesNothing) {
    testsupport::TempDir folder;
    for (CameraQuality quality : kAllCameraQualities) {
        for (CameraCodec codec : kAllCameraCodecs) {
            const auto checked =
                CameraRecordingSettings{quality, 30, codec}.validateEncoder({folder.path(), {}});
            // error() is asked for only on failure, since a successful result holds none.
            EXPECT_TRUE(checked.ok()) << cameraQualityRawValue(quality) << " " << cameraCodecRawValue(codec)
                                      << ": " << (checked.ok() ? "" : description(checked.error()));
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(CameraEncoderCheck, ARefusingWriterGivesTheCodecError) {
    testsupport::TempDir folder;
    CameraEncoderProbe probe{folder.path(), {}};
    // Makes the writer refuse its settings, so the failure can be tested whatever the machine's
    // encoders support.
    probe.writerOptions.testHooks.refuseSettings = true;
    const auto checked =
        CameraRecordingSettings{Q::uhd4K, 30, CameraCodec::proRes422HQ}.validateEncoder(probe);
    ASSERT_FALSE(checked.ok());
    // The failure can hold more than one kind of error; std::get throws if it is not the codec
    // error, which fails the test.
    EXPECT_EQ(std::get<CameraConfigurationError>(checked.error()),
              CameraConfigurationError::unsupportedCodec(CameraCodec::proRes422HQ));
    EXPECT_EQ(description(checked.error()),
              "This Mac cannot record ProRes 422 HQ at the selected resolution.");
    // A refused check must clean up just as a passed one does.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
}  // namespace kiv::recorder
