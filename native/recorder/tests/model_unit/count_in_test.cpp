// The count-in and the start-up review on the model, on virtual time, with doubles of the overlay,
// the camera engine and its feed, and the microphone watch's verdicts. The take's start is a small
// double of its own that notes when the take folder would be made and when recording begins.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../support/audio_doubles.hpp"
#include "../support/model_rig.hpp"
#include "../support/pipe.hpp"
#include "kiv/capture/fake_pointer.hpp"
#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/recorder/session/count_in.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/recorder/session/take.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/sleep_notifier.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::recorder {
namespace {

using Mode = RecorderModel::Mode;
using Phase = RecorderModel::Phase;
using Review = CaptureStartupReview;
using Lines = std::vector<std::string>;

// The scheduler's clock, as the probe and the end of the count read it.
class SchedulerClock final : public foundation::Clock {
  public:
    explicit SchedulerClock(ui::Scheduler& scheduler) : scheduler_(scheduler) {}
    // Reads the scheduler at the moment of the call, so frames, timers and verdicts share one
    // virtual time.
    double now() const override { return scheduler_.now(); }

  private:
    ui::Scheduler& scheduler_;
};

// Notes every number the model shows and every close, with the time.
class RecordingOverlay final : public CountInView {
  public:
    explicit RecordingOverlay(ui::Scheduler& scheduler) : at_(scheduler) {}

    // The same number again in the open panel is no new number.
    void show(int value, std::function<void()> onSkip) override {
        // The check on open matters: once a review has closed the panel, the same number counts as
        // shown again, which is why a test below expects 3, 3, 2, 1.
        if (!open || shown.empty() || shown.back().value != value) shown.push_back({value, at_.now()});
        // Kept for the tests to call as a click would. A new show replaces it, and closing the
        // panel leaves it in place.
        skip = std::move(onSkip);
        open = true;
    }
    void close() override {
        if (open) closedAt.push_back(at_.now());
        open = false;
    }

    struct Shown {
        int value;
        double at;
    };
    std::vector<Shown> shown;
    std::vector<double> closedAt;
    std::function<void()> skip;
    bool open = false;

    std::vector<int> values() const {
        std::vector<int> result;
        for (const auto& s : shown) result.push_back(s.value);
        return result;
    }

  private:
    ui::Scheduler& at_;
};

// What the camera sends while a probe is attached.
enum class Feed { live, black, frozen, none };

// The camera engine with a picture check: every configuration is noted with its force flag and may
// take a while; each check hands out a probe on the scheduler's clock (or none), which a feed of
// frames every 0.1 s fills as the test says.
class ProbingCameraRecorder final : public FakeCameraRecorder {
  public:
    ProbingCameraRecorder(ui::Scheduler& scheduler, const foundation::Clock& clock)
        : scheduler_(scheduler), clock_(clock) {
        // The feed ticks from construction on, with or without a probe. deliver() decides at the
        // tick, so a test changes the picture just by setting feed.
        feedTimer_ = scheduler.repeating(0.1, [this] { deliver(); });
    }

    ui::Task<Outcome> configure(std::string cameraID, std::optional<std::string> microphoneID,
                                CameraRecordingSettings settings, bool force) override {
        // Noted before the wait, so forced already shows a configuration that is still under way.
        forced.push_back(force);
        // The strings are taken by value because the coroutine may sleep here and use them after
        // the caller's own are gone.
        if (configureSeconds > 0) co_await scheduler_.sleep(configureSeconds);
        auto configured =
            FakeCameraRecorder::configure(std::move(cameraID), std::move(microphoneID), settings, force);
        co_return co_await std::move(configured);
    }
    ui::Task<std::shared_ptr<CameraSignalProbe>> beginVideoSignalCheck() override {
        calls.push_back("beginVideoSignalCheck");
        // A new check replaces the probe, so a retry starts with no frames seen. With attachable
        // off the model gets null and has to cope with a camera it cannot check.
        probe = attachable ? std::make_shared<CameraSignalProbe>(clock_) : nullptr;
        co_return std::shared_ptr<CameraSignalProbe>(probe);  // a copy: the result is moved from
    }
    ui::Task<> endVideoSignalCheck() override {
        // The probe is kept here; that the check has ended shows in the call list alone.
        calls.push_back("endVideoSignalCheck");
        co_return;
    }

    Feed feed = Feed::live;
    bool attachable = true;
    double configureSeconds = 0;
    std::vector<bool> forced;
    std::shared_ptr<CameraSignalProbe> probe;

  private:
    void deliver() {
        if (!probe || feed == Feed::none) return;
        ++frame_;
        // A live picture steps through 40 to 239 and then wraps to 40, so two frames in a row
        // differ and none is dark enough to count as black. The frozen 128 is bright too, so its
        // one fault is that it stands still.
        const uint8_t value = feed == Feed::black    ? 0
                              : feed == Feed::frozen ? 128
                                                     : static_cast<uint8_t>(40 + frame_ % 200);
        std::vector<uint8_t> pixels(48 * 32 * 4, value);
        capture::VideoFrameView view;
        view.pixelFormat = foundation::fourCharCode("BGRA");
        view.planes.push_back({pixels.data(), 48, 32, 48 * 4, pixels.size()});
        // The view points into the local vector, so it is good just for the length of this call.
        probe->receive(view);
    }

