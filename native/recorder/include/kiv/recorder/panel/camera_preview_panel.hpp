#pragma once
// The floating camera preview: a small square window near the top-right corner of the screen that
// holds the recorder's control window, showing the camera session's live picture.
#include <memory>

#include "kiv/foundation/geometry.hpp"
#include "kiv/recorder/capture/camera_engines.hpp"

class QWidget;

namespace kiv::recorder {

struct CameraPreviewFrame {
    // Points a side of the square for each size step.
    static constexpr double kSide = 190;

    // The window's frame for size step `scale`, its wanted top-right corner and the screen's visible
    // frame, all with y growing upwards: a square of scale × 190 points at most, never larger than
    // the visible frame and wholly inside it, as near the corner as that allows.
    static foundation::Rect frame(int scale, foundation::Point topRight, const foundation::Rect& within);
};

// The preview as a frameless tool window that stays on top, is shown without taking the focus and
// moves when its background is dragged. It paints the newest picture of the session it was made
// with, filling a rounded square (cropped, never letterboxed) over a dark backing, inside a thin
// light border.
class QtCameraPreviewPanel final : public CameraPreviewPanel {
  public:
    static constexpr double kCornerRadius = 28;
    static constexpr double kBackingOpacity = 0.92;
    static constexpr double kBorderWidth = 2;
    static constexpr double kBorderOpacity = 0.85;

    QtCameraPreviewPanel();
    ~QtCameraPreviewPanel() override;
    QtCameraPreviewPanel(const QtCameraPreviewPanel&) = delete;
    QtCameraPreviewPanel& operator=(const QtCameraPreviewPanel&) = delete;

    // The preview window; none before the first show.
    QWidget* panel() const;
    void show(capture::CaptureSession& session, int scale) override;
    void hide() override;

  private:
    struct Pictures;
    class Window;

    std::shared_ptr<Pictures> pictures_;
    std::unique_ptr<Window> window_;
};

}  // namespace kiv::recorder
