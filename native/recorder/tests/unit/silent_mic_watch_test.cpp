// The silent-microphone watch on a model a test drives, with levels the test feeds and ticks on
// virtual time: the verdicts it writes, when it shows and hides the hint and where, what it asks of
// the listening session, the live meter's reading and the ends of a segment's listening copy.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/audio_doubles.hpp"
#include "../support/fake_recorder_model.hpp"
#include "../support/infinity.hpp"
#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/recorder/audio/silent_mic_watch.hpp"
#include "kiv/recorder/panel/silent_mic_hint.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::recorder {
namespace {

using foundation::Rect;
using Mode = RecorderModel::Mode;
using Phase = RecorderModel::Phase;

using test_values::kInf;

// The uptime of the virtual scheduler's clock.
class SchedulerUptime : public foundation::Clock {
  public:
    // Keeps a reference and no copy of the time, so the scheduler must outlive the clock. The
    // fixture sees to it by declaring scheduler_ before uptime_.
    explicit SchedulerUptime(const ui::Scheduler& scheduler) : scheduler_(scheduler) {}
    double now() const override { return scheduler_.now(); }

  private:
    const ui::Scheduler& scheduler_;
};

// Notes what the watch asks of its listening session.
class ListeningMonitor : public doubles::FakeMicLevelMonitor {
  public:
    // The overrides only note the call as text and start nothing. A test therefore compares
    // strings such as "start(desk)", in the order in which the watch asked.
    void start(const std::string& microphoneID) override { calls.push_back("start(" + microphoneID + ")"); }
    void stop() override { calls.push_back("stop()"); }
    void stopNow() override { calls.push_back("stopNow()"); }
    // Kept apart from calls for two reasons: a check comes with each tick and would bury the
    // starts and stops, and step() counts these entries to learn that a tick has run.
    void restartIfStalled(double uptime) override { stallChecks.push_back(uptime); }

    std::vector<std::string> calls;
    std::vector<double> stallChecks;
};

// Makes a new object on each call, so two calls with the same id give equal ids behind different
// pointers. The test that selects "desk" a second time depends on that.
std::shared_ptr<capture::CaptureDevice> microphone(const std::string& id, const std::string& name) {
    return std::make_shared<capture::FakeCaptureDevice>(
        capture::FakeCaptureDevice::Description{id, name, "pulse", {}, {}, {}});
}

capture::ShareableDisplay display(uint32_t id, Rect frame) {
    return {id, frame, 1};
}

// Wires a real watch and a real hint to a fake model, a fake session and virtual time. A test
// changes the model or records levels, lets a tick run, then reads the model's signal, the hint
// and the session's notes.
class SilentMicWatchTest : public ::testing::Test {
  protected:
    // Declaration order matters: uptime_ binds to scheduler_, and the watch gets the addresses of
    // several members. Members are destroyed in reverse order, so what the watch points to has to
    // stand above watch_.
    ui::VirtualScheduler scheduler_;
    SchedulerUptime uptime_{scheduler_};
    capture::FakeShareableContentProvider screens_;
    FakeRecorderModel model_;
    // Null unless a test makes a window, which it may do after SetUp, because the panel asks for
    // the window through a callback.
    std::unique_ptr<QWidget> recorderWindow_;
    // monitor_ and hint_ are borrowed pointers. Ownership goes into the watch's parts in SetUp, so
    // neither may be used once watch_ is reset.
    ListeningMonitor* monitor_ = nullptr;
    SilentMicHint* hint_ = nullptr;
    std::unique_ptr<SilentMicWatch> watch_;