    ui::Scheduler& scheduler_;
    const foundation::Clock& clock_;
    ui::Timer feedTimer_;
    int frame_ = 0;
};

// A screen engine whose start takes `startSeconds` and leaves a small movie.
class SlowScreenRecorder final : public ScreenRecorder {
  public:
    explicit SlowScreenRecorder(ui::Scheduler& scheduler)
        : ScreenRecorder(nullptr, scheduler), scheduler_(scheduler) {}

    ui::Task<foundation::Status> start(CaptureSource, std::filesystem::path destination, int,
                                       foundation::Size, std::optional<capture::Microphone>, bool,
                                       std::shared_ptr<RecordingFrameObserver>) override {
        if (startSeconds > 0) co_await scheduler_.sleep(startSeconds);
        // The movie is written after the wait, so it exists once the start has finished and not
        // while it runs.
        std::ofstream(destination) << "screen";
        co_return foundation::Status{};
    }
    // A segment ends as the whole recording stops: there is no stream to keep open.
    ui::Task<foundation::Status> endSegment() override { return stop(); }
    ui::Task<foundation::Status> stop() override { co_return foundation::Status{}; }
    ui::Task<> cancel(bool) override { co_return; }

    double startSeconds = 0;

  private:
    ui::Scheduler& scheduler_;
};

// The model with a stand-in for the start of the take and without device discovery.
class CountInModel final : public MainRecorderModel {
  public:
    CountInModel(ui::Scheduler& scheduler, std::filesystem::path root, Engines engines, Services services)
        : MainRecorderModel(std::move(root), RecorderLaunchOptions{}, std::move(engines),
                            std::move(services)),
          scheduler_(scheduler) {}

    ui::Task<> refresh() override { co_return; }
    void refreshSelectedCameraFormats() override { ++formatRefreshes; }
    void reconcileCameraMode() override {}
    void syncArea() override {}
    // The same answer serves the check at the start and the later one for the take, so a test can
    // let the camera vanish between the two by setting modeIssue.
    std::optional<std::string> cameraModeIssue() const override { return modeIssue; }
    ui::Task<> prepareCameraPreview() override {
        ++previewsPrepared;
        co_return;
    }

    // Stands for the take's start: asks the count-in, notes when the folder would be made, takes
    // `segmentSeconds` to start the first segment, waits for the end of the count and records.
    ui::Task<> beginTake(std::function<ui::Task<bool>()> after,
                         std::function<ui::Task<>()> whenReady) override {
        // Counted ahead of the branch, so a second take shows up with the real start as well.
        ++takesBegun;
        if (realTake) {
            ui::Task<> real = MainRecorderModel::beginTake(std::move(after), std::move(whenReady));
            co_await std::move(real);
            co_return;
        }
        // Set before the count-in is asked, so the model counts as starting through the whole
        // wait. The last line of the function clears it, whether the count went well or not.
        setTakeStarting(true);
        // False means that the count-in was ended early; then neither a folder nor a recording is
        // noted.
        const bool go = co_await after();
        if (go) {
            const foundation::Status connected = co_await ensureStartupCameraIsConnected();
            if (!connected) {
                failure = connected.error().message;
            } else {
                folderAt = scheduler_.now();
                // A copy taken at this moment, because the engine's list goes on growing during
                // the take. The cast relies on the harness having put its own camera double among
                // the engines.
                cameraCallsAtTake = static_cast<ProbingCameraRecorder&>(cameraRecorder()).calls;
                co_await scheduler_.sleep(segmentSeconds);
                co_await whenReady();
                // The phase may have changed during the waits above, for instance by a stop, and
                // then recording must not begin.
                if (phase() == Phase::countdown) {
                    countInView().close();
                    setCountdownValue(0);
                    setPhase(Phase::recording);
                    recordingAt = scheduler_.now();
                }
            }
        }
        setTakeStarting(false);
    }

    std::optional<std::string> modeIssue;
    // The take begins as the model begins it, in place of the stand-in.
    bool realTake = false;
    double segmentSeconds = 0;
    int takesBegun = 0;
    int formatRefreshes = 0;
    int previewsPrepared = 0;
    std::optional<double> folderAt;
    std::optional<double> recordingAt;
    std::optional<std::string> failure;
    Lines cameraCallsAtTake;

  private:
    ui::Scheduler& scheduler_;
};

capture::ShareableDisplay countInDisplay() {
    return {7, foundation::Rect::make(0, 0, 1440, 900), 2};
}

struct CountInHarness : rig::VirtualDesktop {
    // Declared before the model and so outliving it, like the pipe and the event list: the model's
    // services hold this clock's address, the pipe's descriptor and a pointer to the harness.
    SchedulerClock clock{scheduler};
    testing::Pipe errors;
    std::set<std::string> connectedMicrophones{"m1", "m2"};
    // Plain pointers to doubles whose ownership goes to the model with its engines. They are good
    // until the model is reset.
    RecordingOverlay* overlay = nullptr;
    ProbingCameraRecorder* camera = nullptr;
    SlowScreenRecorder* screen = nullptr;
    Lines events;
    std::unique_ptr<CountInModel> model;

