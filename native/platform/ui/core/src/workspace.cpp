/*
 * Opening the microphone privacy settings calls the function put in place by the setter, and does
 * nothing while none is set.
 */
#include "kiv/ui/workspace.hpp"

#include <utility>

namespace kiv::ui {
namespace {

std::function<void()>& replacement() {
    static std::function<void()> open;
    return open;
}

}  // namespace

void openMicrophonePrivacySettings() {
    if (const auto& open = replacement()) open();
}

void setMicrophonePrivacySettingsOpener(std::function<void()> open) {
    replacement() = std::move(open);
}

}  // namespace kiv::ui
