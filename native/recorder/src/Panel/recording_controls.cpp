/*
 * Formats the elapsed time and paints the round controls of the recorder panel: a red dot and
 * buttons that are either a stop sign or a symbol on a tinted disc. The widgets have fixed square
 * sizes, so the ellipse drawn in their rectangle is a circle. Button state comes from Qt and is
 * read at each paint.
 */
#include "kiv/recorder/Panel/recording_controls.hpp"

#include <QPainter>
#include <QPainterPath>

#include <array>
#include <cstdio>
#include <utility>

#include "kiv/ui/symbols.hpp"

namespace kiv::recorder {

// Fractions of a second are cut off, so 65250 ms gives "01:05". Minutes do not roll over into
// hours: 3600000 ms gives "60:00".
std::string timecode(int64_t elapsedMs) {
    const int64_t minutes = elapsedMs / 60000;
    const int64_t seconds = (elapsedMs / 1000) % 60;
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%02lld:%02lld", static_cast<long long>(minutes),
                  static_cast<long long>(seconds));
    return text.data();
}

RecordingIndicator::RecordingIndicator(QWidget* parent) : QWidget(parent) {
    setFixedSize(kDiameter, kDiameter);
    setAttribute(Qt::WA_TranslucentBackground);
}

void RecordingIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kSystemRed.resolved(*this));
    painter.drawEllipse(QRectF(rect()));
}

ControlButton::ControlButton(std::string symbol, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)) {
    setFixedSize(kSymbolButtonSize, kSymbolButtonSize);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
}

ControlButton* ControlButton::stop(QWidget* parent) {
    auto* button = new ControlButton(std::string(), parent);
    // Replaces the fixed size that the constructor has just set.
    button->setFixedSize(kStopButtonSize, kStopButtonSize);
    return button;
}

void ControlButton::setSymbol(std::string symbol) {
    // Setting the same symbol again causes no repaint.
    if (symbol == symbol_) return;
    symbol_ = std::move(symbol);
    update();
}

// Qt asks this before it presses the button, so clicks in the corners of the square widget,
// outside the disc, do nothing.
bool ControlButton::hitButton(const QPoint& position) const {
    QPainterPath circle;
    circle.addEllipse(QRectF(rect()));
    return circle.contains(position);
}

void ControlButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Disabled takes precedence over pressed. The opacity is set before any drawing, so it fades
    // the disc and its sign together.
    if (!isEnabled()) {
        painter.setOpacity(kDisabledOpacity);
    } else if (isDown()) {
        painter.setOpacity(kPressedOpacity);
    }
    const QRectF bounds(rect());
    if (isStop()) {
        painter.setBrush(kSystemRed.resolved(*this));
        painter.drawEllipse(bounds);
        QPainterPath square;
        square.addRoundedRect(QRectF(bounds.center().x() - kStopSquare / 2,
                                     bounds.center().y() - kStopSquare / 2, kStopSquare, kStopSquare),
                              kStopCornerRadius, kStopCornerRadius);
        painter.fillPath(square, Qt::white);
        return;
    }
    painter.setBrush(RecorderPanelPalette::ink.withOpacity(kFillOpacity).resolved(*this));
    painter.drawEllipse(bounds);
    // The device pixel ratio is passed along so the symbol is drawn for the screen's real
    // resolution.
    const QPixmap drawn = ui::symbolPixmap(symbol_, {kSymbolSize, kSymbolSize},
                                           RecorderPanelPalette::ink.resolved(*this), devicePixelRatioF());
    // Dividing by 2.0 keeps the half pixel when the margin is odd, so the symbol stays centred.
    painter.drawPixmap(QPointF((width() - kSymbolSize) / 2.0, (height() - kSymbolSize) / 2.0), drawn);
}

}  // namespace kiv::recorder
