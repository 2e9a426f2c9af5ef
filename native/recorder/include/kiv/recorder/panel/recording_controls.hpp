#pragma once
// The recording controls: the face of the control panel while a take records, is paused or is
// being finished. The elapsed time is a pure function of the take's milliseconds; the widgets
// below draw the dot and the round buttons.
#include <cstdint>
#include <string>

#include <QAbstractButton>
#include <QWidget>

#include "kiv/recorder/panel/recorder_panel_style.hpp"

namespace kiv::recorder {

// "mm:ss" of a take's elapsed milliseconds; minutes are not wrapped at the hour (75:03, 100:00).
std::string timecode(int64_t elapsedMs);

// The system's red in each appearance.
inline constexpr AdaptiveColor kSystemRed{0xFF3B30, 0xFF453A};

// The red dot that says a take is on.
class RecordingIndicator : public QWidget {
  public:
    static constexpr int kDiameter = 12;
    explicit RecordingIndicator(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// A round button of the controls: a symbol on a circle of ink at 10 %, or the stop button's white
// square on a red circle. Plain: no hover look; dimmed while pressed and while disabled.
class ControlButton : public QAbstractButton {
  public:
    static constexpr int kSymbolButtonSize = 42;
    static constexpr int kStopButtonSize = 44;
    static constexpr double kFillOpacity = 0.1;
    static constexpr int kSymbolSize = 16;
    static constexpr double kStopSquare = 17;
    static constexpr double kStopCornerRadius = 5;
    static constexpr double kDisabledOpacity = 0.4;
    static constexpr double kPressedOpacity = 0.7;

    // A symbol button.
    explicit ControlButton(std::string symbol, QWidget* parent = nullptr);
    // The stop button.
    static ControlButton* stop(QWidget* parent = nullptr);

    const std::string& symbol() const { return symbol_; }
    void setSymbol(std::string symbol);
    bool isStop() const { return symbol_.empty(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;

  private:
    std::string symbol_;
};

}  // namespace kiv::recorder
