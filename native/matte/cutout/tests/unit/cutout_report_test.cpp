/*
 * Checks that a cut-out report survives being written as JSON text and read back, and that
 * unusable values are refused on either side. One sample record feeds every test:
 * foundation::writeRecord and reportText turn it into text, and readBack parses that text and
 * rebuilds a CutoutReport to compare. The golden test pins the printed form byte for byte. The
 * refusal test edits the parsed tree before the reader sees it, so that each error can be matched
 * by kind and by path.
 */
#include "kiv/cutout/cutout_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace kiv::cutout {
namespace {

// The output path and the first and last presentation times stay unset on purpose: the golden text
// has no keys for them, which pins that an empty optional is left out, not written as null.
CutoutReport sampleReport() {
    CutoutReport report;
    report.input = "/clips/take 1.mov";
    report.width = 1920;
    report.height = 1080;
    report.frames = 0;
    report.elapsedSeconds = 2;
    // 18446744073709551615 is 2^64 - 1, the largest uint64_t. A detour through double or a signed
    // integer on the way out or back would change it.
    report.hardware = {"hvc1", true, true, true, "Compute device", 18446744073709551615u, {}};
    report.timings = {12.5, 30, 4.25, 0, 1, 7};
    report.validation = {"muxa", true, "premultiplied", true, {}, {}, 0, {}};
    return report;
}

// Compared as a whole string, so key order (alphabetical), the spaces round the colons, the
// escaped slashes, the blank line inside empty containers and whole doubles printed without a
// fraction (30, not 30.0) are all part of the expected form.
const char* const kGoldenReport = R"({
  "colorPolicy" : "Alpha carrier uses SDR BT.709 on Metal; the editor composites its alpha with original source frames.",
  "elapsedSeconds" : 2,
  "frames" : 0,
  "hardware" : {
    "alphaEncoderSessionUsingHardware" : true,
    "decoderCapability" : true,
    "decoderSessionUsingHardware" : true,
    "maskerComputeDevices" : {

    },
    "metalDevice" : "Compute device",
    "metalRegistryID" : 18446744073709551615,
    "sourceCodec" : "hvc1"
  },
  "height" : 1080,
  "input" : "\/clips\/take 1.mov",
  "processingFormat" : "10-bit bi-planar HLG → GPU tone-mapped BT.709 BGRA → premultiplied alpha",
  "timings" : {
    "colorMilliseconds" : 4.25,
    "correctionMilliseconds" : 0,
    "decodeMilliseconds" : 12.5,
    "maskerMilliseconds" : 30,
    "metalMilliseconds" : 1,
    "writerMilliseconds" : 7
  },
  "validation" : {
    "alphaMode" : "premultiplied",
    "codec" : "muxa",
    "containsAlpha" : true,
    "decodedFrameCount" : 0,
    "decoderSessionUsingHardware" : true,
    "durationSeconds" : [

    ],
    "presentationSeconds" : [

    ],
    "sampledAlphaFrames" : [

    ]
  },
  "width" : 1920
})";

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. A record that fails
// to read is reported with its path and replaced by a default report, so the caller's comparisons
// still run.
CutoutReport readBack(const std::string& text) {
    auto document = foundation::readJson(text);
    EXPECT_TRUE(document);
    auto report = foundation::readRecord<CutoutReport>(*document);
    EXPECT_TRUE(report) << foundation::jsonPathText(report.error().path);
    return report ? *report : CutoutReport{};
}

