/*
 * Pins the manifest's exact text, the hash and byte count of a source file, and the table that
 * turns a model key into its manifest entry. The text is compared as one string, so a change in
 * key order, spacing or number format fails as surely as a wrong value.
 */
#include "kiv/cutout/bake_manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::cutout {
namespace {

// Keys are in alphabetical order, slashes are escaped, a space stands on both sides of each colon,
// and no newline follows the last brace.
const char* const kGoldenManifest = R"({
  "createdAt" : "2026-03-01T09:30:00Z",
  "model" : {
    "id" : "vision",
    "label" : "macOS Subject Lifting",
    "licence" : "Apple platform API",
    "trueAlpha" : false
  },
  "output" : {
    "durationSeconds" : 1.001,
    "foregroundSolved" : false,
    "format" : "hevc-alpha",
    "fps" : 29.970029830932617,
    "frames" : 30,
    "hasAlpha" : true,
    "height" : 240,
    "path" : "\/clips\/Out\/take.cutout.mov",
    "width" : 320
  },
  "settings" : {
    "choke" : 0.12,
    "decontaminate" : 0,
    "refine" : 0
  },
  "source" : {
    "bytes" : 123456,
    "durationSeconds" : 1.001,
    "fps" : 29.970029830932617,
    "frames" : 30,
    "fromSeconds" : 0,
    "height" : 240,
    "path" : "\/clips\/take.mov",
    "sha256" : "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    "toSeconds" : 1.001,
    "width" : 320
  },
  "tool" : {
    "name" : "KIVCutout",
    "version" : "0.1.0"
  },
  "version" : 1
})";

TEST(BakeManifest, GoldenText) {
    // Rounded to float and widened again, which gives the 29.970029830932617 of the golden text;
    // 30000 / 1001 in double differs from the eighth digit or so.
    const double fps = double(float(30000.0 / 1001.0));
    BakeManifest manifest;
    // Filled by position: a field added or moved in the source type would shift the values after
    // it.
    manifest.source = {"/clips/take.mov",
                       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                       123456,
                       30,
                       fps,
                       320,
                       240,
                       1.001,
                       0,
                       1.001};
    // The format, hasAlpha and foregroundSolved are not set, so the golden text also pins what is
    // written for them by default.
    manifest.output.path = "/clips/Out/take.cutout.mov";
    manifest.output.width = 320;
    manifest.output.height = 240;
    manifest.output.frames = 30;
    manifest.output.fps = fps;
    manifest.output.durationSeconds = 1.001;
    // The key "auto" yields the entry whose id is "vision", which is what the text shows.
    manifest.model = *cutoutManifestModel("auto");
    // Written as 0.12, although this float widened to double is about 0.1199999973: the choke is
    // printed by its short form, unlike the rate.
    manifest.settings.choke = 0.12f;
    // The fraction is cut off, not rounded: 0.75 past 09:30:00 still reads 09:30:00Z.
    manifest.createdAt = iso8601Seconds(1772357400.75);
    auto text = manifestText(manifest);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kGoldenManifest);

    // JSON has no number for NaN, so the call has to fail instead of returning text.
    manifest.source.fps = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(manifestText(manifest)) << "a rate that is not finite cannot be written";
}

TEST(BakeManifest, SourceHashMatchesSha256sum) {
    testsupport::TempDir dir;
    // The second file is 1 MiB and 17 bytes, so reading in blocks of 1 MiB must carry the hash
    // over into a short last block; the empty one gives the hash no bytes at all.
    const std::vector<std::pair<std::string, std::string>> files{
        {"empty", ""}, {"two chunks", std::string((1 << 20) + 17, 'k')}};
    for (const auto& [name, bytes] : files) {
        const auto path = dir.file(name);
        std::ofstream(path, std::ios::binary) << bytes;
        auto sum = foundation::runProcess({"sha256sum", path.string()});
        ASSERT_TRUE(sum) << name;
        auto hash = sourceSHA256(path);
        ASSERT_TRUE(hash) << name;
        // sha256sum prints the 64 hex digits first and the file's name after them.
        EXPECT_EQ(*hash, sum->standardOutput.substr(0, 64)) << name;
        EXPECT_EQ(sourceByteCount(path).value(), bytes.size()) << name;
    }
    EXPECT_FALSE(sourceSHA256(dir.file("missing")));
    EXPECT_FALSE(sourceByteCount(dir.file("missing")));
    // A folder exists but has no byte count to record, so it gets an error and not a size.
    auto folder = sourceByteCount(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), kInputSizeUnavailable);
}

TEST(BakeManifest, ModelTable) {
    struct Row {
        const char* model;
        BakeManifest::Model expected;
    };
    const std::vector<Row> rows{
        {"auto", {"vision", "macOS Subject Lifting", "Apple platform API", false}},
        {"vision", {"vision", "macOS Subject Lifting", "Apple platform API", false}},
        {"rvm", {"rvm", "Robust Video Matting", "Upstream GPL-3.0; see RVM licensing record", true}},
        {"ben2", {"ben2", "BEN2 Base", "MIT", false}},
        {"birefnet-lite", {"birefnet-lite", "BiRefNet Lite", "MIT", false}},
        {"birefnet-full", {"birefnet-full", "BiRefNet HR Matting", "MIT", true}},
    };
    for (const Row& row : rows) {
        auto model = cutoutManifestModel(row.model);
        ASSERT_TRUE(model) << row.model;
        EXPECT_EQ(*model, row.expected) << row.model;
    }
    // Keys match exactly, case included, and an empty key does not fall back to "auto".
    for (const char* unknown : {"Auto", "RVM", "BiRefNet-lite", ""}) {
        auto model = cutoutManifestModel(unknown);
        ASSERT_FALSE(model) << unknown;
        EXPECT_EQ(model.error().message(), kUnknownManifestModel);
    }
}

}  // namespace
}  // namespace kiv::cutout
