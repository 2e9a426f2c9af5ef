/*
 * Draws the widgets of a recorder panel: hover-filled buttons, a setting row, the record dot, a
 * divider and a tinted panel background. Event handlers store a small piece of state, such as a
 * hover flag or an animation value, and call update(); painting then derives shapes and colours
 * from that state. Palette colours are resolved against the current appearance during painting, so
 * no resolved colour is kept. A held button's dimming and the dot's shadow live in graphics
 * effects instead, so state changes must be pushed into those effects as well as repainted.
 */
#include "kiv/recorder/panel/recorder_view_components.hpp"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

#include "kiv/recorder/panel/recorder_panel_style.hpp"
#include "kiv/ui/symbols.hpp"

namespace kiv::recorder {
namespace {

constexpr double kTertiaryOpacity = 0.3;
// Room around the record dot for its growth on hover.
constexpr double kDotBox = 42;

QPainterPath roundedPath(const QRectF& bounds, double radius) {
    QPainterPath path;
    path.addRoundedRect(bounds, radius, radius);
    return path;
}

// A stroke is centred on its path, so the path is inset by half the line width to keep the whole
// line inside the bounds. The radius shrinks by the same amount to stay concentric with the fill:
// radius 10 and width 1 give an inset of 0.5 and a radius of 9.5. A radius smaller than half the
// width becomes 0 instead of negative.
QPainterPath innerEdge(const QRectF& bounds, double radius, double width) {
    const double half = width / 2;
    return roundedPath(bounds.adjusted(half, half, -half, -half), std::max(radius - half, 0.0));
}

}  // namespace

// Pressed is tested first, so a button that is both held and hovered gets the pressed amount, not
// the sum of both extras.
double HoverFill::opacity(bool pressed, bool hovering) const {
    if (pressed) return rest + kPressedExtra;
    if (hovering) return rest + kHoveredExtra;
    return rest;
}

QPainterPath HoverFill::path(const QRectF& bounds) const {
    if (shape == Shape::roundedRectangle) return roundedPath(bounds, cornerRadius);
    // The circle takes the shorter side and is centred: bounds of 40 by 30 give a diameter of 30
    // with 5 units free at the left and right.
    const double diameter = std::min(bounds.width(), bounds.height());
    QPainterPath circle;
    circle.addEllipse(
        QRectF(0, 0, diameter, diameter).translated(bounds.center() - QPointF(diameter, diameter) / 2));
    return circle;
}

HoverFillButton::HoverFillButton(HoverFill fill, QWidget* parent) : QAbstractButton(parent), fill_(fill) {
    setAttribute(Qt::WA_Hover);
    // Both signals lead to the same method, which reads isDown() to tell a press from a release.
    connect(this, &QAbstractButton::pressed, this, [this] { showPressed(); });
    connect(this, &QAbstractButton::released, this, [this] { showPressed(); });
}

void HoverFillButton::setFill(HoverFill fill) {
    if (fill == fill_) return;
    fill_ = fill;
    update();
}

// Applies the new value at once, so a button that is already held down changes without waiting for
// the next press.
void HoverFillButton::setPressedOpacity(double opacity) {
    pressedOpacity_ = opacity;
    showPressed();
}

// The effect is created on the first press that needs dimming and afterwards only switched on and
// off. A widget holds one graphics effect and deletes the old one when another is set, so nothing
// else may install an effect on this button.
void HoverFillButton::showPressed() {
    // The effect dims the child widgets too, which the button's own painting cannot reach.
    if (isDown() && pressedOpacity_ < 1) {
        if (!dimming_) {
            dimming_ = new QGraphicsOpacityEffect(this);
            setGraphicsEffect(dimming_);
        }
        dimming_->setOpacity(pressedOpacity_);
        dimming_->setEnabled(true);
    } else if (dimming_) {
        dimming_->setEnabled(false);
    }
    update();
}

// A button with a layout is sized by its child widgets. Otherwise the text decides, and without
// text the icon size plus 12 each way is used: a 16 by 16 icon asks for 28 by 28.
QSize HoverFillButton::sizeHint() const {
    if (layout()) return QAbstractButton::sizeHint();
    const QSize icon = iconSize();
    if (text().isEmpty()) return icon + QSize(12, 12);
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 16, std::max(metrics.height() + 8, icon.height() + 12)};
}

void HoverFillButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    const ui::Appearance appearance = ui::appearanceOf(*this);
    painter.fillPath(fill_.path(bounds),
                     RecorderPanelPalette::ink.withOpacity(fillOpacity()).resolved(appearance));
    // The icon wins when both are set, so the text is then not drawn, although sizeHint() still
    // measures it.
    if (!icon().isNull()) {
        const QSize size = iconSize();
        // Integer halves keep the icon on whole logical pixels: a width of 29 and an icon of 16
        // put it at 14 - 8 = 6.
        const QRect at(QPoint(width() / 2 - size.width() / 2, height() / 2 - size.height() / 2), size);
        icon().paint(&painter, at, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
    } else if (!text().isEmpty()) {
        painter.setPen(RecorderPanelPalette::ink.resolved(appearance));
        painter.drawText(bounds, Qt::AlignCenter | Qt::TextSingleLine, text());
    }
}

void HoverFillButton::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void HoverFillButton::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void ModeTileStyle::apply(HoverFillButton& tile) {
    tile.setPressedOpacity(kPressedOpacity);
}

SettingLabel::SettingLabel(std::string icon, QString value, bool inPanel, QWidget* parent)
    : QWidget(parent), icon_(std::move(icon)), value_(std::move(value)), inPanel_(inPanel) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumHeight(static_cast<int>(minimumHeight()));
    // The label shows what a menu will open on: the clicks belong to the menu's button around it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Unlike the icon, which has a fixed size, the value changes the width in sizeHint(), so the
// layout has to be told too.
void SettingLabel::setValue(const QString& value) {
    value_ = value;
    updateGeometry();
    update();
}

void SettingLabel::setIcon(std::string icon) {
    if (icon == icon_) return;
    icon_ = std::move(icon);
    update();
}

// Measuring, eliding and painting all have to use this font, or the text would not fit the space
// worked out for it.
QFont SettingLabel::valueFont() const {
    QFont font = QWidget::font();
    font.setPixelSize(static_cast<int>(kFontSize));
    font.setWeight(QFont::Medium);
    return font;
}

QColor SettingLabel::fillColor() const {
    const AdaptiveColor fill =
        inPanel_ ? RecorderPanelPalette::raised : RecorderPanelPalette::ink.withOpacity(0.07);
    return fill.resolved(*this);
}

// Transparent stands for no edge: paintEvent() checks the alpha and skips the stroke.
QColor SettingLabel::edgeColor() const {
    return inPanel_ ? RecorderPanelPalette::hairline.resolved(*this) : QColor(Qt::transparent);
}

QRectF SettingLabel::iconRect() const {
    return {kHorizontalPadding, (height() - kIconSize) / 2, kIconSize, kIconSize};
}

QRectF SettingLabel::chevronRect() const {
    return {width() - kHorizontalPadding - kChevronSize, (height() - kChevronSize) / 2, kChevronSize,
            kChevronSize};
}

QRectF SettingLabel::valueRect() const {
    // Icon, value, a flexible space and the chevron, with the stack's spacing between each pair.
    const double left = iconRect().right() + kSpacing;
    // One spacing lies between the value and the flexible space, another between that space and
    // the chevron. In a label too narrow for its fixed parts the room would be negative, so it is
    // held at 0.
    const double room = std::max(chevronRect().left() - 2 * kSpacing - left, 0.0);
    const double needed = QFontMetricsF(valueFont()).horizontalAdvance(value_);
    return {left, 0, std::min(needed, room), static_cast<double>(height())};
}

