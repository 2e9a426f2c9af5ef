#pragma once
// The count-in: the running number on a round disc in a small panel in the middle of the main
// screen, above everything else and left out of recordings. A click on the disc skips the rest of
// the count-in. The model steps the number and tells the overlay what to show.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractButton>

#include "kiv/foundation/geometry.hpp"
#include "kiv/recorder/session/recorder_views.hpp"

class QVariantAnimation;

namespace kiv::recorder {

// The disc with the number. A change of the number rolls the old digits out and the new ones in,
// driven by a damped spring.
class CountdownNumber : public QAbstractButton {
  public:
    static constexpr double kDiscDiameter = 200;
    static constexpr double kSurfaceOpacity = 0.92;
    static constexpr double kStrokeWidth = 4;
    static constexpr double kDigitSize = 112;
    // The spring: its response (the period of the undamped spring) and damping fraction.
    static constexpr double kSpringResponse = 0.5;
    static constexpr double kSpringDamping = 0.85;

    CountdownNumber(int value, std::function<void()> onSkip, QWidget* parent = nullptr);

    int value() const { return value_; }
    // Swaps the number and the callback; a new number is animated in.
    void setValue(int value, std::function<void()> onSkip);
    // How far a change has come: 0 at its start, 1 once settled (the spring may overshoot).
    double changeProgress() const { return progress_; }

    // Where the damped spring is `seconds` after it was let go from 0 towards 1.
    static double springPosition(double seconds);
    // "Recording starts in <n>. Click to start now."
    static QString accessibleText(int value);

    QSize sizeHint() const override;
    // The disc, centred in the button.
    QRectF discRect() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;

  private:
    int value_;
    std::optional<int> previous_;
    double progress_ = 1;
    std::function<void()> onSkip_;
    QVariantAnimation* animation_;
};

class CountdownOverlay : public CountInView {
  public:
    static constexpr double kPanelSize = 220;

    // The screens' visible frames in the panels' coordinates (origin at the bottom-left corner of the
    // first screen, y up): the main screen's, if there is one, and every screen's in order.
    struct Screens {
        std::optional<foundation::Rect> main;
        std::vector<foundation::Rect> all;
    };
    using ScreenReader = std::function<Screens()>;

    // Reads Qt's screens unless `screens` is given (tests).
    explicit CountdownOverlay(ScreenReader screens = {});
    ~CountdownOverlay() override;
    CountdownOverlay(const CountdownOverlay&) = delete;
    CountdownOverlay& operator=(const CountdownOverlay&) = delete;

    // Opens the panel centred on the main screen, or swaps the number in the open one, which stays
    // where it is. The panel never takes the focus or activates the application. Main thread.
    void show(int value, std::function<void()> onSkip) override;
    // Removes the panel; nothing when none is open. Main thread.
    void close() override;

    // Both exist exactly while the overlay is open.
    QWidget* panel() const;
    CountdownNumber* host() const;
    // The open panel's frame in the panels' coordinates.
    std::optional<foundation::Rect> frame() const { return frame_; }

    // The frame a panel opened on these screens gets: centred on the main screen's visible frame,
    // else the first screen's, else on a 1440 × 900 screen at the origin.
    static foundation::Rect frameOn(const Screens& screens);
    static Screens qtScreens();

  private:
    ScreenReader screens_;
    QWidget* panel_ = nullptr;
    CountdownNumber* host_ = nullptr;
    std::optional<foundation::Rect> frame_;
};

}  // namespace kiv::recorder
