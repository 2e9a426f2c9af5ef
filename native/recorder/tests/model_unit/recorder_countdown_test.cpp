/*
 * Checks how the length of the count-in is read from the settings, converted from seconds and
 * labelled. A stored number of seconds wins if it is one of the four choices; otherwise the older
 * on/off switch decides, and without a usable switch the answer is three seconds. Values pass
 * through a real settings store on a temporary file, so their stored types matter as much as their
 * numbers.
 */
#include <gtest/gtest.h>

#include <limits>
#include <utility>

#include "kiv/recorder/session/recorder_countdown.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

using foundation::SettingValue;

TEST(RecorderCountdown, ReadsTheChoiceThenTheLegacySwitchThenThreeSeconds) {
    struct Case {
        const char* what;
        std::optional<SettingValue> seconds, legacy;
        RecorderCountdown expected;
    };
    // Rows with an unusable number set the switch off where they can, because "none" then proves
    // that the switch was read: 4 is not a choice, so off gives none, not three. The whole double
    // 3.0 is the reverse, where three proves that the number was accepted.
    const Case cases[] = {
        {"fresh installation", {}, {}, RecorderCountdown::three},
        {"no count-in", SettingValue{int64_t{0}}, {}, RecorderCountdown::none},
        {"five, legacy off", SettingValue{int64_t{5}}, SettingValue{false}, RecorderCountdown::five},
        {"five, legacy on", SettingValue{int64_t{5}}, SettingValue{true}, RecorderCountdown::five},
        {"ten", SettingValue{int64_t{10}}, {}, RecorderCountdown::ten},
        {"whole double", SettingValue{3.0}, SettingValue{false}, RecorderCountdown::three},
        {"not a choice, legacy off", SettingValue{int64_t{4}}, SettingValue{false}, RecorderCountdown::none},
        {"text, legacy on", SettingValue{std::string("5")}, SettingValue{true}, RecorderCountdown::three},
        {"not finite, legacy off", SettingValue{std::numeric_limits<double>::infinity()}, SettingValue{false},
         RecorderCountdown::none},
        {"fraction, legacy off", SettingValue{4.5}, SettingValue{false}, RecorderCountdown::none},
        {"legacy off", {}, SettingValue{false}, RecorderCountdown::none},
        {"legacy on", {}, SettingValue{true}, RecorderCountdown::three},
        {"legacy not a Bool", {}, SettingValue{int64_t{0}}, RecorderCountdown::three},
    };
    for (const auto& c : cases) {
        // A new folder for each row keeps keys of earlier rows out. It is declared before the
        // store, so it outlives it.
        testsupport::TempDir folder;
        foundation::SettingsStore defaults(folder.file("recorder.json"));
        if (c.seconds) {
            ASSERT_TRUE(defaults.set(kCountdownSecondsKey, *c.seconds).ok());
        }
        if (c.legacy) {
            ASSERT_TRUE(defaults.set(kLegacyCountdownKey, *c.legacy).ok());
        }
        EXPECT_EQ(readRecorderCountdown(defaults), c.expected) << c.what;
    }
}

TEST(RecorderCountdown, AcceptsExactlyItsSeconds) {
    for (RecorderCountdown countdown : kAllRecorderCountdowns) {
        EXPECT_EQ(countdownFromSeconds(countdownSeconds(countdown)), countdown);
    }
    // 2 and 4 lie on either side of 3 and are still refused, so nothing is rounded to the nearest
    // choice.
    for (int64_t seconds : {-3, 1, 2, 4, 11})
        EXPECT_EQ(countdownFromSeconds(seconds), std::nullopt) << seconds;
}

// Zero seconds reads "None" rather than "0s".
TEST(RecorderCountdown, LabelsItsChoicesForTheMenu) {
    const std::pair<RecorderCountdown, const char*> labels[] = {{RecorderCountdown::none, "None"},
                                                                {RecorderCountdown::three, "3s"},
                                                                {RecorderCountdown::five, "5s"},
                                                                {RecorderCountdown::ten, "10s"}};
    for (const auto& [countdown, label] : labels) EXPECT_EQ(countdownLabel(countdown), label);
}

}  // namespace
}  // namespace kiv::recorder
