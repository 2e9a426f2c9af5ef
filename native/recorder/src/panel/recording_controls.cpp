/*
 * Builds and draws the recorder's control row and keeps it in step with the recording model.
 * buildControls makes the widgets and wires each button to a task on the model; updateControls
 * then reads the phase and the elapsed time and pushes them into those widgets. The click handlers
 * set no widget themselves, so their effect shows at the next updateControls. The row has to be
 * built first, because updateControls uses the pointers stored by buildControls.
 */
#include "kiv/recorder/panel/recording_controls.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include <array>
#include <cstdio>
#include <utility>

#include "kiv/recorder/audio/silent_mic_watch.hpp"
#include "kiv/recorder/panel/live_mic_meter.hpp"
#include "kiv/recorder/panel/recorder_view.hpp"
#include "kiv/recorder/panel/startup_panel.hpp"
#include "kiv/ui/symbols.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::recorder {

// Fractions of a second are dropped and minutes do not roll over into hours: 125999 ms gives
// 02:05, and 3725000 ms gives 62:05.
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
    button->setFixedSize(kStopButtonSize, kStopButtonSize);
    return button;
}

void ControlButton::setSymbol(std::string symbol) {
    if (symbol == symbol_) return;
    symbol_ = std::move(symbol);
    update();
}

// Qt asks this whether a press counts. The widget is a square but the button is the circle inside
// it, so a press in a corner, such as at (0, 0), is refused.
bool ControlButton::hitButton(const QPoint& position) const {
    QPainterPath circle;
    circle.addEllipse(QRectF(rect()));
    return circle.contains(position);
}

void ControlButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The opacity is set before anything is drawn, so it dims the fill and the symbol alike.
    // Disabled is tested first and wins over a button still held down.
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
    const QPixmap drawn = ui::symbolPixmap(symbol_, {kSymbolSize, kSymbolSize},
                                           RecorderPanelPalette::ink.resolved(*this), devicePixelRatioF());
    painter.drawPixmap(QPointF((width() - kSymbolSize) / 2.0, (height() - kSymbolSize) / 2.0), drawn);
}

}  // namespace kiv::recorder

// The face.

namespace kiv::recorder {
namespace {

constexpr int kTimeFontSize = 13;
// A restart throws the take away: not for the first half second.
constexpr int64_t kRestartAfterMs = 500;

}  // namespace

// The widgets are made without a parent; the layout hands them to the widget it is installed on,
// which then owns them. The stretches at both ends keep the group centred. meterScheduler_ is
// dereferenced here, so it must be set before this runs.
void RecorderView::buildControls(QHBoxLayout& row) {
    using Phase = RecorderModel::Phase;
    row.addStretch(1);
    controls_.dot = new RecordingIndicator;
    row.addWidget(controls_.dot, 0, Qt::AlignVCenter);

    QFont timeFont = font();
    timeFont.setStyleHint(QFont::Monospace);
    timeFont.setFamilies({QStringLiteral("monospace")});
    timeFont.setPixelSize(kTimeFontSize);
    controls_.time = new PanelText(timeFont, 1);
    controls_.time->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row.addWidget(controls_.time, 0, Qt::AlignVCenter);

    // The meter pulls its level through this callback, so updateControls only switches it on and
    // off.
    controls_.meter =
        new LiveMicMeter([this] { return model_.silentMicrophone().meterLevel(); }, false, *meterScheduler_);
    row.addWidget(controls_.meter, 0, Qt::AlignVCenter);

    controls_.pauseResume = new ControlButton("pause.fill");
    // As in the two handlers below, the task holds the model's address, so the model has to
    // outlive a task still running.
    connect(controls_.pauseResume, &QAbstractButton::clicked, this, [this] {
        // The phase is read when the task runs, not when the button was pressed.
        ui::startTask(
            [model = &model_] { return model->phase() == Phase::paused ? model->resume() : model->pause(); });
    });
    row.addWidget(controls_.pauseResume, 0, Qt::AlignVCenter);

    controls_.restart = new ControlButton("arrow.counterclockwise");
    controls_.restart->setToolTip(QStringLiteral("Restart take"));
    controls_.restart->setAccessibleName(QStringLiteral("Restart take"));
    connect(controls_.restart, &QAbstractButton::clicked, this,
            [this] { ui::startTask([model = &model_] { return model->handle(RecorderCommand::restart); }); });
    row.addWidget(controls_.restart, 0, Qt::AlignVCenter);

    controls_.stop = ControlButton::stop();
    controls_.stop->setAccessibleName(QStringLiteral("Stop recording"));
    connect(controls_.stop, &QAbstractButton::clicked, this,
            [this] { ui::startTask([model = &model_] { return model->handle(RecorderCommand::stop); }); });
    row.addWidget(controls_.stop, 0, Qt::AlignVCenter);
    row.addStretch(1);
}

void RecorderView::updateControls() {
    using Phase = RecorderModel::Phase;
    const Phase phase = model_.phase();
    const int64_t elapsed = model_.elapsedMs();
    controls_.time->setText(QString::fromStdString(timecode(elapsed)));
    // The size policy is Fixed, so the label is resized by hand when its text gets wider, as from
    // 99:59 to 100:00.
    controls_.time->setFixedSize(controls_.time->sizeHint());
    // The meter rests while paused and while the take is finished.
    controls_.meter->setActive(phase == Phase::recording);
    controls_.pauseResume->setSymbol(phase == Phase::paused ? "play.fill" : "pause.fill");
    controls_.pauseResume->setEnabled(phase != Phase::finalizing);
    // Restart needs a take that is running or paused and has lasted long enough: at 499 ms the
    // button is off, at 500 it is on. Pause and stop are held back only while finalizing.
    controls_.restart->setEnabled((phase == Phase::recording || phase == Phase::paused) &&
                                  elapsed >= kRestartAfterMs);
    controls_.stop->setEnabled(phase != Phase::finalizing);
}

}  // namespace kiv::recorder
