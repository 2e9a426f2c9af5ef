#include "kiv/recorder/panel/countdown_overlay.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kiv/recorder/panel/recorder_panel_style.hpp"
#include "kiv/ui/floating_panel.hpp"
#include "kiv/ui/screens.hpp"
#include "qt_rects.hpp"

namespace kiv::recorder {
namespace {

// Long enough for the spring to come within a thousandth of its rest.
constexpr int kChangeDurationMs = 700;
// The digits roll by this share of their height.
constexpr double kRollDistance = 0.6;

QFont digitFont() {
    QFont font;
    // A rounded face where the system has one; the default face otherwise.
    font.setFamilies({QStringLiteral("Nunito"), QStringLiteral("Comfortaa"),
                      QStringLiteral("M PLUS Rounded 1c"), QStringLiteral("Varela Round"),
                      font.defaultFamily()});
    font.setPixelSize(static_cast<int>(CountdownNumber::kDigitSize));
    font.setWeight(QFont::Bold);
    return font;
}

}  // namespace

CountdownNumber::CountdownNumber(int value, std::function<void()> onSkip, QWidget* parent)
    : QAbstractButton(parent),
      value_(value),
      onSkip_(std::move(onSkip)),
      animation_(new QVariantAnimation(this)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setToolTip(QStringLiteral("Click to start now"));
    setAccessibleName(accessibleText(value_));
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(kChangeDurationMs);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& elapsed) {
        progress_ = springPosition(elapsed.toDouble() * kChangeDurationMs / 1000.0);
        update();
    });
    connect(animation_, &QVariantAnimation::finished, this, [this] {
        progress_ = 1;
        previous_.reset();
        update();
    });
    // The callback may be swapped while a click is under way; the one in place at the click runs.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (const auto skip = onSkip_) skip();
    });
}

void CountdownNumber::setValue(int value, std::function<void()> onSkip) {
    onSkip_ = std::move(onSkip);
    if (value == value_) return;
    previous_ = value_;
    value_ = value;
    setAccessibleName(accessibleText(value_));
    animation_->stop();
    progress_ = 0;
    animation_->start();
    update();
}

double CountdownNumber::springPosition(double seconds) {
    if (seconds <= 0) return 0;
    // An underdamped spring let go at 0 with no speed, resting at 1.
    const double omega = 2 * std::numbers::pi / kSpringResponse;
    const double decay = kSpringDamping * omega;
    const double damped = omega * std::sqrt(1 - kSpringDamping * kSpringDamping);
    return 1 - std::exp(-decay * seconds) *
                   (std::cos(damped * seconds) + decay / damped * std::sin(damped * seconds));
}

QString CountdownNumber::accessibleText(int value) {
    return QStringLiteral("Recording starts in %1. Click to start now.").arg(value);
}

QSize CountdownNumber::sizeHint() const {
    return {static_cast<int>(CountdownOverlay::kPanelSize), static_cast<int>(CountdownOverlay::kPanelSize)};
}

QRectF CountdownNumber::discRect() const {
    const QRectF bounds = rect();
    return {bounds.center().x() - kDiscDiameter / 2, bounds.center().y() - kDiscDiameter / 2, kDiscDiameter,
            kDiscDiameter};
}

bool CountdownNumber::hitButton(const QPoint& position) const {
    QPainterPath disc;
    disc.addEllipse(discRect());
    return disc.contains(QPointF(position) + QPointF(0.5, 0.5));
}

