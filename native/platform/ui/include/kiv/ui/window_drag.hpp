#pragma once
// Moving a window by dragging its background.
#include <QObject>
#include <QPoint>

class QWidget;

namespace kiv::ui {

// Lets the user move `handle`'s window by pressing the left button on `handle` and dragging.
// Presses that a child control takes (a button, a menu) never reach `handle`, so the controls keep
// their clicks. The window manager moves the window where it can (startSystemMove); without one
// (a bare virtual display) the window follows the pointer's moves. Owned by `handle`. Main thread.
class WindowDragger : public QObject {
  public:
    enum class Mode {
        // The window manager's move where it offers one, else by hand.
        systemWherePossible,
        // Always by hand (tests).
        byHand,
    };
    explicit WindowDragger(QWidget& handle, Mode mode = Mode::systemWherePossible);

    // Whether a move by hand is under way.
    bool dragging() const { return byHand_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget& handle_;
    Mode mode_;
    bool byHand_ = false;
    QPoint pressedAt_;
    QPoint windowAt_;
};

}  // namespace kiv::ui
