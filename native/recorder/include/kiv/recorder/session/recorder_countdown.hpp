#pragma once
// The count-in length the user chose, in seconds, and how it is read back from the user defaults.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "kiv/foundation/settings.hpp"

namespace kiv::recorder {

// The raw value is the number of seconds the count-in shows.
enum class RecorderCountdown : int64_t { none = 0, three = 3, five = 5, ten = 10 };

inline constexpr std::array<RecorderCountdown, 4> kAllRecorderCountdowns{
    RecorderCountdown::none, RecorderCountdown::three, RecorderCountdown::five, RecorderCountdown::ten};

// The current choice, written by the model as the raw value.
inline constexpr const char* kCountdownSecondsKey = "recorder.countdownSeconds";
// An older on/off switch that the recorder reads but never writes.
inline constexpr const char* kLegacyCountdownKey = "recorder.countdown";

constexpr int64_t countdownSeconds(RecorderCountdown countdown) {
    return static_cast<int64_t>(countdown);
}
// The menu text: "None", or the seconds followed by "s" ("3s").
std::string countdownLabel(RecorderCountdown countdown);

// Exactly 0, 3, 5 and 10 are choices.
std::optional<RecorderCountdown> countdownFromSeconds(int64_t seconds);

// The stored choice: a valid "recorder.countdownSeconds"; else the legacy switch, where only a
// stored false turns the count-in off; else (a fresh installation) three seconds.
RecorderCountdown readRecorderCountdown(const foundation::SettingsStore& defaults);

}  // namespace kiv::recorder
