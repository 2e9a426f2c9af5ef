/*
 * Shows the recording area on one display and lets the pointer draw, move or resize it. The views
 * share one AreaSelectionState: a press chooses the kind of drag, each move turns the pointer's
 * position into a candidate area that is stored in the state and refreshes the registered views,
 * and the release ends the drag and hands the area to the commit callback. While the area is
 * editable and at rest, a bar with its size and a close button sits next to it.
 */
#include "kiv/recorder/panel/area_selection_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <utility>

#include "kiv/ui/appearance.hpp"
#include "kiv/ui/symbols.hpp"

namespace kiv::recorder {
namespace {

constexpr double kCutOutOpacity = 0.01;
constexpr double kOutlineOpacity = 0.9;
constexpr double kGripEdgeOpacity = 0.35;
constexpr double kLabelFontSize = 11.5;
constexpr double kLabelOpacity = 0.55;
constexpr int kCloseButtonSide = 24;
constexpr int kCloseSymbolSize = 10;

foundation::Point pointOf(const QPointF& point) {
    return {point.x(), point.y()};
}

QRectF areaRect(const foundation::Rect& rect) {
    const foundation::Rect r = rect.standardized();
    return {r.minX(), r.minY(), r.width(), r.height()};
}

QColor black(double opacity) {
    return QColor::fromRgbF(0, 0, 0, static_cast<float>(opacity));
}

QColor white(double opacity) {
    return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity));
}

// The middle of a grip on one axis: the minimum, middle or maximum edge.
double gripPosition(int side, double minimum, double maximum) {
    // Handles use -1, 0 and 1 style sides: between 100 and 300 a negative side gives 100, a
    // positive one 300 and zero 200.
    if (side < 0) return minimum;
    if (side > 0) return maximum;
    return (minimum + maximum) / 2;
}

}  // namespace

void AreaSelectionState::refreshViews() const {
    // A refresh may change the list (a view that goes away); the views at the call are refreshed.
    const auto refreshes = views;
    for (const auto& refresh : refreshes) refresh();
}

// Tries below the area, then above it, then inside its lower edge; y grows downwards. Were the
// margin 8 and the bar 32 tall, an area ending at 980 in a region ending at 1000 would put the
// bar's end at 1020, past the limit of 992, so the bar would go above.
foundation::Point AreaBarLayout::origin(const foundation::Rect& area, foundation::Size bar,
                                        const foundation::Rect& visible) {
    const foundation::Rect a = area.standardized();
    const foundation::Rect v = visible.standardized();
    double y = a.maxY() + kMargin;
    if (y + bar.height > v.maxY() - kMargin) y = a.minY() - kMargin - bar.height;
    // Reached when the area leaves no room above either, as when it fills the screen. The bar then
    // sits inside whichever ends first, the area or the visible region.
    if (y < v.minY() + kMargin) y = std::min(v.maxY(), a.maxY()) - kMargin - bar.height;
    double x = a.minX() + a.width() / 2 - bar.width / 2;
    if (x <= v.minX() + kMargin) x = v.minX() + kMargin;
    // The right limit is applied last and wins: a bar wider than the visible region keeps its
    // right edge in view and runs over on the left.
    x = std::min(x, v.maxX() - kMargin - bar.width);
    return {std::round(x), std::round(y)};
}

AreaSelectionBar::AreaSelectionBar(QWidget* parent)
    : GlassPanel(kCornerRadius, parent),
      label_(new QLabel(this)),
      close_(new HoverFillButton(HoverFill::circle(0.08), this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 5, 0);
    layout->setSpacing(4);
    layout->setAlignment(Qt::AlignVCenter);

    QFont font = label_->font();
    font.setPixelSize(static_cast<int>(std::lround(kLabelFontSize)));
    font.setWeight(QFont::Medium);
    font.setStyleHint(QFont::Monospace);
    font.setFamilies({QStringLiteral("monospace")});
    label_->setFont(font);
    QPalette palette = label_->palette();
    palette.setColor(QPalette::WindowText,
                     RecorderPanelPalette::ink.withOpacity(kLabelOpacity).resolved(*this));
    label_->setPalette(palette);
    layout->addWidget(label_);

    close_->setIcon(ui::symbolIcon("xmark", RecorderPanelPalette::ink.resolved(*this)));
    close_->setIconSize({kCloseSymbolSize, kCloseSymbolSize});
    close_->setFixedSize(kCloseButtonSide, kCloseButtonSide);
    close_->setToolTip(QStringLiteral("Record the whole screen instead (Esc)"));
    close_->setAccessibleName(QStringLiteral("Stop recording an area"));
    close_->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(close_);
    // The callback in place at the click runs, even when it is swapped during the click.
    QObject::connect(close_, &QAbstractButton::clicked, this, [this] {
        // With no callback set, the click does nothing.
        if (const auto leave = leave_) leave();
    });

    setFixedHeight(static_cast<int>(kHeight));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void AreaSelectionBar::setSize(const QString& size) {
    label_->setText(size);
    adjustSize();
}

QString AreaSelectionBar::size() const {
    return label_->text();
}

AreaSelectionView::AreaSelectionView(foundation::Size size, const foundation::Rect& visible,
                                     uint32_t displayID, std::shared_ptr<AreaSelectionState> state,
                                     QWidget* parent)
    : QWidget(parent),
      displayID_(displayID),
      visible_(visible),
      state_(std::move(state)),
      bar_(new AreaSelectionBar(this)) {
    resize(static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)));
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::CrossCursor);
    bar_->hide();
    // The view does not take its entry out of the list when it is destroyed, and the shared state
    // may live longer. The guarded pointer turns such a leftover entry into a call without effect.
    QPointer<AreaSelectionView> self(this);
    state_->views.push_back([self] {
        if (self) self->refresh();
    });
}

