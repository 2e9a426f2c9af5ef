#pragma once
// Alerts: a titled message with a row of buttons, shown over a window. They go through one
// presenter, which tests replace to see what would be shown and to answer it.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace kiv::ui {

struct AlertButton {
    enum class Role {
        normal,
        // Chosen by the Escape key.
        cancel,
    };
    std::string text;
    Role role = Role::normal;
    bool operator==(const AlertButton&) const = default;
};

struct Alert {
    enum class Style {
        informational,
        // Marked as a warning.
        warning,
    };
    std::string title;
    std::string message;
    // In the order they are listed; none shows the one default button.
    std::vector<AlertButton> buttons;
    Style style = Style::informational;
    bool operator==(const Alert&) const = default;
};

// The index of the button chosen; none when the alert went away without one (its window closed,
// say).
using AlertAnswer = std::optional<std::size_t>;

class AlertPresenter {
  public:
    virtual ~AlertPresenter() = default;
    // Shows `alert` over `parent` (none: on its own) and returns at once; `answered` runs on the main
    // thread exactly once unless the returned closer runs first, which takes the alert away without
    // an answer. Main thread.
    virtual std::function<void()> present(const Alert& alert, QWidget* parent,
                                          std::function<void(AlertAnswer)> answered) = 0;
};

// The presenter in use: a message box unless a test put its own in place.
AlertPresenter& alertPresenter();
// Puts `presenter` in place (tests); none restores the message box. Main thread.
void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter);

}  // namespace kiv::ui