void CountdownNumber::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF disc = discRect();

    painter.setPen(Qt::NoPen);
    painter.setBrush(RecorderPanelPalette::surface.withOpacity(kSurfaceOpacity).resolved(*this));
    painter.drawEllipse(disc);
    // Stroked inside the edge: the pen's middle runs half a line width in from it.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(RecorderPanelPalette::violet.resolved(*this), kStrokeWidth));
    const double inset = kStrokeWidth / 2;
    painter.drawEllipse(disc.adjusted(inset, inset, -inset, -inset));

    painter.setFont(digitFont());
    const QColor ink = RecorderPanelPalette::ink.resolved(*this);
    const double roll = kDigitSize * kRollDistance;
    const double shown = std::clamp(progress_, 0.0, 1.0);
    painter.setClipPath([&] {
        QPainterPath clip;
        clip.addEllipse(disc);
        return clip;
    }());
    // Counting down: the old number leaves downwards while the new one drops in from above.
    if (previous_ && shown < 1) {
        QColor faded = ink;
        faded.setAlphaF(ink.alphaF() * (1 - shown));
        painter.setPen(faded);
        painter.drawText(disc.translated(0, roll * progress_), Qt::AlignCenter, QString::number(*previous_));
    }
    QColor current = ink;
    current.setAlphaF(ink.alphaF() * (previous_ ? shown : 1.0));
    painter.setPen(current);
    painter.drawText(disc.translated(0, previous_ ? -roll * (1 - progress_) : 0), Qt::AlignCenter,
                     QString::number(value_));
}

CountdownOverlay::CountdownOverlay(ScreenReader screens) : screens_(std::move(screens)) {
    if (!screens_) screens_ = &CountdownOverlay::qtScreens;
}

CountdownOverlay::~CountdownOverlay() {
    delete panel_;
}

QWidget* CountdownOverlay::panel() const {
    return panel_;
}

CountdownNumber* CountdownOverlay::host() const {
    return host_;
}

foundation::Rect CountdownOverlay::frameOn(const Screens& screens) {
    foundation::Rect visible = foundation::Rect::make(0, 0, 1440, 900);
    if (screens.main) {
        visible = *screens.main;
    } else if (!screens.all.empty()) {
        visible = screens.all.front();
    }
    const double midX = visible.minX() + visible.width() / 2;
    const double midY = visible.minY() + visible.height() / 2;
    return foundation::Rect::make(midX - kPanelSize / 2, midY - kPanelSize / 2, kPanelSize, kPanelSize);
}

CountdownOverlay::Screens CountdownOverlay::qtScreens() {
    Screens screens;
    const ui::GlobalCoordinates coordinates = ui::qtScreenCoordinates();
    for (const QScreen* screen : QGuiApplication::screens()) {
        screens.all.push_back(coordinates.fromQt(rectOf(screen->availableGeometry())));
    }
    // The screen the desktop calls primary is the main one.
    if (const QScreen* primary = QGuiApplication::primaryScreen()) {
        screens.main = coordinates.fromQt(rectOf(primary->availableGeometry()));
    }
    return screens;
}

void CountdownOverlay::show(int value, std::function<void()> onSkip) {
    if (host_) {
        host_->setValue(value, std::move(onSkip));
        return;
    }
    frame_ = frameOn(screens_());
    panel_ = new QWidget;
    panel_->setWindowTitle(QStringLiteral("Count-in"));
    // X11 knows no level above the desktop's own panels: the count-in is kept above the recorder's
    // other windows. The recorder's screen movie leaves it out as one of the recorder's windows (with
    // the X server's Composite extension); the flag says so for what asks.
    ui::makeFloatingPanel(*panel_, {.level = ui::kCountInLevel,
                                    .takesFocus = false,
                                    .clickThrough = false,
                                    .onAllDesktops = true,
                                    .excludedFromCapture = true,
                                    .ignoresWindowCycling = true});
    panel_->setFocusPolicy(Qt::NoFocus);
    host_ = new CountdownNumber(value, std::move(onSkip), panel_);
    host_->setGeometry(0, 0, static_cast<int>(kPanelSize), static_cast<int>(kPanelSize));
    panel_->setGeometry(qtRect(ui::qtScreenCoordinates().toQt(*frame_)));
    panel_->setFixedSize(static_cast<int>(kPanelSize), static_cast<int>(kPanelSize));
    QPainterPath disc;
    disc.addEllipse(host_->discRect());
    ui::setFloatingPanelShape(*panel_, disc);
    panel_->show();
    panel_->raise();
}

void CountdownOverlay::close() {
    if (!panel_) return;
    panel_->hide();
    // Later: the close may come from the disc's own click.
    panel_->deleteLater();
    panel_ = nullptr;
    host_ = nullptr;
    frame_.reset();
}

}  // namespace kiv::recorder
