// The camera lead chosen between capture times and start callbacks, and the decision which
// channel of a stereo segment is the only live one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/foundation/log.hpp"
#include "kiv/recorder/audio/camera_alignment.hpp"
#include "kiv/recorder/audio/one_sided_audio_repair.hpp"

#include "../support/infinity.hpp"
#include "../support/log_capture.hpp"

namespace kiv::recorder {
namespace {

using test_values::kInf;
// Zero amplitude has a logarithm of minus infinity, so this stands for a channel that is silent
// throughout.
constexpr float kSilent = -std::numeric_limits<float>::infinity();

// Collects the records of the categorised log while a test runs.
TEST(CameraAlignment, ChosenPrefersCloseCaptureTimesAndFallsBackToCallbacks) {
    struct Case {
        double byCallbacks;
        // Empty when there are no capture times; the last two rows show that infinity and NaN are
        // treated just like that.
        std::optional<double> measured;
        double expected;
        std::string line;
    };
    // The gap in the message is measured minus callbacks: 0.080 - 0.120 = -40 ms. Its size
    // decides: 500 ms still uses the capture times, 1500 ms and more goes back to the callbacks.
    // The message keeps the measured -0.300 even where the returned lead is raised to 0.
    const std::vector<Case> cases{
        {0.120, 0.080, 0.080,
         "Segment 2 camera lead 0.080 s by capture times, 0.120 s by start callbacks (-40 ms apart); "
         "capture times used"},
        // A negative measured lead is raised to 0.
        {0.2, -0.3, 0,
         "Segment 2 camera lead -0.300 s by capture times, 0.200 s by start callbacks (-500 ms apart); "
         "capture times used"},
        {0.2, 1.9, 0.2,
         "Segment 2 camera lead 1.900 s by capture times, 0.200 s by start callbacks (1700 ms apart); "
         "callbacks, the gap is too wide used"},
        // Exactly 1.5 s apart is too wide.
        {0.5, 2.0, 0.5,
         "Segment 2 camera lead 2.000 s by capture times, 0.500 s by start callbacks (1500 ms apart); "
         "callbacks, the gap is too wide used"},
        // A negative callback lead passes unchanged.
        {-0.2, std::nullopt, -0.2, "Segment 2 camera placed by start callbacks: capture timestamps unavailable"},
        {0.3, kInf, 0.3, "Segment 2 camera placed by start callbacks: capture timestamps unavailable"},
        {0.3, std::nan(""), 0.3, "Segment 2 camera placed by start callbacks: capture timestamps unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Opened for each row so that the count of one record below covers this call alone.
        LogCapture log;
        // Exact equality works because the result is one of the two inputs or 0, never a computed
        // mix.
        EXPECT_EQ(CameraAlignment::chosen(2, c.byCallbacks, c.measured), c.expected);
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(records[0].subsystem, "works.kiv.video.recorder");
        EXPECT_EQ(records[0].category, "sync");
        EXPECT_EQ(records[0].level, foundation::LogLevel::info);
        EXPECT_EQ(records[0].message, c.line);
    }
}

TEST(OneSidedAudioRepair, ActiveChannelOnlyWhenOneSideIsLiveAndTheOtherTrulyQuiet) {
    using Stats = OneSidedAudioRepair::StereoStats;
    struct Case {
        const char* name;
        // The values alternate left and right: first the pair of lower levels, then the pair of
        // higher ones, all in dB.
        Stats stats;
        std::optional<int> expected;
    };
    // The live side fails at -56 and the quiet side passes at exactly -75 and -50. A distance of
    // 30 dB is too small even with both sides within those limits, while the accepted limit row is
    // 35 dB apart. The result is 0 for left and 1 for right.
    const std::vector<Case> cases{
        {"left live, right digital silence", {-40, kSilent, -30, kSilent}, 0},
        {"right live, left digital silence", {kSilent, -40, kSilent, -30}, 1},
        {"quiet side clicks above -50 dB", {-40, -76, -30, -49}, std::nullopt},
        {"mirror: quiet left clicks", {-76, -40, -49, -30}, std::nullopt},
        {"live side below -55 dB", {-56, kSilent, -45, kSilent}, std::nullopt},
        {"mirror: live right below -55 dB", {kSilent, -56, kSilent, -45}, std::nullopt},
        {"only 30 dB apart", {-50, -80, -40, -70}, std::nullopt},
        {"mirror: only 30 dB apart", {-80, -50, -70, -40}, std::nullopt},
        {"quiet side just at the limits", {-40, -75, -30, -50}, 0},
        {"both live", {-20, -22, -10, -12}, std::nullopt},
        {"both silent", {kSilent, kSilent, kSilent, kSilent}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(OneSidedAudioRepair::activeChannel(c.stats), c.expected) << c.name;
}

TEST(OneSidedAudioRepair, WindowsCoverTheStartMiddleAndEndOfLongTracks) {
    using W = OneSidedAudioRepair::Window;
    struct Case {
        double duration;
        std::vector<W> expected;
    };
    // Each window is a start and a length in seconds. Above 18 s there are 8 s at the start, 6 s
    // around the middle and 6 s at the end: for 30 s the middle starts at 15 - 3 = 12 and the last
    // at 30 - 6 = 24. At 19 s the middle starts at 6.5, before the first window ends at 8. Tracks
    // of 18 s or less are covered whole, while 0.1 s, zero and non-finite durations give no
    // window.
    const std::vector<Case> cases{
        {30, {{0, 8}, {12, 6}, {24, 6}}},
        {19, {{0, 8}, {6.5, 6}, {13, 6}}},  // the windows may overlap
        {18, {{0, 18}}},
        {0.5, {{0, 0.5}}},
        {0.1, {}},
        {0, {}},
        {std::nan(""), {}},
        {kInf, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(OneSidedAudioRepair::windows(c.duration), c.expected) << c.duration;
}

}  // namespace
}  // namespace kiv::recorder
