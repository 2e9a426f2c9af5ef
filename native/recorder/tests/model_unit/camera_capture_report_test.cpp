/*
 * Pins the exact text of the camera report, a JSON description of the formats a camera advertises.
 * A helper builds a camera device from a plain description and returns its report, which the tests
 * compare in full or search for fragments. The expected strings fix key order, spacing,
 * indentation and escaping, so a change of JSON writer that alters only the layout fails here too.
 */
#include <gtest/gtest.h>

#include "kiv/capture/camera_list.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/recorder/capture/camera_capture_report.hpp"

namespace kiv::recorder {
namespace {

using capture::CameraFormat;
using foundation::fourCharCode;

// The report of a camera of the camera list.
std::string reportText(std::string name, std::vector<CameraFormat> formats, std::optional<CameraFormat> active,
                       std::optional<capture::SyntheticCameraKind> synthetic = std::nullopt) {
    // The device is built from a description alone, so no real camera is needed. If the report
    // fails, the empty string returned makes the caller's comparison fail as well.
    capture::CameraDescription description;
    description.uniqueID = "id";
    description.localizedName = std::move(name);
    description.formats = std::move(formats);
    description.activeFormat = std::move(active);
    description.synthetic = synthetic;
    capture::CameraDevice device(description);
    auto text = CameraCaptureReport::of(device).text();
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : std::string();
}

TEST(CameraCaptureReport, FourCharacterCodesAreTheirBytesUnlessOneIsAbove127) {
    // The code is read from its highest byte down: 0x34323066 is 34 32 30 66, or "420f". One byte
    // above 127 turns the whole code into a decimal number, as the last byte of 0x414243FF does,
    // while 0x7F is still kept as a character. The explicit length of 4 is needed because a plain
    // literal would end at its first zero byte.
    const std::pair<uint32_t, std::string> cases[] = {
        {fourCharCode("BGRA"), "BGRA"},
        {0x34323066, "420f"},
        {0x34323076, "420v"},
        {0x80000000, "2147483648"},
        {0x7F7F7F7F, "\x7F\x7F\x7F\x7F"},
        {0x00000001, std::string("\0\0\0\x01", 4)},  // control characters are kept, not trimmed
        {0x20202020, "    "},
        {0x414243FF, "1094861823"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(CameraCaptureReport::fourCC(code), text) << std::hex << code;
}

TEST(CameraCaptureReport, IsWrittenPrettyWithKeysSortedAtEveryLevel) {
    const CameraFormat active{fourCharCode("420v"), 1920, 1080, {{1, 30}}};
    // 30000/1001 has no short decimal form, so it checks that the rate is written with its digits
    // kept, while the whole rates 1 and 30 get no decimal point.
    const CameraFormat ntsc{fourCharCode("BGRA"), 1280, 720, {{30000.0 / 1001.0, 30000.0 / 1001.0}}};
    // The slash in the name is there to check the escape: it comes out as \/ in the report.
    const auto text = reportText("Desk/Cam", {active, ntsc}, active);
    const std::string activeJson =
        "{\n"
        "    \"frameRates\" : [\n"
        "      {\n"
        "        \"maximum\" : 30,\n"
        "        \"minimum\" : 1\n"
        "      }\n"
        "    ],\n"
        "    \"height\" : 1080,\n"
        "    \"mediaSubtype\" : \"420v\",\n"
        "    \"width\" : 1920\n"
        "  }";
    // The list entry for the active format can't reuse activeJson, because it sits one level
    // deeper and each of its lines has two more spaces.
    const std::string expected =
        "{\n"
        "  \"activeFormat\" : " +
        activeJson +
        ",\n"
        "  \"camera\" : \"Desk\\/Cam\",\n"
        "  \"deviceType\" : \"v4l2\",\n"
        "  \"formats\" : [\n"
        "    {\n"
        "      \"frameRates\" : [\n"
        "        {\n"
        "          \"maximum\" : 30,\n"
        "          \"minimum\" : 1\n"
        "        }\n"
        "      ],\n"
        "      \"height\" : 1080,\n"
        "      \"mediaSubtype\" : \"420v\",\n"
        "      \"width\" : 1920\n"
        "    },\n"
        "    {\n"
        "      \"frameRates\" : [\n"
        "        {\n"
        "          \"maximum\" : 29.97002997002997,\n"
        "          \"minimum\" : 29.97002997002997\n"
        "        }\n"
        "      ],\n"
        "      \"height\" : 720,\n"
        "      \"mediaSubtype\" : \"BGRA\",\n"
        "      \"width\" : 1280\n"
        "    }\n"
        "  ],\n"
        "  \"note\" : \"Advertised capture formats only. ProRes encoding does not prove a 10-bit input. "
        "Apple Log "
        "and Apple Log 2 over HDMI require source and signal verification.\"\n"
        "}";
    // The active format is written in full, and again in its place in the list.
    EXPECT_EQ(text, expected);
}

TEST(CameraCaptureReport, WritesEmptyListsAsEmptyArraysAndNamesSyntheticCameras) {
    const CameraFormat bare{fourCharCode("420f"), 640, 480, {}};
    const auto withoutRanges = reportText("Test", {bare}, bare, capture::SyntheticCameraKind::pattern);
    EXPECT_NE(withoutRanges.find("\"deviceType\" : \"synthetic\""), std::string::npos);
    // An empty array keeps a blank line between its brackets. The four spaces before the closing
    // bracket match only the active format, as the same array in the format list closes after six.
    EXPECT_NE(withoutRanges.find("\"frameRates\" : [\n\n    ],"), std::string::npos) << withoutRanges;

    const auto withoutFormats = reportText("None", {}, std::nullopt);
    EXPECT_NE(withoutFormats.find("\"formats\" : [\n\n  ],"), std::string::npos) << withoutFormats;
    // Without an active format the key is still written, with null as its value.
    EXPECT_NE(withoutFormats.find("\"activeFormat\" : null,"), std::string::npos) << withoutFormats;
}

}  // namespace
}  // namespace kiv::recorder
