#pragma once
// Doubles of the views the recorder model owns: each notes what the model told it to show.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/recorder/capture/recording_area.hpp"
#include "kiv/recorder/session/recorder_views.hpp"

namespace kiv::recorder::doubles {

class FakeCountIn final : public CountInView {
  public:
    void show(int value, std::function<void()> onSkip) override {
        shown = value;
        skip = std::move(onSkip);
    }
    void close() override { shown.reset(); }

    // The number on show; none once closed.
    std::optional<int> shown;
    std::function<void()> skip;
};

class FakeAreaPicker final : public AreaPickerView {
  public:
    void setActions(Actions installed) override { actions = std::move(installed); }
    void show(const RecordingArea& area, bool isEditable) override {
        shown = area;
        editable = isEditable;
    }
    void hide() override { shown.reset(); }
    void bringForward() override { ++broughtForward; }

    Actions actions;
    // The area on show; none while hidden.
    std::optional<RecordingArea> shown;
    bool editable = false;
    int broughtForward = 0;
};

class FakeAreaOutline final : public AreaOutlineView {
  public:
    void show(const std::optional<RecordingArea>& area) override { framed = area; }

    std::optional<RecordingArea> framed;
};

// Keeps each warning shown until the test dismisses it.
class FakeWarning final : public WarningView {
  public:
    struct Shown {
        std::string title;
        std::string message;
        std::function<void()> dismissed;
    };

    void show(const std::string& title, const std::string& message,
              std::function<void()> dismissed) override {
        shown.push_back({title, message, std::move(dismissed)});
    }
    // Dismisses the last warning shown.
    void dismiss() { std::exchange(shown.back().dismissed, nullptr)(); }

    std::vector<Shown> shown;
};

}  // namespace kiv::recorder::doubles