    void SetUp() override {
        // The last rectangle is the part of the screen the hint may use. On the main screen it
        // begins at y = 25, on the second at y = 0, which is why the expected card tops differ by
        // 25.
        screens_.screenList = {
            {1, "main", Rect::make(0, 0, 1440, 900), 1, Rect::make(0, 25, 1440, 875)},
            {2, "second", Rect::make(1440, 0, 1920, 1080), 1, Rect::make(1440, 0, 1920, 1080)},
        };
        // Written straight into the state because nobody observes the model yet. It has to come
        // before watch(), which starts listening to the selected microphone at once.
        model_.state.selectedMicrophone = microphone("desk", "Desk Mic");
        model_.state.microphones = {model_.state.selectedMicrophone};

        SilentMicWatch::Parts parts;
        auto monitor = std::make_unique<ListeningMonitor>();
        // The plain pointer is taken before the move, after which the local unique_ptr is empty.
        // The hint below is handled the same way.
        monitor_ = monitor.get();
        parts.monitor = std::move(monitor);
        auto hint = std::make_unique<SilentMicHint>(screens_, scheduler_);
        hint_ = hint.get();
        parts.hint =
            std::make_unique<SilentMicHintPanel>(std::move(hint), [this] { return recorderWindow_.get(); });
        parts.scheduler = &scheduler_;
        parts.uptime = &uptime_;
        parts.screens = &screens_;
        watch_ = SilentMicWatch::make(std::move(parts));
        watch_->watch(model_);
    }

    // Ends the watch while the scheduler, the model and the window still exist. From here on
    // monitor_ and hint_ dangle.
    void TearDown() override { watch_.reset(); }

    // One tick after the listening session metered these buffers (peak, rms).
    void tick(std::vector<std::pair<float, float>> buffers, MicLevels* store = nullptr) {
        // Without a store the buffers go to the listening session. A recording test passes the
        // recorded stream's levels instead.
        MicLevels& levels = store ? *store : monitor_->levels;
        // All buffers are recorded before the clock moves, so one tick reads them together, as one
        // span of RMS levels.
        for (const auto& [peak, rms] : buffers) levels.record(peak, rms);
        step();
    }
    // Moves the clock on until the watch's next tick has run (each asks about a stall once), or for
    // a tick and a half when none comes. Sums of 0.2 drift from the ticker's own times, so the
    // clock moves in small steps.
    void step() {
        // A grown stallChecks is the sign that a tick ran. When the watch has stopped ticking, the
        // loop runs out after 30 steps of 0.01, so each call then moves the clock 0.3 seconds and
        // quietTicks(20) covers 6 seconds.
        const std::size_t before = monitor_->stallChecks.size();
        for (int i = 0; i < 30 && monitor_->stallChecks.size() == before; ++i) scheduler_.advance(0.01);
    }
    void quietTicks(int count, MicLevels* store = nullptr) {
        // A peak of -70 lies under both limits the tests probe, -60 for being heard at first and
        // -54 for ending a declared silence.
        for (int i = 0; i < count; ++i) tick({{-70, -80}}, store);
    }
    // Static: buffers whose RMS levels span -20 to -18 dB.
    void staticTicks(int count, MicLevels* store = nullptr) {
        // Three buffers a tick give a lower end of -20, above the -24 that breaks a run of static.
        // The peak of -10 also means the microphone is heard, so the signal is ready until static
        // is declared.
        for (int i = 0; i < count; ++i) tick({{-10, -20}, {-10, -19}, {-10, -18}}, store);
    }

