#pragma once
// The recorder's user defaults: one settings store for the recorder's own domain.
#include "kiv/foundation/settings.hpp"

namespace kiv::recorder {

inline constexpr const char* kRecorderDefaultsDomain = "works.kiv.video.recorder";

inline foundation::SettingsStore recorderDefaults() {
    return foundation::SettingsStore::forDomain(kRecorderDefaultsDomain);
}

}  // namespace kiv::recorder
