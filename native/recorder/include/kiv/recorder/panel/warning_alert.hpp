#pragma once
// The model's warnings as alerts on their own, marked as warnings, with the one default button.
#include <functional>
#include <string>

#include "kiv/recorder/session/recorder_views.hpp"

namespace kiv::recorder {

class WarningAlert final : public WarningView {
  public:
    void show(const std::string& title, const std::string& message, std::function<void()> dismissed) override;
};

}  // namespace kiv::recorder
