/*
 * Turns a countdown into its label, finds one by its seconds and reads the stored choice from the
 * settings.
 */
#include "kiv/recorder/session/recorder_countdown.hpp"

namespace kiv::recorder {

std::string countdownLabel(RecorderCountdown countdown) {
    if (countdown == RecorderCountdown::none) return "None";
    return std::to_string(countdownSeconds(countdown)) + "s";
}

std::optional<RecorderCountdown> countdownFromSeconds(int64_t seconds) {
    for (RecorderCountdown countdown : kAllRecorderCountdowns) {
        if (countdownSeconds(countdown) == seconds) return countdown;
    }
    return std::nullopt;
}

RecorderCountdown readRecorderCountdown(const foundation::SettingsStore& defaults) {
    if (const auto seconds = defaults.intValue(kCountdownSecondsKey)) {
        if (const auto countdown = countdownFromSeconds(*seconds)) return *countdown;
    }
    // Reached when no seconds are stored or they match no countdown. A stored false gives none; a
    // stored true and a missing value both give three.
    const auto legacy = defaults.boolValue(kLegacyCountdownKey);
    return legacy.has_value() && !*legacy ? RecorderCountdown::none : RecorderCountdown::three;
}

}  // namespace kiv::recorder
