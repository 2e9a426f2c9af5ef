/*
 * Gives the recorder's panels their shared look: colours per appearance, a rounded card and a text
 * button. The button's state flows through the style's look into an offscreen image, which is
 * brightened for hover or press and then drawn to the widget. The label font, the size hint and
 * the text shown rest on the same style constants, so a change to the padding or weight affects
 * layout and painting together.
 */
#include "kiv/recorder/panel/recorder_panel_style.hpp"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace kiv::recorder {
namespace {

// Reads the value as 0xRRGGBB: 0x34C759 becomes red 52, green 199 and blue 89. The opacity comes
// separately, from 0 to 1.
QColor fromRgb(uint32_t value, double opacity) {
    QColor color = QColor::fromRgb((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

QColor withAlpha(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

// A stroke of `width` lies wholly inside `bounds`' rounded rectangle when it follows the rectangle
// inset by half the width, with the radius shrunk the same.
QPainterPath insideStroke(const QRectF& bounds, double radius, double width) {
    QPainterPath path;
    const double half = width / 2;
    // A radius of 8 with a stroke of 1 gives an inset of 0.5 and a radius of 7.5. The floor at
    // zero keeps a thick stroke on a small radius from asking for a negative one.
    path.addRoundedRect(bounds.adjusted(half, half, -half, -half), std::max(radius - half, 0.0),
                        std::max(radius - half, 0.0));
    return path;
}

// Without the clamp, 250 + 10 would overflow the byte in qRgba and come out nearly black.
int channel(int value, int amount) {
    return std::clamp(value + amount, 0, 255);
}

}  // namespace

QColor AdaptiveColor::resolved(ui::Appearance appearance) const {
    return fromRgb(appearance == ui::Appearance::dark ? dark : light, opacity);
}

// Adds the same amount to red, green and blue and keeps the alpha. A negative amount darkens, and
// each channel stops at 0 or 1.
QColor brightened(const QColor& color, double amount) {
    const QColor rgb = color.toRgb();
    const auto add = [amount](float value) {
        return std::clamp(static_cast<double>(value) + amount, 0.0, 1.0);
    };
    return QColor::fromRgbF(static_cast<float>(add(rgb.redF())), static_cast<float>(add(rgb.greenF())),
                            static_cast<float>(add(rgb.blueF())), rgb.alphaF());
}

void brighten(QImage& image, double amount) {
    if (amount == 0) return;
    // On straight (not premultiplied) values, so a half-covered edge pixel changes as much as a
    // covered one.
    const QImage::Format original = image.format();
    // The loop below reads each row as QRgb, so the image must have 32 bits per pixel in this
    // layout.
    image.convertTo(QImage::Format_ARGB32);
    // An amount of 0.05 is 12.75 and rounds to 13 steps of 255.
    const int step = static_cast<int>(std::lround(amount * 255));
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = row[x];
            if (qAlpha(pixel) == 0) continue;
            row[x] = qRgba(channel(qRed(pixel), step), channel(qGreen(pixel), step),
                           channel(qBlue(pixel), step), qAlpha(pixel));
        }
    }
    // Callers get back the format they passed in, here the premultiplied one the button paints
    // with.
    image.convertTo(original);
}

RecorderPanelSurface::RecorderPanelSurface(QWidget* parent) : QWidget(parent) {}

void RecorderPanelSurface::paint(QPainter& painter, const QRectF& bounds, ui::Appearance appearance) {
    // The painter belongs to the caller, so the antialiasing hint set here is undone by the
    // restore at the end.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(bounds, kCornerRadius, kCornerRadius);
    painter.fillPath(card, RecorderPanelPalette::surface.resolved(appearance));
    // The line is drawn within the bounds because a stroke centred on the edge would lose its
    // outer half to the widget's clipping.
    painter.strokePath(insideStroke(bounds, kCornerRadius, 1),
                       QPen(RecorderPanelPalette::hairline.resolved(appearance), 1));
    painter.restore();
}

void RecorderPanelSurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), ui::appearanceOf(*this));
}

// The order of the tests is the priority: disabled overrides everything, prominent overrides
// selected, and pressed overrides hovering. A disabled button returns before the brightness is
// set, so it does not react to the pointer.
RecorderPanelButtonStyle::Look RecorderPanelButtonStyle::look(bool enabled, bool pressed, bool hovering,
                                                              ui::Appearance appearance) const {
    using Palette = RecorderPanelPalette;
    Look look;
    // Set before the disabled case, so disabling a button does not change its weight. labelFont
    // uses the same rule, and the two must stay in step.
    look.weight = prominent || selected ? QFont::DemiBold : QFont::Medium;
    if (!enabled) {
        look.foreground = Palette::ink.withOpacity(0.42).resolved(appearance);
        look.background = Palette::raised.resolved(appearance);
        look.border = Palette::hairline.resolved(appearance);
        return look;
    }
    if (prominent) {
        look.foreground = Qt::white;
        look.background = Palette::action.resolved(appearance);
        look.border = withAlpha(Qt::black, 0.16);
    } else if (selected) {
        look.foreground = Palette::ink.resolved(appearance);
        look.background = Palette::violet.withOpacity(0.2).resolved(appearance);
        look.border = Palette::violet.withOpacity(0.68).resolved(appearance);
    } else {
        look.foreground = Palette::ink.resolved(appearance);
        look.background = Palette::raised.resolved(appearance);
        look.border = Palette::hairline.resolved(appearance);
    }
    look.brightness = pressed ? kPressedBrightness : hovering ? kHoveredBrightness : 0;
    return look;
}

