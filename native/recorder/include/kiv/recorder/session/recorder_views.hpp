#pragma once
// What the recorder shows besides its control panel, each behind a small interface: the model (or
// the silent-microphone watch) owns a view and tells it what to show; a view reports what the user
// does through the actions it was handed, which call the model's operations. The program gives the
// model its panels on the desktop; tests give it doubles that note what they were told.
//
// Every call belongs to the main thread.
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "kiv/capture/shareable_content.hpp"
#include "kiv/recorder/audio/mic_problem.hpp"
#include "kiv/recorder/capture/recording_area.hpp"

namespace kiv::recorder {

// The count-in's running number.
class CountInView {
  public:
    virtual ~CountInView() = default;

    // Shows `value`, or swaps it in for the one shown; `onSkip` runs when the user asks to start
    // at once.
    virtual void show(int value, std::function<void()> onSkip) = 0;
    // Takes the number away; nothing when none is shown.
    virtual void close() = 0;
};

// The editor of the screen area, over every screen.
class AreaPickerView {
  public:
    // What the user did; each does nothing until the model hands over its own.
    struct Actions {
        // A drag or an arrow key has changed the area.
        std::function<void(const RecordingArea&)> commit = [](const RecordingArea&) {};
        // Escape, or the bar's close button.
        std::function<void()> leave = [] {};
        // Return or keypad Enter.
        std::function<void()> record = [] {};
        // The screen arrangement changed while the editor was shown.
        std::function<void()> screensChanged = [] {};
    };

    virtual ~AreaPickerView() = default;

    virtual void setActions(Actions actions) = 0;
    // Shows the area, editable or read-only (the count-in). A drag under way keeps its area.
    virtual void show(const RecordingArea& area, bool editable) = 0;
    virtual void hide() = 0;
    // Brings the shown editor to the front with the keyboard, on the screen of its area; nothing
    // while it is hidden.
    virtual void bringForward() = 0;
};

// The frame around the screen area while a take of it records or is paused.
class AreaOutlineView {
  public:
    virtual ~AreaOutlineView() = default;

    // Frames `area`; with none, or when no screen carries its display, the frame is hidden.
    virtual void show(const std::optional<RecordingArea>& area) = 0;
};

// The card that says the microphone gives no sound or steady static.
class MicHintView {
  public:
    // Beside the recorder's control panel window, following it.
    struct BesideControls {};
    // Centred at the top of a screen; with none, of a fallback frame.
    struct Top {
        std::optional<capture::ScreenInfo> screen;
    };
    using Placement = std::variant<BesideControls, Top>;

    virtual ~MicHintView() = default;

    // The recorder's control panel window is on the screen, so the card can go beside it.
    virtual bool controlsShown() const = 0;
    // Shows the card, or updates the one shown.
    virtual void show(const std::string& microphone, MicProblem problem, const Placement& at) = 0;
    // Moves the card.
    virtual void place(const Placement& at) = 0;
    virtual void hide() = 0;
    virtual bool isShown() const = 0;
    // The problem shown, or shown last.
    virtual MicProblem problem() const = 0;
};

// A warning the finishing take waits on until the user has read it.
class WarningView {
  public:
    virtual ~WarningView() = default;

    // Shows the warning; `dismissed` runs once the user has dismissed it (at most once).
    virtual void show(const std::string& title, const std::string& message,
                      std::function<void()> dismissed) = 0;
};

}  // namespace kiv::recorder