    MicrophoneSignal signal() const { return model_.state.microphoneSignal; }
    // Empty while the hint is hidden, so one comparison with a problem checks both that the card
    // is up and what it reports.
    std::optional<MicProblem> hintShown() const {
        if (!hint_->isShown()) return std::nullopt;
        return hint_->state().problem;
    }
    // Builds the title from the hint's state and not from the card's widgets, and does not look at
    // whether the card is shown. Tests check that separately.
    std::string hintTitle() const {
        return SilentMicHintCopy::title(hint_->state().microphone, hint_->state().problem);
    }
    // Goes through publish() so that the watch hears of the change. A write to model_.state alone
    // would leave it unaware.
    void setPhase(Phase phase) {
        model_.publish([&](FakeRecorderModel::State& s) { s.phase = phase; });
    }
    // A take recording through the screen recorder, whose stream has measured levels.
    doubles::FakeRecordedMicrophone& recordingWithMeasuredStream(Mode mode) {
        auto recorded = std::make_shared<doubles::FakeRecordedMicrophone>();
        // Measured: one buffer of digital silence, whose RMS level is not kept.
        recorded->levels.record(-kInf, -kInf);
        // The stream is put in place before the phase is published, so the watch already finds it
        // when it reacts to the recording phase.
        model_.screen.setRecordedMicrophone(recorded);
        model_.publish([&](FakeRecorderModel::State& s) {
            s.mode = mode;
            s.phase = Phase::recording;
        });
        // The caller gets a plain reference without a share in ownership. It holds only as long as
        // the model's screen keeps the microphone set above.
        return *recorded;
    }
};

// With a tick each 0.2 seconds, 14 quiet ticks are 2.8 seconds and the fifteenth completes 3.0.
// The time counts from the start of listening, not from the first tick.
TEST_F(SilentMicWatchTest, SilenceIsDeclaredAfterThreeSecondsAndEndsOnlyAtMinus54) {
    // The start comes from watch() in SetUp, before any tick.
    EXPECT_EQ(monitor_->calls, std::vector<std::string>{"start(desk)"});
    quietTicks(14);
    EXPECT_EQ(signal(), MicrophoneSignal::checking());
    EXPECT_FALSE(hint_->isShown());

    quietTicks(1);
    EXPECT_EQ(signal(), MicrophoneSignal::problem(MicProblem::silent));
    EXPECT_EQ(hintShown(), MicProblem::silent);
    EXPECT_EQ(hintTitle(), "No sound from Desk Mic");
    EXPECT_EQ(SilentMicHintCopy::detail(hint_->state().problem), "Check it isn't muted");

    // -58 would pass as heard on a fresh start, where -60 is enough. Once silence is declared the
    // limit is -54, so a level hovering around -60 cannot make the hint flicker.
    tick({{-58, -80}});
    EXPECT_EQ(signal(), MicrophoneSignal::problem(MicProblem::silent));
    EXPECT_TRUE(hint_->isShown());

    // The limit itself counts as heard: exactly -54 ends the silence, and the hint goes in the
    // same tick.
    tick({{-54, -80}});
    EXPECT_EQ(signal(), MicrophoneSignal::ready());
    EXPECT_FALSE(hint_->isShown());
    // Each tick asked the session whether it stalled, at the tick's uptime.
    ASSERT_EQ(monitor_->stallChecks.size(), 17U);
    // Compared with a tolerance because the clock is a sum of many 0.01 steps, which binary
    // fractions do not hit exactly. The 17 ticks are 14 + 1 + 1 + 1 from above.
    EXPECT_NEAR(monitor_->stallChecks.back(), 17 * 0.2, 1e-9);
    // Written on each change only: silent, then ready.
    EXPECT_EQ(model_.microphoneSignalWrites, 2);
}

TEST_F(SilentMicWatchTest, APeakOfExactlyMinus60OnTheFirstTickIsReady) {
    // The lower limit is inclusive too, and a single reading settles it: the signal leaves
    // checking without waiting for three seconds.
    tick({{-60, -80}});
    EXPECT_EQ(signal(), MicrophoneSignal::ready());
    // Nothing heard since then keeps ready until silence is declared.
    quietTicks(5);
    EXPECT_EQ(signal(), MicrophoneSignal::ready());
    EXPECT_EQ(model_.microphoneSignalWrites, 1);
}

TEST_F(SilentMicWatchTest, SteadyStaticForTwoSecondsIsNoisyAndALowerEndOfMinus24ClearsTheRun) {
    staticTicks(10);
    EXPECT_EQ(signal(), MicrophoneSignal::ready());
    staticTicks(1);
    EXPECT_EQ(signal(), MicrophoneSignal::problem(MicProblem::noisy));
    EXPECT_EQ(hintShown(), MicProblem::noisy);
    EXPECT_EQ(hintTitle(), "Static from Desk Mic");
    EXPECT_EQ(SilentMicHintCopy::detail(MicProblem::noisy), "Replug it, straight into your Mac");

    // A run broken by a reading whose lower end is exactly -24 starts over.
    tick({{-10, -24}, {-10, -22}});
    EXPECT_EQ(signal(), MicrophoneSignal::ready());
    EXPECT_FALSE(hint_->isShown());
    // Ten more ticks staying ready shows that nothing of the earlier run was kept. Had it only
    // been interrupted, the first of them would have been noisy again.
    staticTicks(10);
    EXPECT_EQ(signal(), MicrophoneSignal::ready());
    staticTicks(1);
    EXPECT_EQ(signal(), MicrophoneSignal::problem(MicProblem::noisy));
}

TEST_F(SilentMicWatchTest, StaticInTheRecordedStreamShowsTheTakeHintAndEmptiesTheListeningStore) {
    auto& recorded = recordingWithMeasuredStream(Mode::screen);
    // Taken after the recording phase is published, so the comparison at the end covers just the
    // ticks of the take.
    const int writes = model_.microphoneSignalWrites;
    for (int i = 0; i < 11; ++i) {
        // A loud buffer goes into the listening store on each round while the static goes into the
        // recorded stream. With a measured stream the verdict comes from the stream, and the tick
        // must still drain the other store.
        monitor_->levels.record(-5, -5);
        staticTicks(1, &recorded.levels);
        // The listening store was emptied by the tick: nothing is left for the meter either.
        EXPECT_FALSE(monitor_->levels.takeMeterPeak().has_value());
        EXPECT_TRUE(monitor_->levels.takeRmsLevels().empty());
    }
    // The same static is reported as noisyTake here, whose advice is about the take, and not as
    // the noisy of a microphone merely listened to.
    EXPECT_EQ(hintShown(), MicProblem::noisyTake);
    EXPECT_EQ(SilentMicHintCopy::detail(hint_->state().problem), "Restart the take to record it clean");
    EXPECT_EQ(model_.microphoneSignalWrites, writes);
}

TEST_F(SilentMicWatchTest, SilenceWhileRecordingNeverShowsTheHintButStaticInCameraModeDoes) {
    setPhase(Phase::recording);
    // Twenty ticks are 4 seconds, past the 3 that declare silence outside a recording, so it is
    // the phase that keeps the hint away.
    quietTicks(20);
    EXPECT_FALSE(hint_->isShown());
    EXPECT_EQ(model_.microphoneSignalWrites, 0);

    // In screen mode static of the listening session is not shown while recording.
    staticTicks(12);
    EXPECT_FALSE(hint_->isShown());

    // One further tick is enough because the run of static went on in screen mode without being
    // shown. No recorded stream is set, so the problem is noisy and not noisyTake.
    model_.publish([](FakeRecorderModel::State& s) { s.mode = Mode::camera; });
    staticTicks(1);
    EXPECT_EQ(hintShown(), MicProblem::noisy);
    EXPECT_EQ(model_.microphoneSignalWrites, 0);
}

// One watch goes through all three phases, so each round first returns to idle and brings the hint
// up again. Otherwise a hidden hint would prove nothing.
TEST_F(SilentMicWatchTest, CountdownPausedAndFinalizingHideTheHintAndTheLastTwoStopListening) {
    for (const Phase phase : {Phase::countdown, Phase::paused, Phase::finalizing}) {
        SCOPED_TRACE(static_cast<int>(phase));
        setPhase(Phase::idle);
        monitor_->calls.clear();
        quietTicks(16);
        ASSERT_TRUE(hint_->isShown());

        setPhase(phase);
        // Checked before the clock moves: the change of phase itself hides the card, not the next
        // tick.
        EXPECT_FALSE(hint_->isShown());
        const std::size_t checks = monitor_->stallChecks.size();
        // In the countdown these are 20 real ticks, and 4 seconds of silence still show nothing.
        // In the other two phases no tick comes, and the clock simply moves 6 seconds.
        quietTicks(20);
        EXPECT_FALSE(hint_->isShown());
        if (phase == Phase::countdown) {
            EXPECT_EQ(monitor_->stallChecks.size(), checks + 20);
        } else {
            // calls was cleared after the return to idle, so this stop belongs to the phase of
            // this round.
            EXPECT_EQ(monitor_->calls.back(), "stop()");
            EXPECT_EQ(monitor_->stallChecks.size(), checks);
        }
    }
}

TEST_F(SilentMicWatchTest, TheSignalIsNotWrittenWhileCaptureStartsNorForAMicrophoneNotListenedTo) {
    model_.publish([](FakeRecorderModel::State& s) {
        s.phase = Phase::countdown;
        s.captureStarting = true;
    });
    // Long enough to declare silence, so the count of zero writes shows that the running capture
    // start holds the verdict back.
    quietTicks(20);
    EXPECT_EQ(model_.microphoneSignalWrites, 0);

    model_.publish([](FakeRecorderModel::State& s) {
        s.phase = Phase::idle;
        s.captureStarting = false;
    });
    // Selected without a change of the model: the watch still listens to the other one.
    model_.state.selectedMicrophone = microphone("usb", "USB Mic");
    // The verdict reached here is about "desk" while the model names "usb". Writing it would blame
    // the newly chosen microphone for the old one's silence.
    quietTicks(20);
    EXPECT_EQ(model_.microphoneSignalWrites, 0);
}

TEST_F(SilentMicWatchTest, AnotherMicrophoneHidesTheHintAndRestartsJudgementButTheSameOneChangesNothing) {
    quietTicks(15);
    ASSERT_TRUE(hint_->isShown());

    // A different object with the same id. The hint stays and no second start is noted, so it is
    // the id that decides and not the pointer.
    model_.setSelectedMicrophone(microphone("desk", "Desk Mic"));
    EXPECT_TRUE(hint_->isShown());
    EXPECT_EQ(monitor_->calls, std::vector<std::string>{"start(desk)"});

    model_.setSelectedMicrophone(microphone("usb", "USB Mic"));
    EXPECT_FALSE(hint_->isShown());
    EXPECT_EQ(monitor_->calls.back(), "start(usb)");
    // The new microphone gets its own full three seconds: 14 ticks show nothing and the fifteenth
    // declares silence. Time spent on the previous one is not carried over.
    quietTicks(14);
    EXPECT_FALSE(hint_->isShown());
    quietTicks(1);
    EXPECT_EQ(hintShown(), MicProblem::silent);
    EXPECT_EQ(hintTitle(), "No sound from USB Mic");

    // No microphone, or no access to one: nothing is listened to.
    model_.setSelectedMicrophone(nullptr);
    EXPECT_EQ(monitor_->calls.back(), "stop()");
    EXPECT_FALSE(hint_->isShown());
    // Access is taken away before the selection, so the watch meets the new microphone with access
    // already denied.
    model_.access.setMicrophone(CaptureAccess::denied);
    model_.setSelectedMicrophone(microphone("usb", "USB Mic"));
    // What this rules out is a "start(usb)" after the stop: a selected microphone alone is not
    // enough to listen.
    EXPECT_EQ(monitor_->calls.back(), "stop()");
    const std::size_t checks = monitor_->stallChecks.size();
    quietTicks(3);
    EXPECT_EQ(monitor_->stallChecks.size(), checks);
}

TEST_F(SilentMicWatchTest, TheHintSitsBesideTheVisibleRecorderWindowWhileTheSetupShows) {
    recorderWindow_ = std::make_unique<QWidget>();
    recorderWindow_->setWindowTitle(QStringLiteral("Screen Recorder"));
    recorderWindow_->setGeometry(400, 300, 600, 80);
    recorderWindow_->show();
    // The window exists before the hint first appears, so the card is placed beside it from the
    // start.
    quietTicks(15);
    ASSERT_TRUE(hint_->isShown());
    EXPECT_EQ(hint_->followed(), recorderWindow_.get());
    const QRect card = hint_->window()->geometry();
    const QRect window = recorderWindow_->frameGeometry();
    // 6 points below the window, counting the card's 8-point margin, and centred on it.
    EXPECT_EQ(card.top(), window.top() + window.height() + 6 - 8);
    // Half a pixel is allowed because widget positions are whole numbers: when the two widths
    // differ by an odd number, exact centring is impossible.
    EXPECT_NEAR(card.x() + card.width() / 2.0, window.x() + window.width() / 2.0, 0.5);

    // A hidden window is not followed: the card goes to the top of the main screen.
    recorderWindow_->hide();
    // Hiding the window does not change the model, so the card moves with the next tick. The
    // expected top is 25 + 10 - 8 = 27: the usable area, the gap, less the card's own margin.
    quietTicks(1);
    EXPECT_EQ(hint_->followed(), nullptr);
    EXPECT_EQ(hint_->window()->geometry().top(), 25 + 10 - 8);
}

TEST_F(SilentMicWatchTest, WithTheHostsControlsTheHintSitsAtTheTopOfTheRecordedScreen) {
    recorderWindow_ = std::make_unique<QWidget>();
    recorderWindow_->setWindowTitle(QStringLiteral("Screen Recorder"));
    recorderWindow_->show();
    const auto second = display(2, Rect::make(1440, 0, 1920, 1080));
    // These two are written without a notice. The publish inside recordingWithMeasuredStream()
    // brings them to the watch together with the recording phase.
    model_.state.usesExternalControls = true;
    model_.state.selectedSource = CaptureSource::display(second);
    auto& recorded = recordingWithMeasuredStream(Mode::screen);
    staticTicks(11, &recorded.levels);
    ASSERT_EQ(hintShown(), MicProblem::noisyTake);
    // The recorder window is visible here, so it is the host's controls that keep the card from
    // following it.
    EXPECT_EQ(hint_->followed(), nullptr);
    QRect card = hint_->window()->geometry();
    // The second screen begins at 1440 and is 1920 wide, so its middle is 1440 + 960 = 2400. Its
    // usable area begins at 0, which puts the card's top at 2.
    EXPECT_NEAR(card.x() + card.width() / 2.0, 1440 + 960, 0.5);
    EXPECT_EQ(card.top(), 10 - 8);

    // Revealed controls bring it back beside the window.
    model_.publish([](FakeRecorderModel::State& s) { s.revealsRecordingControls = true; });
    // No tick in between: publishing the change is enough to move a card that is already up.
    EXPECT_EQ(hint_->followed(), recorderWindow_.get());

    // Without a source: the main screen.
    model_.publish([](FakeRecorderModel::State& s) {
        s.revealsRecordingControls = false;
        s.selectedSource.reset();
    });
    card = hint_->window()->geometry();
    EXPECT_LT(card.center().x(), 1440);
    EXPECT_EQ(card.top(), 25 + 10 - 8);
}

TEST(SilentMicWatchPlacement, TheRecordedScreenHoldsMostOfTheSource) {
    const std::vector<capture::ScreenInfo> screens = {
        {1, "main", Rect::make(0, 0, 1440, 900), 1, Rect::make(0, 25, 1440, 875)},
        {2, "second", Rect::make(1440, 0, 1920, 1080), 1, Rect::make(1440, 0, 1920, 1080)},
    };
    // Spans x from 1200 to 1800: 240 points on the main screen and 360 on the second, so the
    // second holds more. The next window spans 1000 to 1600, with 440 on the main and 160 on the
    // second. The last one touches neither.
    capture::ShareableWindow straddling{7, Rect::make(1200, 100, 600, 400), "Notes", std::nullopt, true, 1};
    capture::ShareableWindow mostlyLeft{8, Rect::make(1000, 100, 600, 400), "Notes", std::nullopt, true, 1};
    capture::ShareableWindow nowhere{9, Rect::make(-900, -900, 100, 100), "Lost", std::nullopt, true, 1};
    const auto second = display(2, Rect::make(1440, 0, 1920, 1080));
    const struct {
        const char* name;
        Mode mode;
        std::optional<CaptureSource> source;
        // An index into the list above and not a display id: the display with id 2 is expected as
        // 1. Empty means that no screen could be named.
        std::optional<std::size_t> screen;
    } cases[] = {
        {"display", Mode::screen, CaptureSource::display(second), 1},
        {"window mostly on the second", Mode::screenCamera, CaptureSource::window(straddling), 1},
        {"window mostly on the main", Mode::screen, CaptureSource::window(mostlyLeft), 0},
        {"area relative to its display", Mode::screen,
         CaptureSource::area(second, RecordingArea{2, Rect::make(10, 10, 300, 200)}), 1},
        {"window on no screen", Mode::screen, CaptureSource::window(nowhere), std::nullopt},
        {"camera mode", Mode::camera, CaptureSource::display(second), std::nullopt},
        {"no source", Mode::screen, std::nullopt, std::nullopt},
    };
    // In the area case the rectangle starts at x = 10. Read as a global position it would lie on
    // the main screen, but added to its display's 1440 it starts at 1450, on the second.
    for (const auto& c : cases) {
        EXPECT_EQ(SilentMicWatch::recordedScreen(c.mode, c.source, screens), c.screen) << c.name;
    }
}

TEST_F(SilentMicWatchTest, TheMeterReadsAPeakOnceAndNothingWhileNoMicrophoneIsListenedTo) {
    monitor_->levels.record(-30, -40);
    EXPECT_EQ(watch_->meterLevel(), -30.0F);
    // The first call took the peak out, and no buffer has come since. Empty says "nothing new",
    // which differs from a low level.
    EXPECT_EQ(watch_->meterLevel(), std::nullopt);
    // The tick reads its own field: the meter's peak survives it.
    monitor_->levels.record(-20, -40);
    step();
    EXPECT_EQ(watch_->meterLevel(), -20.0F);

    model_.setSelectedMicrophone(nullptr);
    // A peak is waiting in the store, so the empty reading below comes from the lack of a
    // microphone and not from an empty store.
    monitor_->levels.record(-30, -40);
    EXPECT_EQ(watch_->meterLevel(), std::nullopt);
}

TEST_F(SilentMicWatchTest, EndingTheListeningCopyReleasesTheHold) {
    const testsupport::TempDir folder;
    const auto url = folder.path() / "screen-1.capture-microphone.m4a";
    monitor_->nextHostStart = 12.5;
    // The copy is started through the watch's own accessor, and the hold is then read from
    // monitor_. Both are the same fake session.
    watch_->monitor().startCopy(url, "desk");
    ASSERT_EQ(monitor_->holding(), "desk");
    const auto copy = watch_->finishCopy();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->url, url);
    EXPECT_EQ(copy->hostStart, 12.5);
    EXPECT_EQ(monitor_->holding(), std::nullopt);

    // Starts a second copy, so that discarding is also seen to release a hold.
    watch_->monitor().startCopy(url, "desk");
    // The temporary stream closes at the end of this statement, so a finished file lies on disk
    // before discardCopy() has to remove it.
    std::ofstream(url) << "sound";
    watch_->discardCopy();
    EXPECT_FALSE(std::filesystem::exists(url));
    EXPECT_EQ(monitor_->holding(), std::nullopt);
    // A discarded copy is gone for good: finishing afterwards yields nothing instead of the old
    // url.
    EXPECT_EQ(watch_->finishCopy(), std::nullopt);
}

TEST_F(SilentMicWatchTest, QuittingClosesTheListeningSessionAtOnce) {
    // Raises the application's signal by name without ending the test process. The direct
    // connection makes the call run before invokeMethod returns, so the next line can check at
    // once.
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    // stopNow() and not stop(): the session is asked for the immediate form on quitting, while the
    // phase changes above use the other.
    EXPECT_EQ(monitor_->calls.back(), "stopNow()");
}

}  // namespace
}  // namespace kiv::recorder
