// The AAC coder of joins: sound handed over in pieces of any length is coded as the whole handed over
// at once, unit for unit, so a long stretch can be coded a piece at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kiv/media/aac_coder.hpp"
#include "kiv/media/format_description.hpp"

namespace kiv::media {
namespace {

struct Coded {
    std::vector<AacUnit> units;
    std::vector<uint8_t> specificConfig;
};

// Codes the interleaved stereo sound in pieces of the given lengths, one after another, then the rest.
Coded codeInPieces(const std::vector<float>& sound, const std::vector<int64_t>& pieces) {
    Coded coded;
    auto coder = AacCoder::open(48000, 2, 256000);
    EXPECT_TRUE(coder.ok()) << coder.error().message;
    if (!coder) return coded;
    coded.specificConfig = (*coder)->specificConfig();
    const auto frames = int64_t(sound.size() / 2);
    int64_t at = 0;
    for (size_t i = 0; at < frames; ++i) {
        const int64_t count = std::min(frames - at, i < pieces.size() ? pieces[i] : frames);
        const auto status = (*coder)->code(std::span(sound).subspan(size_t(at) * 2), count, coded.units);
        EXPECT_TRUE(status.ok()) << status.error().message;
        at += count;
    }
    const auto finished = (*coder)->finish(coded.units);
    EXPECT_TRUE(finished.ok()) << finished.error().message;
    // Nothing is coded after the end.
    EXPECT_FALSE((*coder)->code(std::span(sound), 1, coded.units).ok());
    return coded;
}

TEST(AacCoder, PiecesAreCodedAsTheWhole) {
    // 3.1 s of two tones that change loudness: the last unit is short.
    const int64_t frames = 148800;
    std::vector<float> sound(size_t(frames) * 2);
    for (int64_t i = 0; i < frames; ++i) {
        const double t = double(i) / 48000;
        sound[size_t(i) * 2] = float(0.4 * std::sin(2 * M_PI * 440 * t) * (1 + std::sin(t * 3)) / 2);
        sound[size_t(i) * 2 + 1] = float(0.3 * std::sin(2 * M_PI * 1000 * t));
    }
    const Coded whole = codeInPieces(sound, {});
    ASSERT_FALSE(whole.units.empty());
    // AAC-LC at 48000 Hz in stereo; the coder's priming first, then a unit every 1024 frames, the
    // last reaching past the end.
    const auto layout = aacLayout(whole.specificConfig);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->audioObjectType, 2U);
    EXPECT_EQ(layout->channels, 2U);
    EXPECT_EQ(layout->sampleRate, 48000.0);
    for (size_t i = 0; i < whole.units.size(); ++i)
        ASSERT_EQ(whole.units[i].position, int64_t(i) * 1024 - 1024);
    EXPECT_GE(whole.units.back().position + 1024, frames);

    for (const auto& pieces : std::vector<std::vector<int64_t>>{
             {1, 1023, 1024, 5000, 333}, {16384, 16384, 16384}, {100000, 7}, {frames}}) {
        const Coded pieced = codeInPieces(sound, pieces);
        EXPECT_EQ(pieced.specificConfig, whole.specificConfig);
        ASSERT_EQ(pieced.units.size(), whole.units.size());
        for (size_t i = 0; i < whole.units.size(); ++i) {
            ASSERT_EQ(pieced.units[i].position, whole.units[i].position) << i;
            ASSERT_EQ(pieced.units[i].data, whole.units[i].data) << i;
        }
    }
}

TEST(AacCoder, RefusesWhatDoesNotFit) {
    EXPECT_FALSE(AacCoder::open(48000, 0, 128000).ok());
    EXPECT_FALSE(AacCoder::open(0, 2, 128000).ok());
    auto coder = AacCoder::open(48000, 2, 256000);
    ASSERT_TRUE(coder.ok());
    std::vector<AacUnit> units;
    const std::vector<float> sound(100);
    // 51 frames of two channels are more than 100 values.
    EXPECT_FALSE((*coder)->code(sound, 51, units).ok());
    EXPECT_TRUE((*coder)->code(sound, 50, units).ok());
    EXPECT_TRUE(units.empty());
}

}  // namespace
}  // namespace kiv::media