std::optional<RecordingArea> AreaSelectionView::areaHere() const {
    // An area on another display counts as none here, so this view then paints only the dim and a
    // press on it starts a new area.
    if (state_->area && state_->area->displayID == displayID_) return state_->area;
    return std::nullopt;
}

double AreaSelectionView::scale() const {
    const QWindow* shown = window()->windowHandle();
    // The native window may not exist yet, and a ratio of 2 is assumed until it does.
    return shown ? shown->devicePixelRatio() : 2;
}

void AreaSelectionView::refresh() {
    QWidget::update();
    const auto area = areaHere();
    if (!area || !state_->editable || state_->isDragging) {
        bar_->hide();
        return;
    }
    // The text goes in before the size hint is read, because the bar's width follows its label and
    // the placement below needs that width.
    bar_->setSize(QString::fromStdString(area->pixelLabel(scale())));
    bar_->setLeave(state_->leave);
    const QSize fitting = bar_->sizeHint();
    const foundation::Point at = AreaBarLayout::origin(
        area->rect, {static_cast<double>(fitting.width()), static_cast<double>(fitting.height())}, visible_);
    bar_->setGeometry(static_cast<int>(std::floor(at.x)), static_cast<int>(std::floor(at.y)), fitting.width(),
                      fitting.height());
    bar_->show();
}

void AreaSelectionView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // By now the native window exists, so the label is worked out again with the real pixel ratio.
    refresh();
}

void AreaSelectionView::setBackdrop(QImage backdrop) {
    backdrop_ = std::move(backdrop);
    QWidget::update();
}

void AreaSelectionView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The dim is drawn over the backdrop, or over whatever the display shows through the window.
    if (!backdrop_.isNull()) painter.drawImage(QRectF(rect()), backdrop_);
    painter.fillRect(rect(), black(kDimOpacity));
    const auto area = areaHere();
    if (!area) return;
    const QRectF r = areaRect(area->rect);
    if (backdrop_.isNull()) {
        // Source mode replaces the dim already painted with a nearly clear fill. Blending black
        // over it in the normal mode would leave the area as dark as its surroundings. The mode is
        // put back before the outline is drawn.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(r, black(kCutOutOpacity));
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    } else {
        painter.drawImage(r, backdrop_, r);
    }

    QPen dashes(white(kOutlineOpacity), 1);
    dashes.setDashPattern({5, 4});
    dashes.setDashOffset(0);
    painter.setPen(dashes);
    painter.setBrush(Qt::NoBrush);
    // The pen is 1 wide and centred on its path, so moving the path out by half a point keeps the
    // dashes wholly outside the area.
    painter.drawRect(r.adjusted(-0.5, -0.5, 0.5, 0.5));

    if (!state_->editable) return;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(black(kGripEdgeOpacity), 1));
    painter.setBrush(Qt::white);
    for (const auto handle : RecordingArea::Handle::all()) {
        const QPointF centre(gripPosition(handle.horizontal, r.left(), r.right()),
                             gripPosition(handle.vertical, r.top(), r.bottom()));
        painter.drawEllipse(centre, kGripDiameter / 2, kGripDiameter / 2);
    }
}

Qt::CursorShape AreaSelectionView::handleCursor(RecordingArea::Handle handle) {
    if (handle.horizontal == 0) return Qt::SizeVerCursor;
    if (handle.vertical == 0) return Qt::SizeHorCursor;
    // Top left and bottom right share one diagonal, top right and bottom left the other.
    return handle.horizontal == handle.vertical ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
}

// Checks in the same order as mousePressEvent, handle, inside, elsewhere, so the cursor announces
// what a press would start. A change to one order belongs in the other as well.
Qt::CursorShape AreaSelectionView::cursorAt(foundation::Point point) const {
    if (!state_->editable) return Qt::ArrowCursor;
    if (!bar_->isHidden() && bar_->geometry().contains(QPoint(static_cast<int>(std::floor(point.x)),
                                                              static_cast<int>(std::floor(point.y))))) {
        return Qt::ArrowCursor;
    }
    const auto area = areaHere();
    if (!area) return Qt::CrossCursor;
    if (const auto handle = area->handle(point, kReach, kCornerReach)) return handleCursor(*handle);
    return area->rect.contains(point) ? Qt::OpenHandCursor : Qt::CrossCursor;
}

