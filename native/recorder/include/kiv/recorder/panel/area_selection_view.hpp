#pragma once
// The area editor on one screen: the screen dimmed (over a still of the desktop where no compositing
// manager shows the desktop through the dim), the area cut out of the dim with a dashed
// outline and eight round grips, and a small bar next to it with the area's size in pixels and a
// button that gives the area up. The mouse draws a new area, moves it or resizes it. All views of
// all screens share one AreaSelectionState, so an area drawn on one screen leaves the others at
// once. A view never talks to the model: a finished drag goes out through the state's `commit`,
// the bar's button through its `leave`.
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <QImage>
#include <QWidget>

#include "kiv/foundation/geometry.hpp"
#include "kiv/recorder/capture/recording_area.hpp"
#include "kiv/recorder/panel/recorder_view_components.hpp"

class QLabel;

namespace kiv::recorder {

// Shared by the selector and all its views. Main thread only.
struct AreaSelectionState {
    // The area being shown and edited.
    std::optional<RecordingArea> area;
    // False during the count-in: the area shows, but without grips or bar, and presses and keys
    // do nothing.
    bool editable = true;
    // A mouse drag has changed the area and has not been committed yet.
    bool isDragging = false;
    // The final area of a drag that changed it.
    std::function<void(const RecordingArea&)> commit = [](const RecordingArea&) {};
    // The bar's close button.
    std::function<void()> leave = [] {};
    // One refresh per view.
    std::vector<std::function<void()>> views;

    // Refreshes every screen.
    void refreshViews() const;
};

struct AreaBarLayout {
    static constexpr double kMargin = 10;
    // Where the bar goes, in view coordinates (y down): 10 points below the area; above it when below
    // would come within 10 points of the visible frame's bottom; inside the area, 10 points above its
    // bottom edge (or the visible bottom), when above would come within 10 points of the visible top.
    // Centred on the area, kept 10 points inside the visible frame, the right margin winning.
    static foundation::Point origin(const foundation::Rect& area, foundation::Size bar,
                                    const foundation::Rect& visible);
};

// The size of the area in pixels and a button that gives up the area, on glass.
class AreaSelectionBar : public GlassPanel {
  public:
    static constexpr double kHeight = 34;
    static constexpr double kCornerRadius = 17;

    explicit AreaSelectionBar(QWidget* parent = nullptr);

    void setSize(const QString& size);
    void setLeave(std::function<void()> leave) { leave_ = std::move(leave); }
    QString size() const;
    HoverFillButton* closeButton() const { return close_; }

  private:
    QLabel* label_;
    HoverFillButton* close_;
    std::function<void()> leave_ = [] {};
};

class AreaSelectionView : public QWidget {
  public:
    static constexpr double kReach = 8;
    static constexpr double kCornerReach = 20;
    static constexpr double kGripDiameter = 9;
    static constexpr double kDimOpacity = 0.42;
    // A pointer that moved less than this from the press has not started drawing.
    static constexpr double kDrawThreshold = 3;

    // `size`: the screen's size; `visible`: its visible frame (without the desktop's panels) in
    // view coordinates. Adds a refresh to `state.views` that does nothing once the view is gone.
    AreaSelectionView(foundation::Size size, const foundation::Rect& visible, uint32_t displayID,
                      std::shared_ptr<AreaSelectionState> state, QWidget* parent = nullptr);

    uint32_t displayID() const { return displayID_; }
    const foundation::Rect& visible() const { return visible_; }
    AreaSelectionBar* bar() const { return bar_; }

    // Redraws, and places the bar next to the area or hides it.
    void refresh();
    // What lies beneath the view, as large as the view, for a display where no compositing manager
    // shows it through the dim: the view paints it under the dim, and undimmed inside the area.
    // A null picture leaves the view translucent.
    void setBackdrop(QImage backdrop);
    const QImage& backdrop() const { return backdrop_; }
    // What a press at `point` would do, as a pointer shape.
    Qt::CursorShape cursorAt(foundation::Point point) const;
    // The resize pointer of a grip.
    static Qt::CursorShape handleCursor(RecordingArea::Handle handle);
    // Whether a drag is under way (between press and release).
    bool dragging() const { return !std::holds_alternative<std::monostate>(drag_); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    struct Drawing {
        foundation::Point anchor;
    };
    struct Moving {
        RecordingArea start;
        foundation::Point grabbed;
    };
    struct Resizing {
        RecordingArea start;
        RecordingArea::Handle handle;
    };

    // The area, when it lies on this view's display.
    std::optional<RecordingArea> areaHere() const;
    void dragTo(foundation::Point point, bool shift);
    // Takes a dragged area into the state and refreshes every screen when it changed.
    void takeDragged(const RecordingArea& candidate);
    double scale() const;

    uint32_t displayID_;
    foundation::Rect visible_;
    std::shared_ptr<AreaSelectionState> state_;
    std::variant<std::monostate, Drawing, Moving, Resizing> drag_;
    AreaSelectionBar* bar_;
    QImage backdrop_;
};

}  // namespace kiv::recorder