// Uses the same room as valueRect(), so a change to the spacing has to be made in both. Line
// breaks become spaces first because the value is painted as a single line.
QString SettingLabel::shownValue() const {
    const double left = iconRect().right() + kSpacing;
    const double room = std::max(chevronRect().left() - 2 * kSpacing - left, 0.0);
    QString line = value_;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QFontMetricsF(valueFont()).elidedText(line, Qt::ElideRight, room);
}

QSize SettingLabel::sizeHint() const {
    // The text width is rounded up so that the cast to int does not cut a fraction off the value
    // and cause it to be elided at its preferred width.
    const double width = 2 * kHorizontalPadding + kIconSize + kChevronSize + 3 * kSpacing +
                         std::ceil(QFontMetricsF(valueFont()).horizontalAdvance(value_));
    return {static_cast<int>(width), static_cast<int>(minimumHeight())};
}

// Leaves no width for the value, so a layout may shrink the label until the text is fully elided
// while the icon and chevron still fit.
QSize SettingLabel::minimumSizeHint() const {
    return {static_cast<int>(2 * kHorizontalPadding + kIconSize + kChevronSize + 3 * kSpacing),
            static_cast<int>(minimumHeight())};
}

void SettingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    painter.fillPath(roundedPath(bounds, cornerRadius()), fillColor());
    if (edgeColor().alpha() > 0)
        painter.strokePath(innerEdge(bounds, cornerRadius(), 1), QPen(edgeColor(), 1));
    const AdaptiveColor ink = RecorderPanelPalette::ink;
    const double ratio = devicePixelRatioF();
    const QRectF icon = iconRect();
    painter.drawPixmap(icon.topLeft(),
                       ui::symbolPixmap(icon_, icon.size().toSize(),
                                        ink.withOpacity(kSecondaryOpacity).resolved(*this), ratio));
    const QRectF chevron = chevronRect();
    painter.drawPixmap(chevron.topLeft(),
                       ui::symbolPixmap("chevron.down", chevron.size().toSize(),
                                        ink.withOpacity(kTertiaryOpacity).resolved(*this), ratio));
    painter.setFont(valueFont());
    painter.setPen(ink.resolved(*this));
    painter.drawText(valueRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownValue());
}

// Computes the appearance from its arguments alone, with hovered running from 0 to 1. Halfway, at
// 0.5, an enabled dot has a shadow alpha of 0.45, a radius of 7.5 and half of the extra scale. A
// disabled dot keeps the default scale, and its shadow is transparent whatever the radius.
RecordDot::Look RecordDot::look(bool enabled, double hovered) {
    Look look;
    if (!enabled) {
        look.ringOpacity = 0.25;
        look.redCentre = false;
        look.shadowColor = Qt::transparent;
        look.shadowRadius = 6 + 3 * hovered;
        return look;
    }
    look.ringOpacity = 0.9;
    look.shadowColor = QColor(255, 0, 0);
    look.shadowColor.setAlphaF(static_cast<float>(0.35 + 0.2 * hovered));
    look.shadowRadius = 6 + 3 * hovered;
    look.scale = 1 + (kHoveredScale - 1) * hovered;
    return look;
}

RecordDot::RecordDot(QWidget* parent)
    : QAbstractButton(parent),
      animation_(new QVariantAnimation(this)),
      shadow_(new QGraphicsDropShadowEffect(this)) {
    setAttribute(Qt::WA_Hover);
    setFixedSize(sizeHint());
    animation_->setDuration(kHoverAnimationMs);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    // Runs for each animation step. The shadow belongs to the effect and the scale to
    // paintEvent(), so both need refreshing.
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        hovered_ = value.toDouble();
        applyShadow();
        update();
    });
    shadow_->setOffset(0, 0);
    setGraphicsEffect(shadow_);
    applyShadow();
}

QSize RecordDot::sizeHint() const {
    return {static_cast<int>(kDotBox), static_cast<int>(kDotBox)};
}

void RecordDot::setHovering(bool hovering) {
    if (hovering_ == hovering) return;
    hovering_ = hovering;
    animation_->stop();
    // Starts from the value reached so far, so a pointer that leaves at 0.6 fades from 0.6 to 0
    // without a jump.
    animation_->setStartValue(hovered_);
    animation_->setEndValue(hovering ? 1.0 : 0.0);
    animation_->start();
}

