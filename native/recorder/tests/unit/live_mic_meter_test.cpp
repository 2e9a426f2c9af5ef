// The live microphone meter on virtual time: how readings become bars, how bars rise and fall, what
// an inactive or hidden meter does, and how the bars are drawn.
#include <gtest/gtest.h>

#include <QImage>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "../support/infinity.hpp"
#include "kiv/recorder/panel/live_mic_meter.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::recorder {
namespace {

using test_values::kInf;

// A level source that hands out its readings one a call, then none, and counts the calls.
struct Readings {
    // Readings leave from the front, so a test can refill the queue between ticks and know that
    // the next tick gets the first new entry.
    std::vector<std::optional<float>> queue;
    int calls = 0;

    // The returned function keeps a pointer to this object instead of a copy. The object must
    // therefore stay where it is, and alive, for as long as a tick may call the reader.
    LiveMicMeterModel::Reader reader() {
        return [this]() -> std::optional<float> {
            ++calls;
            if (queue.empty()) return std::nullopt;
            const auto next = queue.front();
            queue.erase(queue.begin());
            return next;
        };
    }
};

// One tick of the meter.
void tick(ui::VirtualScheduler& scheduler) {
    scheduler.advance(LiveMicMeterModel::kTickSeconds);
}

// The 48 steps from -54 to -6 map in a straight line onto 0 to 1, so -30 gives (-30 + 54) / 48 =
// 0.5. Readings beyond either end are clamped. A missing, infinite or NaN reading counts as
// silence, so even plus infinity gives 0 and not a full bar.
TEST(LiveMicMeterModel, MapsReadingsFromMinus54ToMinus6OntoTheBar) {
    const struct {
        std::optional<float> reading;
        double value;
    } cases[] = {
        {-30.0F, 0.5},     {-6.0F, 1}, {0.0F, 1},  {-54.0F, 0},        {-70.0F, 0},
        {std::nullopt, 0}, {kInf, 0},  {-kInf, 0}, {std::nanf(""), 0},
    };
    for (const auto& c : cases) {
        // A missing reading shows up as 999 in a failure message.
        EXPECT_DOUBLE_EQ(LiveMicMeterModel::mapped(c.reading), c.value) << c.reading.value_or(999);
    }
}

TEST(LiveMicMeterModel, RisesAtOnceAndFallsBy45PercentATickWhileTheBarsScrollLeft) {
    ui::VirtualScheduler scheduler;
    LiveMicMeterModel meter(scheduler);
    // With a single reading queued, the later ticks get none. That maps to 0 and lets the bar
    // fall.
    Readings readings{{-30.0F}};
    meter.start(readings.reader());
    tick(scheduler);
    EXPECT_DOUBLE_EQ(meter.levels().back(), 0.5);
    tick(scheduler);
    // Each fall keeps 55% of the last bar: 0.5 * 0.55 = 0.275, then 0.275 * 0.55 = 0.15125.
    EXPECT_DOUBLE_EQ(meter.levels().back(), 0.275);
    tick(scheduler);
    EXPECT_DOUBLE_EQ(meter.levels().back(), 0.15125);
    const auto& levels = meter.levels();
    EXPECT_EQ(levels.size(), 13U);
    // Three ticks have pushed three bars in from the right, so the first one now sits at index 10
    // of 0 to 12. Index 9 still holds the 0 it started with.
    EXPECT_DOUBLE_EQ(levels[10], 0.5);
    EXPECT_DOUBLE_EQ(levels[11], 0.275);
    EXPECT_EQ(levels[9], 0);

    // A louder reading replaces a falling bar at once.
    readings.queue = {-6.0F};
    tick(scheduler);
    EXPECT_DOUBLE_EQ(meter.levels().back(), 1);
}

TEST(LiveMicMeter, BarsRunFromAThreePointStubToTwentyTwoPointsAndFaintBelowTwoPercent) {
    EXPECT_DOUBLE_EQ(LiveMicMeter::barHeight(0), 3);
    EXPECT_DOUBLE_EQ(LiveMicMeter::barHeight(1), 22);
    // The limit itself is still faint: 0.02 gives 0.45, and only a value above it is drawn at full
    // strength.
    EXPECT_DOUBLE_EQ(LiveMicMeter::barOpacity(0.02), 0.45);
    EXPECT_DOUBLE_EQ(LiveMicMeter::barOpacity(0.021), 1);
    EXPECT_DOUBLE_EQ(LiveMicMeter::barOpacity(0), 0.45);
}

TEST(LiveMicMeter, AnInactiveMeterReadsNothingAndFallsAndResumesOnTheNextTick) {
    ui::VirtualScheduler scheduler;
    Readings readings;
    LiveMicMeter meter(readings.reader(), true, scheduler);
    EXPECT_EQ(meter.accessibleName(), QStringLiteral("Microphone level"));
    meter.show();
    readings.queue = {-6.0F};
    tick(scheduler);
    ASSERT_DOUBLE_EQ(meter.meter().levels().back(), 1);

    meter.setActive(false);
    // These two readings must still be in the queue after the inactive ticks. The count taken
    // below shows that the reader was not called at all, rather than called and ignored.
    readings.queue = {-6.0F, -6.0F};
    const int calls = readings.calls;
    tick(scheduler);
    tick(scheduler);
    EXPECT_EQ(readings.calls, calls);
    // The timer goes on while the meter is inactive, so the bar falls twice: 1 * 0.55 * 0.55 =
    // 0.3025.
    EXPECT_DOUBLE_EQ(meter.meter().levels().back(), 0.3025);

    meter.setActive(true);
    tick(scheduler);
    EXPECT_EQ(readings.calls, calls + 1);
    EXPECT_DOUBLE_EQ(meter.meter().levels().back(), 1);
}

TEST(LiveMicMeter, HidingStopsTheTimerAndShowingAgainKeepsTheBars) {
    ui::VirtualScheduler scheduler;
    Readings readings{{-30.0F, -18.0F}};
    LiveMicMeter meter(readings.reader(), true, scheduler);
    EXPECT_FALSE(meter.meter().running());
    meter.show();
    tick(scheduler);
    tick(scheduler);
    // This is a copy, because auto drops a reference. The comparisons below are thus against the
    // bars as they were before hiding, here ending in 0.5 and 0.75.
    const auto before = meter.meter().levels();

    meter.hide();
    EXPECT_FALSE(meter.meter().running());
    tick(scheduler);
    EXPECT_EQ(meter.meter().levels(), before);

    meter.show();
    EXPECT_TRUE(meter.meter().running());
    EXPECT_EQ(meter.meter().levels(), before);
    tick(scheduler);
    // The queue is empty by now, so this tick adds a falling bar at index 12 and moves the old
    // newest bar, 0.75, to index 11. The tick spent hidden left no gap between them.
    EXPECT_DOUBLE_EQ(meter.meter().levels()[11], before.back());
}

// How many pixels of the column through the middle of bar `index` are painted.
int paintedHeight(const QImage& image, std::size_t index) {
    // Bars repeat every width plus spacing, and the 1 added moves from a bar's left edge into its
    // middle.
    const int x = static_cast<int>(index * (LiveMicMeter::kBarWidth + LiveMicMeter::kBarSpacing) + 1);
    int painted = 0;
    for (int y = 0; y < image.height(); ++y) {
        if (qAlpha(image.pixel(x, y)) > 0) ++painted;
    }
    return painted;
}

TEST(LiveMicMeter, DrawsTheNewestBarOnTheRight) {
    ui::VirtualScheduler scheduler;
    Readings readings{{-6.0F}};
    LiveMicMeter meter(readings.reader(), true, scheduler);
    meter.resize(meter.sizeHint());
    // Thirteen bars 3 wide with twelve gaps of 2 come to 39 + 24 = 63.
    EXPECT_EQ(meter.sizeHint(), QSize(63, 22));
    meter.show();
    tick(scheduler);
    QImage image(meter.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Leaving out the window background flag keeps the unpainted pixels clear, which counting by
    // alpha depends on.
    meter.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // Edges are smoothed: a pixel row touched by a bar's edge counts.
    EXPECT_EQ(paintedHeight(image, 12), 22);
    EXPECT_GE(paintedHeight(image, 0), 3);
    EXPECT_LE(paintedHeight(image, 0), 4);
    EXPECT_EQ(qAlpha(image.pixel(61, 11)), 255);
    // The silent bar has opacity 0.45, about 115 of 255, so it stays under half.
    EXPECT_LT(qAlpha(image.pixel(1, 11)), 128);
}

}  // namespace
}  // namespace kiv::recorder
