// The recording controls: the elapsed time as text, then the face against a fake model: what each
// phase enables and shows, what the buttons start, and the live meter fed from the watch.
#include <gtest/gtest.h>

#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../support/fake_recorder_model.hpp"
#include "kiv/recorder/panel/live_mic_meter.hpp"
#include "kiv/recorder/panel/recorder_view.hpp"
#include "kiv/recorder/panel/recording_controls.hpp"
#include "kiv/recorder/panel/startup_panel.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::recorder {
namespace {

using Phase = RecorderModel::Phase;
using State = FakeRecorderModel::State;

// The time is cut down to whole seconds, not rounded: 59999 ms is still 00:59. Minutes run on past
// 59, so 4503000 ms is 4503 s, or 75 minutes and 3 seconds.
TEST(RecordingControls, TimecodeIsMinutesAndSecondsWithoutWrappingTheHour) {
    const std::pair<int64_t, std::string> cases[] = {
        {0, "00:00"},       {999, "00:00"},      {59999, "00:59"},   {60000, "01:00"},
        {4503000, "75:03"}, {6000000, "100:00"}, {3599999, "59:59"},
    };
    for (const auto& [elapsed, text] : cases) EXPECT_EQ(timecode(elapsed), text) << elapsed;
}

// The recorder's window showing the controls, the meter's clock in the test's hand.
struct ControlsWindow {
    explicit ControlsWindow(FakeRecorderModel& model) {
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The view is given the address of the meter's clock, so the clock has to outlive it.
        view = new RecorderView(model, window.get(), &meterClock);
        layout->addWidget(view);
        window->show();
        settle();
        // Calls made while the window appeared are dropped, so a test sees just those it causes
        // itself.
        model.calls.clear();
    }
    // Button clicks only queue their work; running the event loop for 30 ms lets it happen.
    static void settle() { ui::processEventsFor(std::chrono::milliseconds(30)); }
    const RecorderView::ControlsFace& face() const { return view->recordingControls(); }
    double newestBar() const { return face().meter->meter().levels().back(); }
    // The meter's timer is the only one on its clock.
    void tick(int count = 1) {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(meterClock.fireNext());
    }

    // Declared first so that it is destroyed last, after the window and the view inside it.
    ui::VirtualScheduler meterClock;
    std::unique_ptr<QWidget> window;
    // Owned by the window through Qt's parent link, so it is not deleted here.
    RecorderView* view = nullptr;
};

TEST(RecordingControls, EachPhaseShowsAndEnablesItsButtons) {
    // Restart becomes available at 500 ms of recording, hence the pairs of rows at and just under
    // that limit. A pause keeps stop and resume enabled but rests the meter; finalizing disables
    // all three buttons.
    const struct {
        Phase phase;
        int64_t elapsed;
        const char* symbol;
        bool pause, restart, stop, meter;
        const char* time;
    } cases[] = {
        {Phase::recording, 499, "pause.fill", true, false, true, true, "00:00"},
        {Phase::recording, 500, "pause.fill", true, true, true, true, "00:00"},
        {Phase::paused, 499, "play.fill", true, false, true, false, "00:00"},
        {Phase::paused, 61500, "play.fill", true, true, true, false, "01:01"},
        {Phase::finalizing, 90000, "pause.fill", false, false, false, false, "01:30"},
    };
    FakeRecorderModel model;
    // Set before the window is built, so the view comes up with the recording controls that face()
    // reads.
    model.state.phase = Phase::recording;
    ControlsWindow panel(model);
    const auto& face = panel.face();
    EXPECT_EQ(face.face->size(), QSize(418, 68));
    EXPECT_EQ(face.restart->toolTip(), "Restart take");
    EXPECT_EQ(face.restart->accessibleName(), "Restart take");
    EXPECT_EQ(face.stop->accessibleName(), "Stop recording");
    EXPECT_EQ(face.pauseResume->size(), QSize(42, 42));
    EXPECT_EQ(face.stop->size(), QSize(44, 44));
    for (const auto& c : cases) {
        // The expectations follow with no settle in between, so the face has to update during
        // publish itself.
        model.publish([&](State& s) {
            s.phase = c.phase;
            s.elapsedMs = c.elapsed;
        });
        const std::string what = std::to_string(int(c.phase)) + " at " + std::to_string(c.elapsed);
        EXPECT_EQ(face.pauseResume->symbol(), c.symbol) << what;
        EXPECT_EQ(face.pauseResume->isEnabled(), c.pause) << what;
        EXPECT_EQ(face.restart->isEnabled(), c.restart) << what;
        EXPECT_EQ(face.stop->isEnabled(), c.stop) << what;
        EXPECT_EQ(face.meter->active(), c.meter) << what;
        EXPECT_EQ(face.time->text(), c.time) << what;
    }
}

TEST(RecordingControls, ButtonsStartTasksThatReadThePhaseWhenTheyRun) {
    FakeRecorderModel model;
    model.state.phase = Phase::recording;
    model.state.elapsedMs = 2000;
    ControlsWindow panel(model);
    const auto& face = panel.face();

    face.pauseResume->click();
    // The click has not called the model yet: the task waits for the event loop.
    EXPECT_TRUE(model.calls.empty());
    ControlsWindow::settle();
    // Pressed while recording, but the take was paused before the task ran: it resumes.
    face.pauseResume->click();
    model.publish([](State& s) { s.phase = Phase::paused; });
    ControlsWindow::settle();
    face.restart->click();
    ControlsWindow::settle();
    face.stop->click();
    ControlsWindow::settle();
    // The second press gives resume() although the button showed pause when clicked, because the
    // task looks at the phase as it runs and not as it was at the click.
    EXPECT_EQ(model.calls,
              (std::vector<std::string>{"pause()", "resume()", "handle(restart)", "handle(stop)"}));
}

TEST(RecordingControls, TheMeterReadsTheWatchOnlyWhileRecording) {
    FakeRecorderModel model;
    model.state.phase = Phase::recording;
    ControlsWindow panel(model);
    // The test writes levels straight into the fake monitor behind the model's watch, where the
    // meter picks them up on its next tick.
    MicLevels& levels = model.watch.fakeMonitor().levels;

    // Nothing listened to: no readings, the bars stay at rest.
    panel.tick(5);
    EXPECT_EQ(panel.newestBar(), 0);
    levels.record(-6, -12);
    panel.tick();
    // A peak of -6 is enough for a full bar.
    EXPECT_EQ(panel.newestBar(), 1);
    // Taking the peak also removes it, so an empty result proves that the tick consumed the
    // recorded one.
    EXPECT_EQ(levels.takeMeterPeak(), std::nullopt) << "the meter took the peak";

    for (const Phase resting : {Phase::paused, Phase::finalizing}) {
        model.publish([&](State& s) { s.phase = resting; });
        levels.record(-6, -12);
        // The timer keeps firing in a resting phase, as tick() requires; ten steps are enough for
        // the bars to sink to almost nothing.
        panel.tick(10);
        EXPECT_LT(panel.newestBar(), 0.01) << int(resting);
        // The peak is still there because the resting meter left it. Taking it here also empties
        // the levels before the next phase is tried.
        EXPECT_EQ(levels.takeMeterPeak(), -6.0F) << "a resting meter reads nothing";
    }
}

}  // namespace
}  // namespace kiv::recorder