// Copies the current look into the effect. It must run after each change to the hover value or the
// enabled state, since painting does not touch the shadow.
void RecordDot::applyShadow() {
    const Look now = currentLook();
    shadow_->setColor(now.shadowColor);
    // Qt's blur radius spreads about twice as far as the radius the look is given in.
    shadow_->setBlurRadius(2 * now.shadowRadius);
}

void RecordDot::paintEvent(QPaintEvent*) {
    const Look now = currentLook();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    // With the origin at the centre, scaling grows the dot evenly, and the circles and gradient
    // below can use coordinates around 0.
    painter.translate(centre);
    painter.scale(now.scale, now.scale);
    painter.setPen(Qt::NoPen);
    QColor ring = Qt::white;
    ring.setAlphaF(static_cast<float>(now.ringOpacity));
    painter.setBrush(ring);
    painter.drawEllipse(QPointF(0, 0), kOuterDiameter / 2, kOuterDiameter / 2);
    if (now.redCentre) {
        QLinearGradient red(0, -kInnerDiameter / 2, 0, kInnerDiameter / 2);
        red.setColorAt(0, QColor::fromRgbF(1.0f, 0.33f, 0.30f));
        red.setColorAt(1, QColor::fromRgbF(0.86f, 0.10f, 0.12f));
        painter.setBrush(red);
    } else {
        QColor gray = Qt::gray;
        gray.setAlphaF(0.6f);
        painter.setBrush(gray);
    }
    painter.drawEllipse(QPointF(0, 0), kInnerDiameter / 2, kInnerDiameter / 2);
}

// Limits clicks to the unscaled outer circle, leaving out the corners and the room for hover
// growth. Adding 0.5 measures from the middle of the pixel: in a 42 wide box the centre is 21, so
// pixel 20 lies 0.5 away from it.
bool RecordDot::hitButton(const QPoint& position) const {
    const QPointF offset = QPointF(position) + QPointF(0.5, 0.5) - QRectF(rect()).center();
    return std::hypot(offset.x(), offset.y()) <= kOuterDiameter / 2;
}

void RecordDot::enterEvent(QEnterEvent* event) {
    setHovering(true);
    QAbstractButton::enterEvent(event);
}

void RecordDot::leaveEvent(QEvent* event) {
    setHovering(false);
    QAbstractButton::leaveEvent(event);
}

void RecordDot::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        applyShadow();
        update();
    }
    QAbstractButton::changeEvent(event);
}

PanelDivider::PanelDivider(QWidget* parent) : QWidget(parent) {
    setFixedSize(5, 30);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void PanelDivider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A one pixel line with two pixels free on either side, matching the fixed width of 5 set in
    // the constructor.
    painter.fillRect(QRectF(2, 0, 1, 30), RecorderPanelPalette::hairline.resolved(*this));
}

GlassPanel::GlassPanel(double cornerRadius, QWidget* parent) : QWidget(parent), cornerRadius_(cornerRadius) {}

QColor GlassPanel::tint(ui::Appearance appearance) {
    QColor tint = appearance == ui::Appearance::dark ? QColor(Qt::black) : QColor(Qt::white);
    tint.setAlphaF(appearance == ui::Appearance::dark ? 0.42f : 0.72f);
    return tint;
}

void GlassPanel::paint(QPainter& painter, const QRectF& bounds, double cornerRadius,
                       ui::Appearance appearance) {
    // The caller's painter may be used for more drawing, so its state is put back at the end.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedPath(bounds, cornerRadius), tint(appearance));
    painter.strokePath(innerEdge(bounds, cornerRadius, kEdgeWidth),
                       QPen(RecorderPanelPalette::hairline.resolved(appearance), kEdgeWidth));
    painter.restore();
}

void GlassPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), cornerRadius_, ui::appearanceOf(*this));
}

}  // namespace kiv::recorder