    explicit CountInHarness(Mode mode, RecorderCountdown countdown = RecorderCountdown::three) {
        MainRecorderModel::Engines engines = rig::doubledEngines(desktop());
        auto cameraDouble = std::make_unique<ProbingCameraRecorder>(scheduler, clock);
        camera = cameraDouble.get();
        engines.cameraRecorder = std::move(cameraDouble);
        auto screenDouble = std::make_unique<SlowScreenRecorder>(scheduler);
        screen = screenDouble.get();
        engines.screenRecorder = std::move(screenDouble);
        auto overlayDouble = std::make_unique<RecordingOverlay>(scheduler);
        overlay = overlayDouble.get();
        engines.countIn = std::move(overlayDouble);

        MainRecorderModel::Services services = rig::quietServices(scheduler, defaults);
        // Events are kept as encoded text, so the tests look at what a reader of the stream would
        // see.
        services.send = [this](const RecorderEvent& event) { events.push_back(encodeEvent(event).value()); };
        services.defaultMicrophone = [] { return fakeMicrophone("m1"); };
        services.errorFd = errors.write.get();
        services.uptime = &clock;
        // Reads the set at the time of the call. A test that unplugs a microphone therefore
        // changes the set and then calls refreshMicrophones() to have the model list again.
        services.listMicrophones = [this] {
            capture::MicrophoneList list;
            for (const auto& id : connectedMicrophones) list.microphones.push_back({id, "Mic " + id});
            return foundation::Result<capture::MicrophoneList>(list);
        };
        model = std::make_unique<CountInModel>(scheduler, folder.file("takes"), std::move(engines),
                                               std::move(services));
        // Runs whatever is due at time zero before the settings go in.
        scheduler.advance(0);

        model->setMode(mode);
        model->setCountdown(countdown);
        model->setSelectedSource(CaptureSource::display(countInDisplay()));
        model->setSelectedCamera(fakeCamera("c1"));
        model->refreshMicrophones();
        // The watch is represented by verdicts set by hand. Ready is the starting point, so a test
        // that says nothing about the microphone is not held up by it.
        model->setMicrophoneSignal(MicrophoneSignal::ready());
    }

    // The model may be gone already, as in the test that resets it. Otherwise leaving the
    // countdown and running 2 s more lets waiting coroutines end while the harness they refer to
    // still exists.
    ~CountInHarness() {
        // Let every wait of the count-in see the phase leave.
        if (model && model->phase() == Phase::countdown) model->setPhase(Phase::idle);
        scheduler.advance(2);
    }

