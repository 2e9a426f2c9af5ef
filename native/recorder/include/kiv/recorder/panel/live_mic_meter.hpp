#pragma once
// The small scrolling level display of the recording controls: thirteen thin green bars, the newest
// on the right, showing the microphone's recent peak thirty times a second. It knows nothing of
// microphones: it is given a function that returns the latest level in dBFS (or none), and whether
// it is live.
#include <array>
#include <functional>
#include <optional>

#include <QWidget>

#include "kiv/ui/scheduler.hpp"

namespace kiv::recorder {

// The bars' values and the timer that moves them. Main thread.
class LiveMicMeterModel {
  public:
    static constexpr std::size_t kBarCount = 13;
    // Under the Qt scheduler the period rounds to whole milliseconds.
    static constexpr double kTickSeconds = 1.0 / 30;
    // How much of the distance to a lower reading a bar falls each tick.
    static constexpr double kFall = 0.45;

    using Reader = std::function<std::optional<float>()>;
    using Levels = std::array<double, kBarCount>;

    // `scheduler` runs the timer and must outlive the model.
    explicit LiveMicMeterModel(ui::Scheduler& scheduler);

    // Reads from `reading` from now on and (re)starts the timer.
    void start(Reader reading);
    // Stops the timer; the bars keep their values.
    void stop();
    bool running() const { return timer_.isValid(); }

    // Bar heights from 0 to 1, oldest first.
    const Levels& levels() const { return levels_; }
    // Called after each tick.
    std::function<void()> changed;

    // A reading as a bar value: -54 dB and below give 0, -6 dB and above 1; none, infinite or
    // not-a-number readings give 0.
    static double mapped(std::optional<float> reading);

  private:
    void tick();

    ui::Scheduler& scheduler_;
    Levels levels_{};
    Reader read_ = [] { return std::optional<float>(); };
    ui::Timer timer_;
};

// The bars: a capsule 3 points wide and 3 to 22 points high each, 2 points apart. Runs while it is
// shown; while not `active` it reads nothing and the bars fall to rest.
class LiveMicMeter : public QWidget {
  public:
    static constexpr double kBarWidth = 3;
    static constexpr double kBarSpacing = 2;
    static constexpr double kHeight = 22;
    static constexpr double kStubHeight = 3;
    // A bar at or below this is drawn faint.
    static constexpr double kFaintBelow = 0.02;
    static constexpr double kFaintOpacity = 0.45;

    LiveMicMeter(LiveMicMeterModel::Reader read, bool active, ui::Scheduler& scheduler,
                 QWidget* parent = nullptr);

    void setActive(bool active);
    bool active() const { return active_; }
    LiveMicMeterModel& meter() { return meter_; }

    static double barHeight(double value) { return kStubHeight + (kHeight - kStubHeight) * value; }
    static double barOpacity(double value) { return value > kFaintBelow ? 1 : kFaintOpacity; }

    QSize sizeHint() const override;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void startReading();

    LiveMicMeterModel::Reader read_;
    bool active_;
    LiveMicMeterModel meter_;
};

}  // namespace kiv::recorder
