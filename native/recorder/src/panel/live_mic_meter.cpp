/*
 * Turns microphone readings into a row of bars that scrolls left. On each tick of a repeating
 * timer the model takes one reading, maps it to a level from 0 to 1, slows its fall and puts it at
 * the end of a fixed-length history. The widget repaints from that history whenever the model
 * reports a tick. Showing the widget starts the timer and hiding it stops the timer.
 */
#include "kiv/recorder/panel/live_mic_meter.hpp"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <utility>

#include "kiv/recorder/panel/recorder_panel_style.hpp"

namespace kiv::recorder {
namespace {

// The system's green in each appearance.
constexpr AdaptiveColor kGreen{0x34C759, 0x30D158};

}  // namespace

LiveMicMeterModel::LiveMicMeterModel(ui::Scheduler& scheduler) : scheduler_(scheduler) {}

// A straight line from -54, which gives 0, to -6, which gives 1, so -30 gives 24 / 48 = 0.5. A
// missing reading counts as silence, and so does NaN, which the clamp would let through.
double LiveMicMeterModel::mapped(std::optional<float> reading) {
    if (!reading || !std::isfinite(*reading)) return 0;
    // In single precision, as the readings are.
    const float value = (*reading + 54.0F) / 48.0F;
    return std::clamp(static_cast<double>(value), 0.0, 1.0);
}

// Leaves the history alone, so a restart with another reader carries on from the bars already
// shown.
void LiveMicMeterModel::start(Reader reading) {
    read_ = std::move(reading);
    timer_ = scheduler_.repeating(kTickSeconds, [this] { tick(); });
}

void LiveMicMeterModel::stop() {
    timer_.invalidate();
}

void LiveMicMeterModel::tick() {
    const double last = levels_.back();
    const double target = mapped(read_ ? read_() : std::nullopt);
    // Rises at once, falls by a share of the remaining distance.
    const double next = last <= target ? target : last - kFall * (last - target);
    // Drops the oldest level from the front; the last slot is stale until the next line fills it.
    std::shift_left(levels_.begin(), levels_.end(), 1);
    levels_.back() = next;
    if (changed) changed();
}

LiveMicMeter::LiveMicMeter(LiveMicMeterModel::Reader read, bool active, ui::Scheduler& scheduler,
                           QWidget* parent)
    : QWidget(parent), read_(std::move(read)), active_(active), meter_(scheduler) {
    setAccessibleName(QStringLiteral("Microphone level"));
    setAttribute(Qt::WA_TranslucentBackground);
    meter_.changed = [this] { update(); };
}

QSize LiveMicMeter::sizeHint() const {
    const double width =
        LiveMicMeterModel::kBarCount * kBarWidth + (LiveMicMeterModel::kBarCount - 1) * kBarSpacing;
    return {static_cast<int>(width), static_cast<int>(kHeight)};
}

void LiveMicMeter::setActive(bool active) {
    // An unchanged flag must not restart the timer.
    if (active == active_) return;
    active_ = active;
    // While hidden the flag is just stored, and the next show event picks it up.
    if (meter_.running()) startReading();
}

void LiveMicMeter::startReading() {
    // Bound to the flag of this moment: an inactive meter reads nothing.
    if (active_) {
        meter_.start(read_);
    } else {
        // The timer keeps running on empty readings, so the bars sink to zero instead of freezing.
        meter_.start([] { return std::optional<float>(); });
    }
}

void LiveMicMeter::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    startReading();
}

void LiveMicMeter::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    meter_.stop();
}

void LiveMicMeter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QColor green = kGreen.resolved(*this);
    const QSize natural = sizeHint();
    // Centres the row in a widget wider than its natural size.
    const double left = (width() - natural.width()) / 2.0;
    const double middle = height() / 2.0;
    const auto& levels = meter_.levels();
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const double h = barHeight(levels[i]);
        QColor fill = green;
        fill.setAlphaF(static_cast<float>(barOpacity(levels[i])));
        painter.setBrush(fill);
        const QRectF bar(left + static_cast<double>(i) * (kBarWidth + kBarSpacing), middle - h / 2, kBarWidth,
                         h);
        painter.drawRoundedRect(bar, kBarWidth / 2, kBarWidth / 2);
    }
}

}  // namespace kiv::recorder
