#pragma once
// A thin frame just outside the recorded area while a take of a screen area records or is paused:
// a dark band with a white dashed line on it. Every click goes through it. It is flagged to be left
// out of screen captures, and the recorder's screen movie leaves it out as one of the recorder's
// windows (with the X server's Composite extension); besides, it lies wholly outside the area, so
// it never shows in an area recording.
#include <optional>

#include <QWidget>

#include "kiv/capture/shareable_content.hpp"
#include "kiv/foundation/geometry.hpp"
#include "kiv/recorder/capture/recording_area.hpp"
#include "kiv/recorder/session/recorder_views.hpp"

namespace kiv::recorder {

// Draws the two strokes of the outline inside its bounds.
class AreaOutlineStrokes : public QWidget {
  public:
    static constexpr double kCornerRadius = 2;
    static constexpr double kBandWidth = 3;
    static constexpr double kBandOpacity = 0.35;
    static constexpr double kDashWidth = 1.5;
    static constexpr double kDashOpacity = 0.85;

    explicit AreaOutlineStrokes(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

class AreaOutline final : public AreaOutlineView {
  public:
    // How far the frame reaches past the area on every side.
    static constexpr double kMargin = 3;

    // Reads the screens from `screens`, which must outlive the outline.
    explicit AreaOutline(capture::ShareableContentProvider& screens);
    ~AreaOutline() override;
    AreaOutline(const AreaOutline&) = delete;
    AreaOutline& operator=(const AreaOutline&) = delete;

    // Frames and shows `area`; with none, or when no screen carries the area's display, hides the
    // outline. The panel is made once and then only moved, shown and hidden. Main thread.
    void show(const std::optional<RecordingArea>& area) override;

    // The panel, once the first area was shown.
    QWidget* window() const { return window_; }
    // Where the outline of `area` goes in the panels' coordinates (origin at the bottom-left corner
    // of the first screen, y up); none when no screen carries the area's display. Not pulled back
    // onto the screen.
    static std::optional<foundation::Rect> frame(const RecordingArea& area,
                                                 const std::vector<capture::ScreenInfo>& screens);

  private:
    capture::ShareableContentProvider& screens_;
    QWidget* window_ = nullptr;
};

}  // namespace kiv::recorder