RecorderPanelButton::RecorderPanelButton(const QString& text, RecorderPanelButtonStyle style, QWidget* parent)
    : QAbstractButton(parent), style_(style) {
    setText(text);
    setAttribute(Qt::WA_Hover);
    setMinimumHeight(static_cast<int>(RecorderPanelButtonStyle::kMinimumHeight));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFont(labelFont());
}

// The new style may change the weight and with it the text's width, so the layout is told to
// measure again as well as the button to repaint.
void RecorderPanelButton::setPanelStyle(RecorderPanelButtonStyle style) {
    style_ = style;
    setFont(labelFont());
    updateGeometry();
    update();
}

RecorderPanelButtonStyle::Look RecorderPanelButton::currentLook() const {
    return style_.look(isEnabled(), isDown(), hovering_, ui::appearanceOf(*this));
}

// Takes the family from the widget's current font and forces the size and weight. Applying it to
// its own result changes nothing, which changeEvent relies on.
QFont RecorderPanelButton::labelFont() const {
    QFont font = QWidget::font();
    font.setPixelSize(static_cast<int>(RecorderPanelButtonStyle::kFontSize));
    font.setWeight(style_.prominent || style_.selected ? QFont::DemiBold : QFont::Medium);
    return font;
}

QString RecorderPanelButton::shownText() const {
    // One line: later lines are cut off like any other overflow.
    QString line = text();
    const qsizetype lineEnd = line.indexOf(QLatin1Char('\n'));
    const bool cut = lineEnd >= 0;
    if (cut) line = line.left(lineEnd);
    const QFontMetricsF metrics(font());
    const double room = width() - 2 * RecorderPanelButtonStyle::kHorizontalPadding;
    // An ellipsis marks the lines left out even when the first line fits: "Stop" followed by a
    // second line shows as "Stop…".
    if (cut && metrics.horizontalAdvance(line + QChar(0x2026)) <= room) return line + QChar(0x2026);
    // Too wide for the room, or never cut: the text is shortened from the right as far as needed.
    return metrics.elidedText(cut ? line + QChar(0x2026) : line, Qt::ElideRight, room);
}

QSize RecorderPanelButton::sizeHint() const {
    const QFontMetricsF metrics(font());
    QString line = text();
    if (const qsizetype lineEnd = line.indexOf(QLatin1Char('\n')); lineEnd >= 0) line = line.left(lineEnd);
    const double width =
        std::ceil(metrics.horizontalAdvance(line)) + 2 * RecorderPanelButtonStyle::kHorizontalPadding;
    const double height = std::max(RecorderPanelButtonStyle::kMinimumHeight, std::ceil(metrics.height()));
    return {static_cast<int>(width), static_cast<int>(height)};
}

// Asks for no more than the padding, which lets a tight layout squeeze the button while shownText
// shortens the label.
QSize RecorderPanelButton::minimumSizeHint() const {
    return {static_cast<int>(2 * RecorderPanelButtonStyle::kHorizontalPadding), sizeHint().height()};
}

void RecorderPanelButton::paintEvent(QPaintEvent*) {
    const RecorderPanelButtonStyle::Look look = currentLook();
    // The image is sized in device pixels but painted in logical ones: a button of 100 by 30 at a
    // ratio of 2 gets 200 by 60 pixels. Without the ratio the text would be blurred on dense
    // screens.
    const double ratio = devicePixelRatioF();
    // Drawn apart first: the brightness change applies to the button as rendered.
    QImage rendered((QSizeF(size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    rendered.setDevicePixelRatio(ratio);
    rendered.fill(Qt::transparent);
    {
        // This painter must end before brighten converts the image and writes to its pixels, hence
        // the inner scope.
        QPainter painter(&rendered);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF bounds(rect());
        QPainterPath shape;
        shape.addRoundedRect(bounds, RecorderPanelButtonStyle::kCornerRadius,
                             RecorderPanelButtonStyle::kCornerRadius);
        painter.fillPath(shape, look.background);
        painter.strokePath(insideStroke(bounds, RecorderPanelButtonStyle::kCornerRadius, 1),
                           QPen(look.border, 1));
        painter.setFont(font());
        painter.setPen(look.foreground);
        const QRectF textRoom = bounds.adjusted(RecorderPanelButtonStyle::kHorizontalPadding, 0,
                                                -RecorderPanelButtonStyle::kHorizontalPadding, 0);
        painter.drawText(textRoom, Qt::AlignCenter | Qt::TextSingleLine, shownText());
    }
    brighten(rendered, look.brightness);
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), rendered);
}

// Clicks in the corners outside the rounding do not count. Half a pixel is added to test the
// pixel's centre rather than its top left corner.
bool RecorderPanelButton::hitButton(const QPoint& position) const {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), RecorderPanelButtonStyle::kCornerRadius,
                         RecorderPanelButtonStyle::kCornerRadius);
    return shape.contains(QPointF(position) + QPointF(0.5, 0.5));
}

// The flag is set before the repaint is requested, since currentLook reads it when painting.
void RecorderPanelButton::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void RecorderPanelButton::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// setFont sends another FontChange event; the comparison with labelFont finds them equal the
// second time and ends the recursion.
void RecorderPanelButton::changeEvent(QEvent* event) {
    // A new application font keeps the panel's size and weight.
    if (event->type() == QEvent::FontChange && font() != labelFont()) setFont(labelFont());
    QAbstractButton::changeEvent(event);
}

}  // namespace kiv::recorder
