/*
 * Draws a dashed outline around the recording area in a click-through window that is kept out of
 * captures. For each request the current screens are fetched, the area is turned into a desktop
 * rectangle with a margin around it, and the window, created on first need and then reused, is
 * moved there. Without an area, or when its display is gone, the window is hidden.
 */
#include "kiv/recorder/panel/area_outline.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "kiv/ui/floating_panel.hpp"
#include "kiv/ui/screens.hpp"

namespace kiv::recorder {
namespace {

// The rounded rectangle `bounds` stroked by a pen of `width` lying wholly inside it.
QPainterPath outlinePath(const QRectF& bounds, double width) {
    // A pen straddles its path, so the path moves in by half the width: a pen of 4 needs an inset
    // of 2. The corner radius shrinks by the same amount to keep the outer edge at kCornerRadius,
    // and stops at 0 for a very wide pen.
    const double inset = width / 2;
    QPainterPath path;
    path.addRoundedRect(bounds.adjusted(inset, inset, -inset, -inset),
                        std::max(0.0, AreaOutlineStrokes::kCornerRadius - inset),
                        std::max(0.0, AreaOutlineStrokes::kCornerRadius - inset));
    return path;
}

}  // namespace

AreaOutlineStrokes::AreaOutlineStrokes(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void AreaOutlineStrokes::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    const QRectF bounds(rect());

    painter.setPen(QPen(QColor::fromRgbF(0, 0, 0, static_cast<float>(kBandOpacity)), kBandWidth));
    painter.drawPath(outlinePath(bounds, kBandWidth));

    // Flat caps keep the dashes at their stated length; square or round caps would extend each one
    // by half the pen width at both ends and narrow the gaps.
    QPen dashes(QColor::fromRgbF(1, 1, 1, static_cast<float>(kDashOpacity)), kDashWidth, Qt::CustomDashLine,
                Qt::FlatCap, Qt::MiterJoin);
    dashes.setMiterLimit(10);
    // Qt measures dashes in line widths: 6 points on, 4 off.
    dashes.setDashPattern({6 / kDashWidth, 4 / kDashWidth});
    dashes.setDashOffset(0);
    painter.setPen(dashes);
    painter.drawPath(outlinePath(bounds, kDashWidth));
}

AreaOutline::AreaOutline(capture::ShareableContentProvider& screens) : screens_(screens) {}

AreaOutline::~AreaOutline() {
    // The window has no parent widget that would delete it. Deleting null, when no outline was
    // ever shown, does nothing.
    delete window_;
}

std::optional<foundation::Rect> AreaOutline::frame(const RecordingArea& area,
                                                   const std::vector<capture::ScreenInfo>& screens) {
    const auto screen = std::find_if(screens.begin(), screens.end(), [&](const capture::ScreenInfo& s) {
        return s.displayID == area.displayID;
    });
    if (screen == screens.end()) return std::nullopt;
    const foundation::Rect screenFrame = ui::GlobalCoordinates::of(screens).fromQt(screen->frame);
    const foundation::Rect r = area.rect.standardized();
    // The area counts down from the screen's top while this frame counts up, so the area's bottom
    // edge gives the lowest y. With a screen maxY of 1000 and an area maxY of 300 that is 700,
    // less the margin.
    return foundation::Rect::make(screenFrame.minX() + r.minX() - kMargin,
                                  screenFrame.maxY() - r.maxY() - kMargin, r.width() + 2 * kMargin,
                                  r.height() + 2 * kMargin);
}

void AreaOutline::show(const std::optional<RecordingArea>& area) {
    const std::vector<capture::ScreenInfo> screens =
        area ? screens_.screens() : std::vector<capture::ScreenInfo>{};
    const auto outline = area ? frame(*area, screens) : std::nullopt;
    if (!outline) {
        if (window_) window_->hide();
        return;
    }
    if (!window_) {
        window_ = new QWidget;
        ui::makeFloatingPanel(*window_, {.level = ui::kFloatingWindowLevel,
                                         .takesFocus = false,
                                         .clickThrough = true,
                                         .onAllDesktops = true,
                                         .excludedFromCapture = true,
                                         .ignoresWindowCycling = true});
        auto* layout = new QVBoxLayout(window_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new AreaOutlineStrokes(window_));
    }
    // Converted once into the desktop's coordinates, and used as computed.
    const foundation::Rect qt = ui::GlobalCoordinates::of(screens).toQt(*outline);
    const QRect geometry(static_cast<int>(std::lround(qt.minX())), static_cast<int>(std::lround(qt.minY())),
                         static_cast<int>(std::lround(qt.width())),
                         static_cast<int>(std::lround(qt.height())));
    // The mask depends only on the window's size, so an unchanged geometry needs neither call.
    if (window_->geometry() != geometry) {
        window_->setGeometry(geometry);
        // Only the band belongs to the window: without a compositor a window's transparent parts
        // hide what lies below, and the area must stay in view.
        const int margin = static_cast<int>(kMargin);
        window_->setMask(QRegion(0, 0, geometry.width(), geometry.height())
                             .subtracted(QRegion(margin, margin, geometry.width() - 2 * margin,
                                                 geometry.height() - 2 * margin)));
    }
    if (!window_->isVisible()) window_->show();
}

}  // namespace kiv::recorder
