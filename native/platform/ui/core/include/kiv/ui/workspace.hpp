#pragma once
// The desktop's own settings pages, as far as a program can open them.
#include <functional>

namespace kiv::ui {

// Opens the microphone page of the desktop's privacy settings. The Linux desktops have no such
// page (a program may record sound without being granted it), so this does nothing unless a test
// replaced it. Main thread.
void openMicrophonePrivacySettings();

// Replaces the opening with `open` (tests); an empty function restores it. Main thread.
void setMicrophonePrivacySettingsOpener(std::function<void()> open);

}  // namespace kiv::ui