TEST(CutoutReport, GoldenPrintedFormReadsBack) {
    const CutoutReport report = sampleReport();
    auto text = reportText(foundation::writeRecord(report));
    ASSERT_TRUE(text) << text.error().errorDescription();
    EXPECT_EQ(*text, kGoldenReport);

    const CutoutReport read = readBack(*text);
    EXPECT_EQ(read.input, "/clips/take 1.mov");
    EXPECT_FALSE(read.output.has_value());
    EXPECT_FALSE(read.firstPresentationSeconds.has_value());
    EXPECT_FALSE(read.lastPresentationSeconds.has_value());
    EXPECT_EQ(read.hardware.metalRegistryID, std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(read.hardware.maskerComputeDevices.empty());
    EXPECT_EQ(read.timings, report.timings);
    EXPECT_EQ(read.processingFormat, kProcessingFormat);
    EXPECT_EQ(read, report);
}

TEST(CutoutReport, FilledReportReadsBackEqual) {
    CutoutReport report = sampleReport();
    report.output = "/out/cut.mov";
    report.frames = 2;
    report.firstPresentationSeconds = 0;
    // 1/30 has no exact decimal form, so the equality at the end holds only if doubles are printed
    // with enough digits to read back to the same bits.
    report.lastPresentationSeconds = 1.0 / 30;
    report.elapsedSeconds = 0.731;
    // Listed in reverse order: the position check below expects "preprocess" to be printed before
    // "segmentation".
    report.hardware.maskerComputeDevices = {{"segmentation", "GPU"}, {"preprocess", "CPU"}};
    report.validation.presentationSeconds = {0, 1.0 / 30};
    report.validation.durationSeconds = {1.0 / 30, 1.0 / 30};
    report.validation.decodedFrameCount = 2;
    report.validation.sampledAlphaFrames = {{0, 4294967295u, 17}, {1.0 / 30, 0, 0}};
    auto text = reportText(foundation::writeRecord(report));
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("output" : "\/out\/cut.mov")"), std::string::npos);
    EXPECT_LT(text->find("\"preprocess\""), text->find("\"segmentation\""));
    EXPECT_EQ(readBack(*text), report);
}

TEST(CutoutReport, NonFiniteNumbersFailTheReport) {
    const double values[] = {std::nan(""), std::numeric_limits<double>::infinity()};
    for (const double value : values) {
        CutoutReport report = sampleReport();
        report.elapsedSeconds = value;
        auto text = reportText(foundation::writeRecord(report));
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().kind(), video_core::CutoutError::Kind::failed);

        // Starting again from the sample makes elapsedSeconds finite, so this second failure can
        // come only from the number inside the list.
        report = sampleReport();
        report.validation.presentationSeconds = {0, value};
        EXPECT_FALSE(reportText(foundation::writeRecord(report)));
    }
}

TEST(CutoutReport, ReadingRefusesMissingOrMistypedMembers) {
    using Kind = foundation::JsonReadError::Kind;
    struct Case {
        const char* pointer;
        nlohmann::json value;  // null: the member is removed
        Kind kind;
        const char* path;
    };
    // The kinds differ by cause: a value of the wrong JSON type is a typeMismatch, while a number
    // outside the member's range is dataCorrupted. 4294967296 is one more than the pixel count
    // that the filled report reads back without trouble.
    const Case cases[] = {
        {"/width", nullptr, Kind::keyNotFound, "width"},
        {"/hardware/metalRegistryID", -1, Kind::dataCorrupted, "hardware.metalRegistryID"},
        {"/hardware/maskerComputeDevices",
         {{"stage", 1}},
         Kind::typeMismatch,
         "hardware.maskerComputeDevices.stage"},
        {"/validation/sampledAlphaFrames",
         {{{"presentationSeconds", 0}, {"nonOpaquePixelCount", 4294967296}, {"nonTransparentPixelCount", 0}}},
         Kind::dataCorrupted,
         "validation.sampledAlphaFrames[0].nonOpaquePixelCount"},
        {"/output", 5, Kind::typeMismatch, "output"},
    };
    for (const Case& c : cases) {
        nlohmann::json document = nlohmann::json::parse(*reportText(foundation::writeRecord(sampleReport())));
        const nlohmann::json::json_pointer pointer(c.pointer);
        // Removal goes through the parent object, because assigning null would leave the key in
        // place with a null value and not test a missing key.
        if (c.value.is_null()) {
            document.at(pointer.parent_pointer()).erase(pointer.back());
        } else {
            // Indexing with a pointer creates a member that is absent, which "/output" relies on
            // since the sample report doesn't write it.
            document[pointer] = c.value;
        }
        auto report = foundation::readRecord<CutoutReport>(document);
        ASSERT_FALSE(report) << c.pointer;
        EXPECT_EQ(report.error().kind, c.kind) << c.pointer;
        EXPECT_EQ(foundation::jsonPathText(report.error().path), c.path) << c.pointer;
    }
}

}  // namespace
}  // namespace kiv::cutout