    void start() { model->start(); }
    // The take folders made so far.
    Lines takes() const {
        Lines names;
        std::error_code error;
        // With an error code given, a root that does not exist yields an empty range instead of an
        // exception, so a take that was not begun reads as an empty list.
        for (const auto& entry : std::filesystem::directory_iterator(model->outputRoot(), error)) {
            names.push_back(entry.path().filename());
        }
        return names;
    }
    // Runs virtual time on by `seconds`.
    void run(double seconds) { scheduler.advance(seconds); }
    // At `at` seconds from now, does `change`.
    void at(double seconds, std::function<void()> change) {
        // The delay counts from this call, not from the start of the test. The timer handle is
        // kept until the harness goes.
        pending.push_back(scheduler.oneShot(seconds, std::move(change)));
    }
    std::vector<ui::Timer> pending;
};

// Room for waits that look at the state at intervals: a change at 2.0 s may be noticed a little
// later, but not before.
constexpr double kSlack = 0.25;

TEST(CountIn, WithoutACountTheTakeBeginsOnceTheCameraAndTheMicrophoneAreJudged) {
    CountInHarness h(Mode::screenCamera, RecorderCountdown::none);
    h.model->setMicrophoneSignal(MicrophoneSignal::checking());
    // The camera needs about 1.2 s to be judged, so with this change at 2.0 s the microphone is
    // the later of the two and sets the moment of the take.
    h.at(2.0, [&] { h.model->setMicrophoneSignal(MicrophoneSignal::ready()); });
    h.start();
    h.run(1.0);
    EXPECT_FALSE(h.model->folderAt) << "the camera has not been judged yet";
    h.run(4);
    EXPECT_TRUE(h.overlay->shown.empty());
    ASSERT_TRUE(h.model->folderAt);
    EXPECT_GE(*h.model->folderAt, 2.0);
    EXPECT_LT(*h.model->folderAt, 2.0 + kSlack);
    EXPECT_EQ(h.model->phase(), Phase::recording);
    // The "none" is the microphone: beside a screen recording the camera is set up without one.
    EXPECT_EQ(h.camera->calls,
              (Lines{"configure(c1, none)", "beginVideoSignalCheck", "endVideoSignalCheck"}));
    EXPECT_EQ(h.model->countIn().startupCameraProbe(), nullptr) << "the probe goes with the count-in";
    EXPECT_FALSE(h.model->captureStarting());
}

TEST(CountIn, TenCountsDownOneSecondApartAndTheTakeComesAfterTheLastSecond) {
    CountInHarness h(Mode::camera, RecorderCountdown::ten);
    h.start();
    h.run(15);
    EXPECT_EQ(h.overlay->values(), (std::vector<int>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    for (size_t i = 0; i < h.overlay->shown.size(); ++i) {
        // The number at index i must appear i seconds after the start: 10 at once, 1 after nine
        // seconds.
        EXPECT_NEAR(h.overlay->shown[i].at, static_cast<double>(i), 1e-6) << h.overlay->shown[i].value;
    }
    ASSERT_TRUE(h.model->folderAt);
    // In this mode the folder waits for the second under the last number too, so it comes at 10 s
    // and not at 9 s.
    EXPECT_GE(*h.model->folderAt, 10 - 1e-6);
    EXPECT_EQ(h.model->phase(), Phase::recording);
    EXPECT_FALSE(h.overlay->open);
    EXPECT_EQ(h.model->countdownValue(), 0);
    EXPECT_EQ(h.camera->calls.front(), "configure(c1, m1)")
        << "a camera-only take records the microphone with it";
}

TEST(CountIn, ASkipJumpsToOneWithoutTheFinalSecondWhileTheChecksStillHold) {
    CountInHarness h(Mode::screenCamera);
    h.model->setMicrophoneSignal(MicrophoneSignal::checking());
    h.start();
    h.run(0.5);
    h.overlay->skip();
    // The delay counts from 0.5 s, so the verdict comes at 3.0 s, and the take follows it without
    // a further second.
    h.at(2.5, [&] { h.model->setMicrophoneSignal(MicrophoneSignal::ready()); });
    h.run(1.0);
    EXPECT_EQ(h.overlay->values(), (std::vector<int>{3, 1}));
    // The skip at 0.5 s has to be noticed within a tenth of a second.
    EXPECT_LT(h.overlay->shown[1].at, 0.6 + 1e-6);
    EXPECT_FALSE(h.model->folderAt) << "the microphone has not been judged";
    h.run(3);
    ASSERT_TRUE(h.model->folderAt);
    EXPECT_NEAR(*h.model->folderAt, 3.0, kSlack);
}

TEST(CountIn, ASkipWhileAReviewShowsDoesNothing) {
    CountInHarness h(Mode::screen);
    h.start();
    h.run(0.5);
    // Copied before the review closes the panel, to stand for a click that arrives late.
    auto skip = h.overlay->skip;
    h.model->setMicrophoneSignal(MicrophoneSignal::problem(MicProblem::silent));
    h.run(0.2);
    EXPECT_EQ(h.model->startupReview(), Review::microphone);
    EXPECT_FALSE(h.overlay->open);
    skip();
    EXPECT_FALSE(h.model->countdownSkipped());
    h.model->continueAfterStartupReview();
    EXPECT_EQ(h.model->startupReview(), std::nullopt);
    EXPECT_TRUE(h.overlay->open) << "the number comes back when the review clears";
    h.run(5);
    EXPECT_EQ(h.overlay->values(), (std::vector<int>{3, 3, 2, 1}));
    EXPECT_EQ(h.model->phase(), Phase::recording);
}

TEST(CountIn, StartDoesNothingOnceATakeIsOnItsWay) {
    CountInHarness h(Mode::screen);
    h.start();
    h.run(0.5);
    h.start();  // during the count-in
    // 0.5 + 2.6 s brings the clock just past the end of the count of three.
    h.run(2.6);
    h.model->setTakeStarting(true);  // while a take is starting
    h.start();
    h.model->setTakeStarting(false);
    h.run(1);
    EXPECT_EQ(h.model->phase(), Phase::recording);
    h.start();  // during the take
    h.run(1);
    EXPECT_EQ(h.model->takesBegun, 1);
    EXPECT_EQ(h.overlay->values(), (std::vector<int>{3, 2, 1}));
}

TEST(CountIn, ACameraModeIssueAtStartIsReportedAndNothingCounts) {
    CountInHarness h(Mode::screenCamera);
    h.model->modeIssue = "Enable camera access to record with a camera.";
    // Setting up the harness may have refreshed the formats already, so the tally starts over
    // here.
    h.model->formatRefreshes = 0;
    h.start();
    h.run(1);
    EXPECT_EQ(h.model->phase(), Phase::idle);
    EXPECT_EQ(h.model->error(), "Enable camera access to record with a camera.");
    EXPECT_EQ(h.model->formatRefreshes, 1);
    EXPECT_EQ(h.model->takesBegun, 0);
    EXPECT_EQ(h.errors.drain(), "Recorder error: Enable camera access to record with a camera.\n");
}

TEST(StartupReview, AMicrophoneWithoutPermissionHoldsUntilAccessIsBackAndTheWatchHasJudged) {
    CountInHarness h(Mode::screen);
    h.model->permissions().setMicrophone(CaptureAccess::denied);
    h.start();
    // Half a tenth of a second is enough: the review has to be there from the first look on,
    // before a number can show.
    h.run(0.05);
    EXPECT_EQ(h.model->startupReview(), Review::microphone);
    EXPECT_EQ(h.model->microphoneStartupIssue(), MicrophoneStartupIssue::permissionMissing());
    EXPECT_TRUE(h.overlay->shown.empty());
    h.model->continueAfterStartupReview();
    h.run(1);
    EXPECT_EQ(h.model->startupReview(), Review::microphone) << "continuing cannot clear it";

    h.model->permissions().setMicrophone(CaptureAccess::authorized);
    // Permission alone is not enough. With the earlier verdict replaced by checking, the review
    // stays until the watch has judged the microphone anew.
    h.model->setMicrophoneSignal(MicrophoneSignal::checking());
    h.run(1);
    EXPECT_EQ(h.model->startupReview(), Review::microphone) << "the watch is still checking";
    h.model->setMicrophoneSignal(MicrophoneSignal::ready());
    // The hair over a tenth of a second makes sure that the count-in's next look falls inside the
    // run; an exact 0.1 could end just short of it in floating point.
    h.run(0.1 + 1e-6);
    EXPECT_EQ(h.model->startupReview(), std::nullopt);
    EXPECT_EQ(h.overlay->values(), std::vector<int>{3});
}

TEST(StartupReview, ADisconnectedMicrophoneHoldsAndContinuingCannotClearIt) {
    CountInHarness h(Mode::screen);
    h.connectedMicrophones.clear();
    // The model takes in the empty list here, so the chosen microphone is no longer on it.
    h.model->refreshMicrophones();
    h.start();
    h.run(1);
    EXPECT_EQ(h.model->microphoneStartupIssue(), MicrophoneStartupIssue::disconnected());
    h.model->continueAfterStartupReview();
    h.run(1);
    EXPECT_EQ(h.model->startupReview(), Review::microphone);
}

TEST(StartupReview, ASilentMicrophoneIsAcceptedOrReplacedByOneTheWatchFindsGood) {
    {
        CountInHarness h(Mode::screen);
        h.model->setMicrophoneSignal(MicrophoneSignal::problem(MicProblem::silent));
        h.start();
        h.run(1);
        EXPECT_EQ(h.model->startupReview(), Review::microphone);
        h.model->continueAfterStartupReview();
        // Long enough for the whole count of three to run after the review is cleared.
        h.run(4);
        EXPECT_EQ(h.model->startupReview(), std::nullopt);
        EXPECT_EQ(h.model->phase(), Phase::recording);
    }
    {
        CountInHarness h(Mode::screen);
        h.model->setMicrophoneSignal(MicrophoneSignal::problem(MicProblem::silent));
        h.start();
        h.run(1);
        // A new choice does not clear the review by itself: the verdict on the old microphone no
        // longer serves, and one on the new microphone is awaited.
        h.model->setSelectedMicrophone(fakeMicrophone("m2"));
        h.run(1);
        EXPECT_EQ(h.model->startupReview(), Review::microphone) << "the new microphone is being checked";
        h.model->setMicrophoneSignal(MicrophoneSignal::ready());
        h.run(0.1 + 1e-6);
        EXPECT_EQ(h.model->startupReview(), std::nullopt);
    }
}

TEST(StartupReview, ChoosingAMicrophoneHoldsTheCountUntilContinuedOrAProblemReplacesIt) {
    CountInHarness h(Mode::screen);
    h.start();
    h.run(0.5);
    // This review is asked for rather than raised by a problem, so the count is held although the
    // microphone is ready.
    h.model->chooseStartupMicrophone();
    EXPECT_EQ(h.model->startupReview(), Review::chooseMicrophone);
    EXPECT_FALSE(h.overlay->open);
    h.run(3);
    EXPECT_EQ(h.model->startupReview(), Review::chooseMicrophone);
    // Three seconds have passed without a new number: a review stops the count instead of merely
    // hiding it.
    EXPECT_EQ(h.overlay->values(), std::vector<int>{3});

    // A real problem takes the place of the choosing review. Accepting the problem then clears the
    // review altogether; the choice does not come back.
    h.model->setMicrophoneSignal(MicrophoneSignal::problem(MicProblem::noisy));
    h.run(0.1 + 1e-6);
    EXPECT_EQ(h.model->startupReview(), Review::microphone);
    h.model->continueAfterStartupReview();
    EXPECT_EQ(h.model->startupReview(), std::nullopt);
    h.run(0.5);
    h.model->chooseStartupMicrophone();
    h.model->continueAfterStartupReview();
    EXPECT_EQ(h.model->startupReview(), std::nullopt);
    h.run(4);
    EXPECT_EQ(h.model->phase(), Phase::recording);
}

TEST(StartupReview, AnAcceptedBlackCameraStaysAcceptedButAFrozenOneComesBack) {
    CountInHarness h(Mode::screenCamera);
    h.camera->feed = Feed::black;
    h.start();
    // The feed must run for about 1.2 s before the probe calls it black, hence 1.5 s.
    h.run(1.5);
    EXPECT_EQ(h.model->startupReview(), Review::camera);
    EXPECT_EQ(h.model->cameraStartupWarning(), CameraStartupIssue::black());
    h.model->continueAfterStartupReview();
    EXPECT_EQ(h.model->startupReview(), std::nullopt);
    h.run(1);
    EXPECT_EQ(h.model->startupReview(), std::nullopt) << "an accepted black picture does not come back";

    // Accepting covered the black picture alone. A picture that stands still is a different issue
    // and has to ask again.
    h.camera->feed = Feed::frozen;
    h.run(1.5);
    EXPECT_EQ(h.model->startupReview(), Review::camera);
    EXPECT_EQ(h.model->cameraStartupWarning(), CameraStartupIssue::frozen());
}

TEST(StartupReview, RecordingTheScreenOnlyDropsTheCameraBeforeTheTake) {
    CountInHarness h(Mode::screenCamera);
    h.camera->feed = Feed::black;
    h.start();
    h.run(1.5);
    ASSERT_EQ(h.model->startupReview(), Review::camera);
    // Giving the camera up also stops its engine and shuts it down. Both calls are in the list
    // copied when the folder would be made, so the camera is let go before the take and not during
    // it.
    h.model->recordScreenOnlyAfterCameraWarning();
    EXPECT_EQ(h.model->mode(), Mode::screen);
    h.run(5);
    EXPECT_EQ(h.model->phase(), Phase::recording);
    EXPECT_EQ(h.model->cameraCallsAtTake, (Lines{"configure(c1, none)", "beginVideoSignalCheck", "stop",
                                                 "shutdown", "endVideoSignalCheck"}));
}

TEST(StartupReview, ARetryConfiguresAgainWithForceAndHoldsWhileTheCameraIsCheckedAgain) {
    CountInHarness h(Mode::screenCamera);
    h.camera->feed = Feed::frozen;
    h.start();
    h.run(1.5);
    ASSERT_EQ(h.model->cameraStartupWarning(), CameraStartupIssue::frozen());
    h.camera->feed = Feed::live;
    // Setting up takes a second this time, so the look at 0.5 s falls into the set-up and the one
    // at 1.5 s into the first half second of the new probe, too early for a verdict.
    h.camera->configureSeconds = 1;
    h.model->formatRefreshes = 0;
    h.model->retryStartupCamera();
    EXPECT_EQ(h.model->formatRefreshes, 1);
    h.run(0.5);
    EXPECT_EQ(h.model->startupReview(), Review::camera) << "being set up";
    EXPECT_TRUE(h.model->checkingStartupCamera());
    h.run(1.0);
    EXPECT_EQ(h.model->startupReview(), Review::camera) << "being probed";
    // Brings the new probe to about 2 s of live frames, more than the 1.2 s it needs.
    h.run(1.5);
    EXPECT_EQ(h.model->startupReview(), std::nullopt);
    EXPECT_EQ(h.camera->forced, (std::vector<bool>{false, true}));
    h.run(4);
    EXPECT_EQ(h.model->phase(), Phase::recording);
}

TEST(StartupReview, AConfigurationFailureCannotBeAcceptedButAnUnattachedProbeCan) {
    {
        CountInHarness h(Mode::screenCamera);
        h.camera->configureFailure = CameraError::unavailable;
        h.start();
        h.run(1);
        ASSERT_EQ(h.model->startupReview(), Review::camera);
        const auto expected = CameraStartupIssue::unavailable(
            description(CameraConfigurationFailure{CameraError::unavailable}));
        EXPECT_EQ(h.model->cameraStartupWarning(), expected);
        // Continuing has no effect on a failed set-up: the same warning is still there a second
        // later.
        h.model->continueAfterStartupReview();
        h.run(1);
        EXPECT_EQ(h.model->startupReview(), Review::camera);
        EXPECT_EQ(h.model->cameraStartupWarning(), expected);
    }
    {
        CountInHarness h(Mode::screenCamera);
        // Setting up works, but the check hands out no probe. The picture is then merely unknown,
        // which may be accepted.
        h.camera->attachable = false;
        h.start();
        h.run(1);
        ASSERT_EQ(h.model->cameraStartupWarning(), CameraStartupIssue::unverified());
        h.model->continueAfterStartupReview();
        h.run(4);
        EXPECT_EQ(h.model->phase(), Phase::recording);
    }
}

TEST(StartupReview, ACameraThatStopsAtTheEndOfTheCountHoldsTheTakeWithNoFrames) {
    CountInHarness h(Mode::screenCamera);
    // Arranged before the start, so it falls at 2.95 s: just before the count of three ends, and
    // too late for the pause to show while the numbers run.
    h.at(2.95, [&] { h.camera->feed = Feed::none; });
    h.start();
    h.run(2.9);
    EXPECT_EQ(h.model->startupReview(), std::nullopt) << "the picture was fine during the numbers";
    h.run(1.5);
    EXPECT_FALSE(h.model->folderAt) << "waiting for a frame newer than the end of the count";
    h.run(1);
    EXPECT_EQ(h.model->cameraStartupWarning(), CameraStartupIssue::noFrames());
    EXPECT_EQ(h.model->startupReview(), Review::camera);
    h.model->continueAfterStartupReview();
    h.run(2);
    EXPECT_EQ(h.model->startupReview(), Review::camera) << "no frames cannot be accepted";
    EXPECT_FALSE(h.model->folderAt);
}

TEST(CountIn, InScreenModeTheFinalSecondRunsBesideTheCaptureStart) {
    // Recording begins when the longer of the two is over, the final second or the capture start:
    // a start of 0.6 s waits for the second to end, and one of 1.5 s holds the recording back.
    for (const auto& [segment, recording] : {std::pair{0.6, 1.0}, std::pair{1.5, 1.5}}) {
        CountInHarness h(Mode::screen);
        h.model->segmentSeconds = segment;
        h.start();
        h.run(6);
        ASSERT_TRUE(h.model->folderAt) << segment;
        ASSERT_TRUE(h.model->recordingAt) << segment;
        const double finalSecond = h.overlay->shown.back().at;
        // The last number shown is 1, and the folder comes together with it, not a second later as
        // with the camera alone.
        EXPECT_NEAR(*h.model->folderAt - finalSecond, 0, 1e-6) << segment;
        EXPECT_NEAR(*h.model->recordingAt - finalSecond, recording, 1e-6) << segment;
    }
}

// The model goes while its count-in waits: the count-in's waits, and the tasks that await them (the
// take's start and whoever awaits that), are freed with it, and nothing of them runs afterwards.
TEST(CountIn, TheModelGoingWhileItCountsInFreesWhatWaits) {
    struct Case {
        const char* when;
        Mode mode;
        bool silentMicrophone;
        double seconds;
    };
    // In a count of three the 2 is showing at 1.5 s, and 2.5 s lies in the second that begins when
    // the 1 appears at 2.0 s.
    const Case cases[] = {
        {"while a number shows", Mode::screenCamera, false, 1.5},
        {"while a silent microphone holds the count", Mode::screen, true, 1.5},
        {"in the final second, beside the capture start", Mode::screen, false, 2.5},
    };
    for (const Case& c : cases) {
        CountInHarness h(c.mode);
        if (c.silentMicrophone) h.model->setMicrophoneSignal(MicrophoneSignal::problem(MicProblem::silent));
        // The token lives in the frame of the task that awaits the start.
        auto token = std::make_shared<int>(0);
        // The lambda captures nothing and takes the model and the token as parameters. Those live
        // in the coroutine's frame, while the lambda itself is gone at the end of the statement.
        [](MainRecorderModel& model, std::shared_ptr<int>) -> ui::Task<> { co_await model.start(); }(*h.model,
                                                                                                     token);
        h.run(c.seconds);
        ASSERT_EQ(h.model->phase(), Phase::countdown) << c.when;
        h.model.reset();
        // A single owner means that the frame holding the other copy has been destroyed. From the
        // reset on, the harness's pointers to the doubles must not be used.
        EXPECT_EQ(token.use_count(), 1) << c.when;
        // The camera's feed timer is counted here as well, since that double goes with the model.
        EXPECT_EQ(h.scheduler.pendingTimers(), 0u) << c.when;
        // Time runs on so that a wait left behind would still get its chance to fire within the
        // test.
        h.run(5);
    }
}

// Callers drop the task this returns, so the result goes into shared storage that lasts until both
// sides are done with it.
ui::Task<> keep(ui::Task<foundation::Status> task, std::shared_ptr<std::optional<std::string>> failure) {
    const foundation::Status status = co_await std::move(task);
    *failure = status ? "ok" : status.error().message;
}

TEST(StartupReview, TheCameraIsCheckedForTheTakeOnlyDuringTheCountOfATakeThatRecordsIt) {
    struct Case {
        Phase phase;
        Mode mode;
        std::optional<std::string> issue;
        const char* expected;
    };
    // The issue matters when two conditions meet: the phase is the countdown and the mode records
    // the camera. Screen mode and a running take ignore the same issue.
    const Case cases[] = {
        {Phase::countdown, Mode::screenCamera, "Camera c1 is disconnected.", "Camera c1 is disconnected."},
        {Phase::countdown, Mode::camera, "Camera c1 is disconnected.", "Camera c1 is disconnected."},
        {Phase::countdown, Mode::camera, std::nullopt, "ok"},
        {Phase::countdown, Mode::screen, "Camera c1 is disconnected.", "ok"},
        {Phase::recording, Mode::screenCamera, "Camera c1 is disconnected.", "ok"},
    };
    for (const auto& c : cases) {
        CountInHarness h(c.mode);
        h.model->setPhase(c.phase);
        h.model->modeIssue = c.issue;
        auto failure = std::make_shared<std::optional<std::string>>();
        keep(h.model->ensureStartupCameraIsConnected(), failure);
        // Advancing by nothing is enough, because the check needs no time to pass.
        h.run(0);
        EXPECT_EQ(*failure, c.expected);
        h.model->setPhase(Phase::idle);
    }
}

// Through the model's own start of the take.

bool isIdle(const std::string& event) {
    // The three fields are looked for as separate pieces of text, so their order in the event does
    // not matter.
    return event.find(R"("type":"state")") != std::string::npos &&
           event.find(R"("phase":"idle")") != std::string::npos &&
           event.find(R"("elapsedMs":0)") != std::string::npos;
}

TEST(CountInTake, TheTakeFolderComesOnlyAfterTheTenthSecond) {
    CountInHarness h(Mode::camera, RecorderCountdown::ten);
    h.model->realTake = true;
    h.start();
    // Stops a hundredth short of ten seconds; a folder made as early as the last number, at 9 s,
    // would be seen here.
    h.run(9.99);
    EXPECT_EQ(h.takes(), Lines{});
    h.run(1);
    ASSERT_EQ(h.takes().size(), 1u);
    EXPECT_EQ(h.model->phase(), Phase::recording);
    EXPECT_EQ(h.model->take().state().cameraSegments.size(), 1u);
    EXPECT_FALSE(h.overlay->open);
    EXPECT_EQ(h.model->countdownValue(), 0);
}

TEST(CountInTake, AStopDuringTheCountInLeavesNoTakeAndPreparesThePreviewAgain) {
    CountInHarness h(Mode::screenCamera);
    h.model->realTake = true;
    h.start();
    h.run(1.5);
    // At 1.5 s a number is showing and the camera check is running. The stop has to undo both: the
    // panel closes, and ending the check is the last call the engine gets.
    h.model->handle(RecorderCommand::stop);
    h.run(3);
    EXPECT_EQ(h.model->phase(), Phase::idle);
    ASSERT_FALSE(h.events.empty());
    EXPECT_TRUE(isIdle(h.events.back())) << h.events.back();
    EXPECT_EQ(h.takes(), Lines{});
    EXPECT_FALSE(h.overlay->open);
    EXPECT_EQ(h.model->previewsPrepared, 1);
    EXPECT_EQ(h.camera->calls.back(), "endVideoSignalCheck");
    EXPECT_FALSE(h.model->takeStarting());
}

TEST(CountInTake, InScreenModeRecordingBeginsWhenTheFinalSecondAndTheCaptureStartAreDone) {
    // The same two pairs as in the earlier test of the final second, with the time now spent in
    // the screen engine's own start.
    for (const auto& [startSeconds, recording] : {std::pair{0.6, 1.0}, std::pair{1.5, 1.5}}) {
        CountInHarness h(Mode::screen);
        h.model->realTake = true;
        h.screen->startSeconds = startSeconds;
        std::optional<double> recordingAt;
        h.model->observeChanges([&] {
            // Keeps the first moment alone, as the observer is called again for later changes
            // during the take.
            if (!recordingAt && h.model->phase() == Phase::recording) recordingAt = h.scheduler.now();
        });
        h.start();
        h.run(6);
        ASSERT_TRUE(recordingAt) << startSeconds;
        const double finalSecond = h.overlay->shown.back().at;
        EXPECT_NEAR(*recordingAt - finalSecond, recording, 1e-6) << startSeconds;
        EXPECT_EQ(h.takes().size(), 1u);
    }
}

TEST(CountInTake, ACameraDisconnectedAfterTheReviewFailsTheTake) {
    CountInHarness h(Mode::screenCamera);
    h.model->realTake = true;
    // The count ends at 3.0 s and the capture start runs until 3.5 s, so a camera lost at 3.3 s
    // falls into the start. The take has its folder by then, and the failure must remove it again.
    h.screen->startSeconds = 0.5;
    h.start();
    h.run(3.3);
    ASSERT_EQ(h.takes().size(), 1u) << "the take is starting";
    h.model->modeIssue = "Camera c1 is disconnected.";
    h.run(2);
    EXPECT_EQ(h.model->phase(), Phase::idle);
    EXPECT_EQ(h.model->error(), "Camera c1 is disconnected.");
    ASSERT_GE(h.events.size(), 2u);
    // The failure is reported first and the return to idle last, hence the second event from the
    // end. The size check above keeps the index valid.
    const std::string& failed = h.events[h.events.size() - 2];
    EXPECT_NE(failed.find(R"("type":"failed")"), std::string::npos) << failed;
    EXPECT_NE(failed.find(R"("message":"Camera c1 is disconnected.")"), std::string::npos) << failed;
    EXPECT_TRUE(isIdle(h.events.back())) << h.events.back();
    EXPECT_EQ(h.takes(), Lines{}) << "what the start made is deleted";
}

}  // namespace
}  // namespace kiv::recorder