void AreaSelectionView::mousePressEvent(QMouseEvent* event) {
    if (!state_->editable || event->button() != Qt::LeftButton) return;
    window()->activateWindow();
    const foundation::Point p = pointOf(event->position());
    const auto area = areaHere();
    if (area) {
        // Handles come before the inside because their reach may extend over the edge into the
        // area; tested the other way round, a press there would move the area instead of resizing
        // it.
        if (const auto handle = area->handle(p, kReach, kCornerReach)) {
            // A drag keeps the area as it was at the press. Every move is computed from that start
            // and not from the last result, so positions cut off at an edge do not add up to a
            // drift.
            drag_ = Resizing{*area, *handle};
            setCursor(handleCursor(*handle));
            return;
        }
        if (area->rect.contains(p)) {
            drag_ = Moving{*area, p};
            setCursor(Qt::ClosedHandCursor);
            return;
        }
    }
    drag_ = Drawing{p};
    setCursor(Qt::CrossCursor);
}

void AreaSelectionView::mouseMoveEvent(QMouseEvent* event) {
    const foundation::Point p = pointOf(event->position());
    // Mouse tracking delivers moves without a pressed button too; those only update the cursor.
    if (!dragging()) {
        setCursor(cursorAt(p));
        return;
    }
    dragTo(p, event->modifiers().testFlag(Qt::ShiftModifier));
}

void AreaSelectionView::dragTo(foundation::Point p, bool shift) {
    const foundation::Size bounds{static_cast<double>(width()), static_cast<double>(height())};
    std::optional<RecordingArea> candidate;
    if (const auto* drawing = std::get_if<Drawing>(&drag_)) {
        const foundation::Point a = drawing->anchor;
        // The threshold holds only until the drag has begun, so a plain click leaves the existing
        // area alone. Afterwards the pointer may come back close to the anchor and still be
        // followed.
        if (!state_->isDragging && std::hypot(p.x - a.x, p.y - a.y) < kDrawThreshold) return;
        // While the button is held, moves keep arriving from outside the widget, with negative or
        // too large coordinates.
        const double px = std::clamp(p.x, 0.0, bounds.width);
        const double py = std::clamp(p.y, 0.0, bounds.height);
        // Grows from the anchor towards the pointer, at least 64 points in the dragging direction.
        const auto axis = [](double anchor, double pointer) {
            const double length = std::abs(pointer - anchor);
            // From an anchor at 100, a pointer at 130 gives 100 to 164, one at 80 gives 36 to 100,
            // and one at 20 gives 20 to 100. The anchor stays an end of the span in each case.
            const double origin = pointer >= anchor ? anchor : length >= 64 ? pointer : anchor - 64;
            return std::pair{origin, std::max(length, 64.0)};
        };
        const auto [x, w] = axis(a.x, px);
        const auto [y, h] = axis(a.y, py);
        candidate = RecordingArea{displayID_, foundation::Rect::make(x, y, w, h)};
    } else if (const auto* moving = std::get_if<Moving>(&drag_)) {
        foundation::Rect moved = moving->start.rect;
        moved.origin.x += p.x - moving->grabbed.x;
        moved.origin.y += p.y - moving->grabbed.y;
        candidate = RecordingArea{moving->start.displayID, moved};
    } else if (const auto* resizing = std::get_if<Resizing>(&drag_)) {
        candidate = resizing->start.resized(resizing->handle, p, bounds, shift);
    }
    // A raw candidate can cross the display's edge: an anchor at 30 with the pointer at 10 starts
    // at -34. Each kind of drag therefore passes through the same fitting to the view's size.
    if (candidate) takeDragged(candidate->fitted(bounds));
}

void AreaSelectionView::takeDragged(const RecordingArea& candidate) {
    // The first call goes through even when the area is unchanged, since it marks the drag as
    // begun and hides the bar. Later repeats of the same area are dropped to spare the refresh.
    if (state_->isDragging && state_->area == candidate) return;
    state_->isDragging = true;
    state_->area = candidate;
    state_->refreshViews();
}

void AreaSelectionView::mouseReleaseEvent(QMouseEvent* event) {
    if (!dragging() || event->button() != Qt::LeftButton) return;
    drag_ = std::monostate{};
    setCursor(cursorAt(pointOf(event->position())));
    // A press that never became a drag has changed nothing, so nothing is committed.
    if (!state_->isDragging) return;
    // Cleared before the refresh, which would otherwise keep the bar hidden, and before the
    // commit, so that code called from it finds the drag finished.
    state_->isDragging = false;
    // The views and the commit may drop this view; keep what is needed on the stack.
    const auto state = state_;
    state->refreshViews();
    if (state->area) {
        // The copy keeps the callback alive while it runs, even if the call replaces the one in
        // the state.
        const auto commit = state->commit;
        commit(*state->area);
    }
}

}  // namespace kiv::recorder
