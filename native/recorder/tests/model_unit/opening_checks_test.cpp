#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "../support/infinity.hpp"
#include "kiv/recorder/audio/opening_levels.hpp"
#include "kiv/recorder/audio/static_start_check.hpp"

namespace kiv::recorder {
namespace {

using Verdict = StaticStartCheck::Verdict;

using test_values::kInf;

// Buffers arrive every 20 ms from 0; times built from integers land exactly on the boundaries.
double bufferTime(int k) {
    return k * 20 / 1000.0;
}

struct Outcome {
    std::optional<Verdict> verdict;
    double at = -1;  // time of the buffer that brought the verdict
};

Outcome feedBuffers(StaticStartCheck& check, const std::function<float(int)>& level, int buffers) {
    for (int k = 0; k < buffers; ++k) {
        if (const auto verdict = check.feed(level(k), bufferTime(k))) return {verdict, bufferTime(k)};
    }
    return {};
}

TEST(StaticStartCheck, VerdictsOfOpenings) {
    const float cycle[] = {-45, -35, -25, -15};
    struct Case {
        const char* name;
        std::function<float(int)> level;
        std::optional<Verdict> verdict;
        double at;
    };
    const Case cases[] = {
        {"steady static", [](int) { return -10.0F; }, Verdict::staticNoise, 0.4},
        {"varied sound", [&](int k) { return cycle[k % 4]; }, Verdict::sound, 1.0},
        {"quiet hum", [](int) { return -50.0F; }, Verdict::sound, 1.0},
        {"digital silence", [](int) { return -kInf; }, std::nullopt, -1},
    };
    for (const auto& c : cases) {
        StaticStartCheck check;
        const Outcome outcome = feedBuffers(check, c.level, 200);
        EXPECT_EQ(outcome.verdict, c.verdict) << c.name;
        EXPECT_EQ(outcome.at, c.at) << c.name;
    }
    StaticStartCheck silent;
    feedBuffers(
        silent, [](int) { return -kInf; }, 200);
    EXPECT_FALSE(silent.begun);
    EXPECT_EQ(silent.judged, 0);
}

TEST(StaticStartCheck, LevelsAreJudgedAfterTheSettle) {
    StaticStartCheck check;
    for (int k = 0; k < 5; ++k) check.feed(-10, bufferTime(k));
    EXPECT_EQ(check.judged, 0);
    check.feed(-10, bufferTime(5));  // 0.1 s after the first audible level
    EXPECT_EQ(check.judged, 1);
    // The run keeps its window but never fewer than the minimum.
    for (int k = 6; k < 20; ++k) check.feed(-10, bufferTime(k));
    EXPECT_EQ(check.run.front().time, bufferTime(5));
    EXPECT_FALSE(check.verdict);
}

TEST(StaticStartCheck, IsStaticWhenMostOfTheRunIsLoudAndSteady) {
    const StaticStartCheck check;
    struct Case {
        std::vector<float> levels;
        bool expected;
    };
    const Case cases[] = {
        {{-12, -11, -10, -11.5F, -10.5F, -60}, true},
        {{-12, -11, -10, -11.5F, -60, -60}, false},  // 4 < 0.8 × 6
        {{-10, -10, -10, -15, -15}, false},          // the two at -15 lie 5 dB from the median
        {{-30, -40, -50}, false},                    // nothing loud
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check.isStatic(c.levels), c.expected) << ::testing::PrintToString(c.levels);
    }
}

TEST(StaticStartCheck, APauseOrATimeGoingBackStartsOver) {
    for (const double restart : {0.78, 0.1}) {  // 0.6 s after the last buffer, or before it
        StaticStartCheck check;
        for (int k = 0; k <= 9; ++k) check.feed(-10, bufferTime(k));
        ASSERT_EQ(check.begun, 0.0);
        ASSERT_GT(check.judged, 0);
        check.feed(-kInf, restart);
        EXPECT_FALSE(check.begun) << restart;
        EXPECT_TRUE(check.run.empty()) << restart;
        EXPECT_EQ(check.judged, 0) << restart;
        check.feed(-10, restart + 0.02);
        EXPECT_EQ(check.begun, restart + 0.02) << restart;
    }
    // A gap of exactly the longest gap does not.
    StaticStartCheck check;
    check.feed(-10, 0);
    check.feed(-10, 0.5);
    EXPECT_EQ(check.begun, 0.0);
}

TEST(StaticStartCheck, AVerdictIsFinal) {
    StaticStartCheck check;
    const Outcome outcome = feedBuffers(
        check, [](int) { return -10.0F; }, 200);
    ASSERT_EQ(outcome.verdict, Verdict::staticNoise);
    const StaticStartCheck decided = check;
    EXPECT_EQ(check.feed(-40, 0.5), Verdict::staticNoise);
    EXPECT_EQ(check.feed(-10, 5.0), Verdict::staticNoise);
    EXPECT_EQ(check, decided);
}

TEST(OpeningLevels, BinsTheFirstMoments) {
    OpeningLevels opening;
    EXPECT_EQ(opening.summary(), "nothing heard");
    opening.feed(-30, 100.0);
    opening.feed(-20, 100.25);
    opening.feed(-10, 101.25);  // past the span
    ASSERT_EQ(opening.bins.size(), 3u);
    EXPECT_EQ(opening.bins[0].levels, std::vector<float>{-30});
    EXPECT_EQ(opening.bins[1], OpeningLevels::Bin{});
    EXPECT_EQ(opening.bins[2].levels, std::vector<float>{-20});
    EXPECT_EQ(opening.summary(), "0.0 -30/-30/-30 | 0.1 - | 0.2 -20/-20/-20");

    // A level on a bin's edge opens that bin; one before the start is ignored.
    OpeningLevels edge;
    edge.feed(-kInf, 0.0);
    edge.feed(-40, 0.3);
    edge.feed(-40, -0.1);
    ASSERT_EQ(edge.bins.size(), 4u);
    EXPECT_EQ(edge.bins[0].zeros, 1);
    EXPECT_EQ(edge.bins[3].levels, std::vector<float>{-40});
}

TEST(OpeningLevels, SummaryOfBins) {
    OpeningLevels opening;
    opening.start = 0;
    opening.bins = {{2, {}}, {0, {-40.4F, -35.6F, -38.2F}}, {}};
    EXPECT_EQ(opening.summary(), "0.0 2 zero | 0.1 -40/-38/-36 | 0.2 -");
    // Halves round away from zero; zeros and levels share a bin; an even count takes the upper middle.
    opening.bins = {{1, {-10.5F, -2.5F, -20, -30}}};
    EXPECT_EQ(opening.summary(), "0.0 1 zero -30/-11/-3");
}

}  // namespace
}  // namespace kiv::recorder
