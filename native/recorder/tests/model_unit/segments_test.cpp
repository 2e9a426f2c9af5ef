// The segments of a take on the model, with doubles of the screen and camera engines, the segment
// copier and the microphone watch, on virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/audio_doubles.hpp"
#include "../support/log_capture.hpp"
#include "../support/model_rig.hpp"
#include "kiv/capture/fake_pointer.hpp"
#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/recorder/capture/segment_layout.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/recorder/session/take.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/sleep_notifier.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::recorder {
namespace {

using foundation::Error;
using foundation::Status;
using Mode = RecorderModel::Mode;
using Phase = RecorderModel::Phase;
using Verdict = StaticStartCheck::Verdict;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// A missing file reads as an empty string, which then fails the comparison with the expected text.
std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces what the file held, so after several attempts at one path only the last attempt's text
// remains.
void write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file) << text;
}

// Waits on virtual time until `ready()` holds, at most a second; false when it never does.
ui::Task<bool> waitFor(ui::Scheduler& scheduler, std::function<bool()> ready) {
    // 100 waits of 0.01 second make the one second, and the check after the loop covers the last
    // wait. The condition is copied into the coroutine, but what it captures by reference has to
    // outlive the wait.
    for (int tick = 0; tick < 100; ++tick) {
        if (ready()) co_return true;
        co_await scheduler.sleep(0.01);
    }
    co_return ready();
}

// Records each segment into a file holding the attempt's number and, with a microphone, makes a
// segment copier whose opening the test describes; its copies are written when the segment stops.
// Every call is noted in the shared journal.
class ScriptedScreenRecorder final : public ScreenRecorder {
  public:
    // The base gets no stream maker: start, stop and cancel are replaced here, so no stream is
    // asked for. The journal belongs to someone else and is only referred to.
    ScriptedScreenRecorder(ui::Scheduler& scheduler, std::vector<std::string>& journal)
        : ScreenRecorder(nullptr, scheduler), journal_(journal) {}

    ui::Task<Status> start(CaptureSource, std::filesystem::path destination, int,
                           foundation::Size maximumSize, std::optional<capture::Microphone> microphone,
                           bool systemAudio, std::shared_ptr<RecordingFrameObserver>) override {
        // Noted before anything can suspend or fail, so the journal shows the order in which calls
        // were made, not the order in which they ended.
        journal_.push_back("screen start(" + destination.filename().string() + ")");
        maximumSizes.push_back(maximumSize);
        if (whileStarting) co_await whileStarting();
        // The failure is used up by the start that returns it. It comes after whileStarting and
        // before the attempt is counted, so a failed start leaves no file and no new number.
        if (startFailure) co_return Error{*std::exchange(startFailure, std::nullopt)};
        ++attempts;
        // The number in the file tells which attempt wrote it: after three tries at one segment it
        // must read "attempt 3".
        write(destination, "attempt " + std::to_string(attempts));
        recording_ = destination;
        segmentStart_ = nextStartedAt;
        if (microphone) {
            AudioCopies copies;
            auto copy = [&](const char* extension) {
                std::filesystem::path file = destination;
                // Replaces the movie's extension: screen-4.mov gives screen-4.microphone.m4a and
                // screen-4.system.m4a, beside the movie.
                file.replace_extension(extension);
                return AudioCopies::Copy{file, 0};
            };
            copies.microphone = copy("microphone.m4a");
            if (systemAudio) copies.system = copy("system.m4a");
            auto copier = std::make_shared<doubles::FakeRecordedMicrophone>(copies);
            // The test describes the opening before the copier is made known, so a verdict set
            // here is already there when the model first looks.
            if (opening) opening(*copier, attempts);
            setRecordedMicrophone(copier);
        }
        co_return Status{};
    }
    ui::Task<> untilRecording() override {
        // Without a hook this ends at once, as if the screen's first picture were already there.
        if (whileOpening) co_await whileOpening();
    }
    // A segment ends as the whole recording stops: there is no stream to keep open.
    ui::Task<Status> endSegment() override { return stop(); }
    ui::Task<Status> stop() override {
        journal_.push_back("screen stop");
        if (whileStopping) co_await whileStopping();
        // Without a running segment nothing is written, but the call is still noted and a scripted
        // failure is still returned.
        if (recording_) {
            if (const auto& copier = recordedMicrophone()) {
                // The copies are written now, not at the start, so a segment that is cancelled
                // leaves its movie but no sound copies.
                const AudioCopies copies = copier->finishCopies();
                for (const auto& copy : {copies.microphone, copies.system}) {
                    if (copy) write(copy->url, "attempt " + std::to_string(attempts));
                }
                audioCopies_[*recording_] = copies;
            }
        }
        finish();
        // Returned after the copies are listed and the state is cleared: a failed stop still ends
        // the segment and keeps its sound.
        if (stopFailure) co_return Error{*std::exchange(stopFailure, std::nullopt)};
        co_return Status{};
    }
    ui::Task<> cancel(bool removeCopies) override {
        // The flag is only noted for the test to compare. Nothing is deleted here, so files that
        // vanish after a cancel were removed by the take.
        journal_.push_back(std::string("screen cancel(") + (removeCopies ? "true" : "false") + ")");
        finish();
        co_return;
    }
    void keepCaptureCopy(const std::optional<AudioCopies::HostCopy>& copy,
                         const std::filesystem::path& segment) override {
        journal_.push_back("keepCaptureCopy(" + segment.filename().string() + ")");
        // The real bookkeeping of the base runs, so tests can find the listening copy among the
        // audio copies.
        ScreenRecorder::keepCaptureCopy(copy, segment);
    }
    // Answers from the script. Unless a test sets a start time there is none, and the camera's
    // lead then comes out as 0.
    std::optional<std::chrono::system_clock::time_point> startedAt() const override { return segmentStart_; }

    // Describes the opening of the copier of the attempt (1 for the first).
    std::function<void(RecordedMicrophone&, int)> opening;
    std::function<ui::Task<>()> whileStarting;
    std::function<ui::Task<>()> whileStopping;
    // Runs until a start on a new stream is through (none: the stream was kept open).
    std::function<ui::Task<>()> whileOpening;
    std::optional<std::string> startFailure;
    std::optional<std::string> stopFailure;
    // Unlike the failures this is not used up: each later start takes the same time until a test
    // changes it.
    std::optional<std::chrono::system_clock::time_point> nextStartedAt;
    // The limit of each start asked for, also of one that then failed.
    std::vector<foundation::Size> maximumSizes;
    int attempts = 0;

  private:
    // Shared by stop and cancel. Dropping the copier here means that a stop has to take its copies
    // before this runs.
    void finish() {
        recording_.reset();
        segmentStart_.reset();
        setRecordedMicrophone(nullptr);
    }

    std::vector<std::string>& journal_;
    std::optional<std::filesystem::path> recording_;
    std::optional<std::chrono::system_clock::time_point> segmentStart_;
};

// The model without the device discovery and area steps, which these tests do not drive.
class SegmentModel : public MainRecorderModel {
  public:
    using MainRecorderModel::MainRecorderModel;
    // Does nothing, so the source, camera and mode that a test sets stay as they are.
    ui::Task<> refresh() override { co_return; }
    void refreshSelectedCameraFormats() override {}
    void reconcileCameraMode() override {}
    void syncArea() override {}
};

// 1440 x 900 points at a scale of 2 make 2880 x 1800 pixels, which fit the 4K limit but not the
// full HD one.
capture::ShareableDisplay segmentsDisplay() {
    return {7, foundation::Rect::make(0, 0, 1440, 900), 2};
}

// A model in the middle of a take, with handles to the doubles it owns. The raw pointers to the
// screen, camera, watch and cursor are good only while the model lives. Tests drive the take
// through run or runs, which advance virtual time, and then read the journal, the files and the
// kept state.
struct SegmentsHarness : rig::VirtualDesktop {
    LogCapture log;
    ScriptedScreenRecorder* screen = nullptr;
    FakeCameraRecorder* camera = nullptr;
    doubles::FakeSilentMicWatch* watch = nullptr;
    CursorRecorder* cursor = nullptr;
    std::unique_ptr<SegmentModel> model;
    std::filesystem::path take;

    explicit SegmentsHarness(Mode mode, bool microphone = true) {
        MainRecorderModel::Engines engines = rig::doubledEngines(desktop());
        auto cameraDouble = std::make_unique<FakeCameraRecorder>();
        // Taken before the double is moved into the engines, as the unique pointer here is empty
        // afterwards.
        camera = cameraDouble.get();
        engines.cameraRecorder = std::move(cameraDouble);
        // The screen writes into the camera's list of calls, so a single journal gives the order
        // across both engines. The camera therefore has to be made first.
        auto screenDouble = std::make_unique<ScriptedScreenRecorder>(scheduler, camera->calls);
        screen = screenDouble.get();
        engines.screenRecorder = std::move(screenDouble);
        cursor = engines.cursorRecorder.get();
        auto watchDouble = std::make_unique<doubles::FakeSilentMicWatch>();
        watch = watchDouble.get();
        engines.silentMicrophone = std::move(watchDouble);

        MainRecorderModel::Services services = rig::quietServices(scheduler, defaults);
        // Without a default microphone the take has no copier and so no verdict to wait for; such
        // tests can expect a start to end without time passing.
        services.defaultMicrophone = [microphone] { return microphone ? fakeMicrophone("m1") : nullptr; };
        model = std::make_unique<SegmentModel>(folder.file("takes"), RecorderLaunchOptions{},
                                               std::move(engines), std::move(services));
        // Lets work that is due at once run before the mode and the devices are set below.
        scheduler.advance(0);

        model->setMode(mode);
        model->setSelectedSource(CaptureSource::display(segmentsDisplay()));
        model->setSelectedCamera(fakeCamera("c1"));
        take = folder.file("take");
        std::filesystem::create_directories(take);
        // The take is put together by hand in place of a whole start: its folder exists, and the
        // phase is recording, which the segment steps look at.
        model->take().state().takeDirectory = take;
        model->setPhase(Phase::recording);
    }

    // Runs the task on virtual time for `seconds` and gives its result, none while it runs on.
    template <class T>
    std::optional<T> run(ui::Task<T> task, double seconds = 3) {
        // Shared with the coroutine and not held by reference, because the task may still be
        // running when this function returns and may write its result later.
        auto result = std::make_shared<std::optional<T>>();
        keep(std::move(task), result);
        scheduler.advance(seconds);
        return *result;
    }
    template <class T>
    static ui::Task<> keep(ui::Task<T> task, std::shared_ptr<std::optional<T>> result) {
        // The coroutine's own share keeps the slot alive. The share count also tells a test
        // whether the coroutine still exists.
        result->emplace(co_await std::move(task));
    }
    // Gives false when the task is still running after the given time, which is how tests show
    // that a command does not wait for slow work.
    bool runs(ui::Task<> task, double seconds = 3) {
        auto finished = std::make_shared<bool>(false);
        keepDone(std::move(task), finished);
        scheduler.advance(seconds);
        return *finished;
    }
    static ui::Task<> keepDone(ui::Task<> task, std::shared_ptr<bool> finished) {
        co_await std::move(task);
        *finished = true;
    }

    // The default three seconds are longer than the two that a start waits at most for a
    // microphone verdict, so a start without one still ends in time.
    std::string started() { return describe(run(model->take().startSegment())); }
    std::string stopped() { return describe(run(model->take().stopSegment())); }
    static std::string describe(const std::optional<Status>& status) {
        // The outer optional tells whether the task has ended, the status inside it how; the two
        // must not be mixed up.
        if (!status) return "(still running)";
        return *status ? "ok" : status->error().message;
    }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(take))
            names.push_back(entry.path().filename());
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> names(const std::vector<std::filesystem::path>& paths) const {
        std::vector<std::string> result;
        for (const auto& path : paths) result.push_back(path.filename());
        return result;
    }
    // A reference to the live state, not a copy: what it shows changes with the next step of the
    // take.
    const Take::State& kept() const { return model->take().state(); }
};

void openWith(RecordedMicrophone& microphone, std::optional<Verdict> verdict) {
    // The verdict and the format are set under the copier's own lock, so that a reader that takes
    // the lock sees both or neither. The format is also what the log line prints.
    std::lock_guard guard(microphone.lock);
    microphone.check.verdict = verdict;
    microphone.format = "2 ch float32 48000 Hz";
}

TEST(SegmentLayout, FollowsTheKindOfSourceWithinTheQualitysLimit) {
    const capture::ShareableDisplay second{8, foundation::Rect::make(1440, -100, 1920, 1080), 2};
    capture::ShareableWindow window;
    window.frame = foundation::Rect::make(100, 50, 800, 600);
    window.pointPixelScale = 2;
    using Layout = RecordingMouseCollector::Layout;
    struct Case {
        const char* name;
        CaptureSource source;
        ScreenQuality quality;
        Layout expected;
    };
    // Display in full HD: 1080 / 1800 is 0.6, and 2880 times 0.6 is 1728. Area: its rectangle is
    // relative to the display, so (10, 20) on a display at (1440, -100) becomes (1450, -80), and
    // 300 x 200 doubles to 600 x 400.
    const Case cases[] = {
        {"display",
         CaptureSource::display(segmentsDisplay()),
         ScreenQuality::uhd4K,
         {foundation::Rect::make(0, 0, 1440, 900), 2880, 1800, true, false}},
        {"display within full HD",
         CaptureSource::display(segmentsDisplay()),
         ScreenQuality::fullHD,
         {foundation::Rect::make(0, 0, 1440, 900), 1728, 1080, true, false}},
        {"window",
         CaptureSource::window(window),
         ScreenQuality::uhd4K,
         {foundation::Rect::make(100, 50, 800, 600), 1600, 1200, false, false}},
        {"area",
         CaptureSource::area(second, {8, foundation::Rect::make(10, 20, 300, 200)}),
         ScreenQuality::fullHD,
         {foundation::Rect::make(1450, -80, 300, 200), 600, 400, true, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(segmentLayout(c.source, c.quality), c.expected) << c.name;
}

TEST(Segments, ACameraOnlyTakeRecordsOnlyTheCameraAndNeverWaitsForAVerdict) {
    SegmentsHarness h(Mode::camera);
    // No virtual time passes, so a start that waited for a verdict would be reported as still
    // running.
    EXPECT_EQ(h.describe(h.run(h.model->take().startSegment(), 0)), "ok");
    // Alone, the camera records the microphone itself. Beside a screen it is configured with none,
    // because the sound then comes with the screen's segment.
    EXPECT_EQ(h.camera->calls, (Lines{"configure(c1, m1)", "start(camera-0.mov)"}));
    EXPECT_EQ(h.stopped(), "ok");
    EXPECT_EQ(h.files(), Lines{"camera-0.mov"});
    EXPECT_TRUE(h.kept().screenSegments.empty());
    EXPECT_EQ(h.names(h.kept().cameraSegments), Lines{"camera-0.mov"});
    EXPECT_EQ(h.kept().cameraLeads, std::vector<double>{0});
    EXPECT_TRUE(h.log.lines().empty());
    EXPECT_TRUE(h.watch->fakeMonitor().started().empty());
}

TEST(Segments, AScreenOnlyTakeLeavesTheCameraAlone) {
    SegmentsHarness h(Mode::screen);
    h.screen->opening = [](RecordedMicrophone& microphone, int) { openWith(microphone, Verdict::sound); };
    EXPECT_EQ(h.started(), "ok");
    EXPECT_EQ(h.stopped(), "ok");
    // The listening copy is handed over only after the screen has stopped, when the segment's
    // other copies are already listed.
    EXPECT_EQ(h.camera->calls,
              (Lines{"screen start(screen-0.mov)", "screen stop", "keepCaptureCopy(screen-0.mov)"}));
    EXPECT_TRUE(h.kept().cameraSegments.empty());
    EXPECT_TRUE(h.kept().cameraLeads.empty());
    EXPECT_TRUE(h.kept().cameraCaptureStarts.empty());
    // The microphone watch records a copy of its own beside the segment, under a name derived from
    // the movie's.
    EXPECT_EQ(h.watch->fakeMonitor().started(), (std::vector<doubles::FakeMicLevelMonitor::Started>{
                                                    {h.take / "screen-0.capture-microphone.m4a", "m1"}}));
    EXPECT_EQ(h.screen->audioCopies().at(h.take / "screen-0.mov").captureMicrophone->url,
              h.take / "screen-0.capture-microphone.m4a");
    EXPECT_EQ(h.screen->maximumSizes, (std::vector<foundation::Size>{{3840, 2160}}));
    ASSERT_EQ(h.cursor->collectors().size(), 1u);
    EXPECT_EQ(h.cursor->collectors()[0]->layout()->width, 2880);
}

TEST(Segments, AStaticOpeningIsTriedThreeTimesAndLeavesOneSetOfFiles) {
    SegmentsHarness h(Mode::screenCamera);
    // An index other than 0 shows that the file names and the log lines follow the take's index
    // and not a count of starts.
    h.model->take().state().segmentIndex = 4;
    // Static on each attempt, so the tries end because their number is used up; the segment is
    // then kept as it is and the start still succeeds.
    h.screen->opening = [](RecordedMicrophone& microphone, int) {
        openWith(microphone, Verdict::staticNoise);
    };
    EXPECT_EQ(h.started(), "ok");
    EXPECT_EQ(h.stopped(), "ok");
    EXPECT_EQ(h.screen->attempts, 3);
    EXPECT_EQ(h.files(),
              (Lines{"camera-4.mov", "screen-4.microphone.m4a", "screen-4.mov", "screen-4.system.m4a"}));
    // Each attempt wrote to the same path, so what remains is the work of the last one.
    EXPECT_EQ(read(h.take / "screen-4.mov"), "attempt 3");
    EXPECT_EQ(read(h.take / "screen-4.microphone.m4a"), "attempt 3");
    EXPECT_EQ(h.names(h.kept().screenSegments), Lines{"screen-4.mov"});
    EXPECT_EQ(h.names(h.kept().cameraSegments), Lines{"camera-4.mov"});
    // One entry and not three: the lists run parallel to the segments, so a repeated attempt must
    // not add to them.
    EXPECT_EQ(h.kept().cameraLeads.size(), 1u);
    EXPECT_EQ(h.kept().cameraCaptureStarts.size(), 1u);
    EXPECT_EQ(h.cursor->collectors().size(), 1u);
    // The watch is started anew with each attempt, while the cursor ends up with a single
    // collector for the segment.
    EXPECT_EQ(h.watch->fakeMonitor().started().size(), 3u);
    const Lines lines = h.log.lines("microphone");
    ASSERT_EQ(lines.size(), 6u);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const std::string n = std::to_string(attempt);
        // Each attempt logs two lines, so attempt 2 is found at positions 2 and 3.
        EXPECT_EQ(lines[2 * (attempt - 1)], "Segment 4 microphone started as static (attempt " + n + ")");
        EXPECT_EQ(lines[2 * (attempt - 1) + 1],
                  "Segment 4 microphone's first levels by tenths of a second (attempt " + n +
                      "): 2 ch float32 48000 Hz: nothing heard");
    }
}

TEST(Segments, WithoutAVerdictTheSegmentGoesOnAfterTwoSeconds) {
    SegmentsHarness h(Mode::screen);
    // No opening is described, so the verdict stays empty. At 1.95 seconds the start still waits,
    // and at 2.05 it has gone on.
    EXPECT_EQ(h.describe(h.run(h.model->take().startSegment(), 1.95)), "(still running)");
    h.scheduler.advance(0.1);
    EXPECT_EQ(h.log.lines("microphone"),
              (Lines{"Segment 0 microphone started as too little to tell (attempt 1)",
                     "Segment 0 microphone's first levels by tenths of a second (attempt 1): no buffers: "
                     "nothing heard"}));
    // Too little to tell is not static: it is logged, but does not cause another attempt.
    EXPECT_EQ(h.screen->attempts, 1);
}

TEST(Segments, APauseDuringTheWaitStopsTheRetry) {
    SegmentsHarness h(Mode::screen);
    std::shared_ptr<RecordedMicrophone> copier;
    h.screen->opening = [&copier](RecordedMicrophone& microphone, int) {
        // Points at the copier without owning it, hence the deleter that does nothing. It may be
        // used only while the recorder still holds that copier.
        copier = std::shared_ptr<RecordedMicrophone>(&microphone, [](RecordedMicrophone*) {});
    };
    auto result = std::make_shared<std::optional<Status>>();
    // Not run to its end in one go, because the pause and the verdict have to arrive while the
    // start is waiting.
    SegmentsHarness::keep(h.model->take().startSegment(), result);
    h.scheduler.advance(0.5);
    // The phase changes before the verdict comes. Static would otherwise bring a second attempt,
    // which would start recording inside a pause.
    h.model->setPhase(Phase::paused);
    openWith(*copier, Verdict::staticNoise);
    h.scheduler.advance(0.1);
    EXPECT_EQ(h.describe(*result), "ok");
    EXPECT_EQ(h.screen->attempts, 1);
    EXPECT_EQ(h.log.lines("microphone").front(), "Segment 0 microphone started as static (attempt 1)");
}

// The model goes while a segment's start waits for the microphone's verdict: the wait and what
// awaits it are freed with the take, and nothing of them runs afterwards.
TEST(Segments, TheModelGoingWhileTheStartWaitsForTheVerdictFreesTheWait) {
    SegmentsHarness h(Mode::screen);
    auto result = std::make_shared<std::optional<Status>>();
    SegmentsHarness::keep(h.model->take().startSegment(), result);
    h.scheduler.advance(1);
    // One share is held here and one by the waiting coroutine, so a count of 2 proves that the
    // start is suspended and not ended.
    ASSERT_EQ(result.use_count(), 2) << "the start waits";
    // From here on the pointers to the doubles are dead, and the test touches only the result and
    // the scheduler. A count of 1 means that the coroutine's frame has been freed.
    h.model.reset();
    EXPECT_EQ(result.use_count(), 1);
    // Goes past the two-second limit of the wait, when a timer that was left behind would resume a
    // freed coroutine.
    h.scheduler.advance(2);
    EXPECT_FALSE(*result);
}

TEST(Segments, ACameraFailingOnTheFirstSegmentFailsTheStartAfterTheCleanUp) {
    SegmentsHarness h(Mode::screenCamera);
    h.screen->opening = [](RecordedMicrophone& microphone, int) { openWith(microphone, Verdict::sound); };
    h.camera->startFailure = CameraError::unavailable;
    EXPECT_EQ(h.started(), description(CameraConfigurationFailure(CameraError::unavailable)));
    // The screen had started by then, so it is cancelled without removing its copies, and the
    // camera is taken down completely.
    EXPECT_EQ(h.camera->calls,
              (Lines{"screen start(screen-0.mov)", "configure(c1, none)", "start(camera-0.mov)",
                     "screen cancel(false)", "endRecording", "stop", "shutdown"}));
    // The screen's segment stays listed and the camera has none. The failure goes to the caller
    // and is not kept as a dropped camera, which is for later segments.
    EXPECT_EQ(h.names(h.kept().screenSegments), Lines{"screen-0.mov"});
    EXPECT_TRUE(h.kept().cameraSegments.empty());
    EXPECT_FALSE(h.kept().cameraFailure);
    // The watch holds neither a microphone nor a copy after the clean-up; otherwise the device
    // would stay in use after a start that failed.
    EXPECT_EQ(h.watch->fakeMonitor().holding(), std::nullopt);
    EXPECT_FALSE(h.watch->fakeMonitor().slot().holdsCopy());
    ASSERT_EQ(h.cursor->collectors().size(), 1u);
}

TEST(Segments, ACameraFailingOnALaterSegmentIsDroppedAndTheTakeGoesOn) {
    SegmentsHarness h(Mode::screenCamera);
    h.screen->opening = [](RecordedMicrophone& microphone, int) { openWith(microphone, Verdict::sound); };
    for (int segment = 0; segment < 4; ++segment) {
        h.model->take().state().segmentIndex = segment;
        // Two good segments come first. The journal is cleared here so that the comparison covers
        // just the segment whose camera fails.
        if (segment == 2) {
            h.camera->configureFailure = CameraError::unavailable;
            h.camera->calls.clear();
        }
        EXPECT_EQ(h.started(), "ok") << segment;
        if (segment == 2) {
            // The camera is closed but the screen is not cancelled, so the segment records on
            // without it.
            EXPECT_EQ(h.camera->calls,
                      (Lines{"screen start(screen-2.mov)", "configure(c1, none)", "stop", "shutdown"}));
        }
        EXPECT_EQ(h.stopped(), "ok") << segment;
    }
    EXPECT_TRUE(h.kept().cameraFailure);
    // Segment 3 has no camera file either: once dropped, the camera is not taken up again in this
    // take, while the earlier camera files stay.
    EXPECT_EQ(h.names(h.kept().cameraSegments), (Lines{"camera-0.mov", "camera-1.mov"}));
    EXPECT_EQ(h.kept().cameraLeads.size(), 2u);
    EXPECT_EQ(h.names(h.kept().screenSegments),
              (Lines{"screen-0.mov", "screen-1.mov", "screen-2.mov", "screen-3.mov"}));
}

TEST(Segments, CameraLeadsFollowTheScreensStart) {
    const auto screenStart = std::chrono::system_clock::time_point(100s);
    struct Case {
        const char* name;
        std::optional<std::chrono::system_clock::time_point> screen;
        std::optional<std::chrono::system_clock::time_point> camera;
        std::optional<double> host;
        double lead;
    };
    // The lead is the camera's start minus the screen's, here 0.35 seconds. It is never negative,
    // and it is 0 when either time is unknown; the host time is kept as given, whatever the lead.
    const Case cases[] = {
        {"after", screenStart, screenStart + 350ms, 12.5, 0.35},
        {"before", screenStart, screenStart - 200ms, std::nullopt, 0},
        {"no screen start", std::nullopt, screenStart, 3.0, 0},
        {"no camera start", screenStart, std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SegmentsHarness h(Mode::screenCamera, false);
        h.screen->nextStartedAt = c.screen;
        h.camera->nextStartedAt = c.camera;
        h.camera->nextStartedHostSeconds = c.host;
        EXPECT_EQ(h.describe(h.run(h.model->take().startSegment(), 0)), "ok") << c.name;
        ASSERT_EQ(h.kept().cameraLeads.size(), 1u) << c.name;
        EXPECT_NEAR(h.kept().cameraLeads[0], c.lead, 1e-9) << c.name;
        EXPECT_EQ(h.kept().cameraCaptureStarts, std::vector<std::optional<double>>{c.host}) << c.name;
    }
}

TEST(Segments, StoppingRunsTheScreenAndCameraStopsTogether) {
    SegmentsHarness h(Mode::screenCamera, false);
    EXPECT_EQ(h.started(), "ok");
    bool screenStopping = false;
    bool cameraStopping = false;
    // Each stop finishes only once the other has begun.
    h.screen->whileStopping = [&]() -> ui::Task<> {
        // Raised before the wait. If both stops waited first, neither would ever see the other
        // begin.
        screenStopping = true;
        // If the stops ran one after the other, the first would wait its whole second in vain and
        // leave a failure, which the same stop then returns.
        if (!co_await waitFor(h.scheduler, [&] { return cameraStopping; })) h.screen->stopFailure = "alone";
    };
    h.camera->whileStopping = [&]() -> ui::Task<> {
        cameraStopping = true;
        if (!co_await waitFor(h.scheduler, [&] { return screenStopping; })) {
            h.camera->stopFailure = CameraError::unavailable;
        }
    };
    EXPECT_EQ(h.stopped(), "ok");
    // A camera failure beside a good screen would not show in the outcome, only as a dropped
    // camera, so it is checked here too.
    EXPECT_FALSE(h.kept().cameraFailure);
}

// On a screen capture that opens anew, the camera's movie begins only once the screen's has: the
// time the screen takes for its first picture is in neither movie. The camera's encoders open
// meanwhile, so that the camera's movie begins with the screen's however long they take within it.
TEST(Segments, TheCameraMovieBeginsOnceANewScreenCaptureRecords) {
    SegmentsHarness h(Mode::screenCamera, false);
    // Times on a wall clock that runs with the virtual one.
    const double zero = h.scheduler.now();
    const auto wall = [&](double seconds) {
        return std::chrono::system_clock::time_point(std::chrono::hours(1000)) +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::duration<double>(seconds - zero));
    };
    // The screen's first picture comes 1.5 s after its capture is asked for; the camera's encoders
    // take a second to open.
    h.screen->nextStartedAt = wall(zero + 1.5);
    // Agrees with the start time above: the screen counts as recording only when virtual time has
    // reached 1.5 seconds.
    h.screen->whileOpening = [&]() -> ui::Task<> {
        while (h.scheduler.now() < zero + 1.5) co_await h.scheduler.sleep(0.01);
    };
    // Opened beside the screen, the encoders are ready after one second, before the first picture.
    // Opened after it, they would be ready only at 2.5 and give a lead of about one second.
    h.camera->whileOpening = [&]() -> ui::Task<> { co_await h.scheduler.sleep(1); };
    h.camera->startsAt = [&] { return wall(h.scheduler.now()); };
    auto outcome = std::make_shared<std::optional<Status>>();
    h.keep(h.model->take().startSegment(), outcome);
    // At 1.2 seconds the camera is ready and the screen is not, the moment at which a camera that
    // did not wait would already be recording.
    h.scheduler.advance(1.2);
    EXPECT_FALSE(h.camera->recording) << "the camera's movie began before the screen's";
    EXPECT_FALSE(outcome->has_value());
    h.scheduler.advance(2);
    EXPECT_EQ(h.describe(*outcome), "ok");
    EXPECT_EQ(h.names(h.kept().cameraSegments), Lines{"camera-0.mov"});
    ASSERT_EQ(h.kept().cameraLeads.size(), 1u);
    // Leaves room for the steps of 0.01 second in which the screen's opening is polled, but not
    // for the encoders' second.
    EXPECT_LT(h.kept().cameraLeads[0], 0.05) << "the camera's encoders opened after the screen's movie began";
}

// A pause cuts the camera's movie as it cuts the screen's, while the segment's listening copy is
// still being finished: the camera's movie ends where the take's clock stopped.
TEST(Segments, APauseCutsTheCameraBeforeTheListeningCopyIsFinished) {
    SegmentsHarness h(Mode::screenCamera);
    EXPECT_EQ(h.started(), "ok");
    bool released = false;
    std::vector<std::string> callsWhileFinishing;
    h.watch->whileFinishingCopy = [&]() -> ui::Task<> {
        // Steps aside once, so that whatever else the pause does at the same moment runs before
        // the journal is copied.
        co_await h.scheduler.sleep(0);
        callsWhileFinishing = h.camera->calls;
        while (!released) co_await h.scheduler.sleep(0.05);
    };
    // The pause has to end while the copy is still held back, so half a second is enough only if
    // it does not wait for that copy.
    EXPECT_TRUE(h.runs(h.model->pause(), 0.5));
    EXPECT_EQ(h.model->phase(), Phase::paused);
    ASSERT_FALSE(callsWhileFinishing.empty());
    // The camera's own stop, as the screen's is noted as "screen stop". It was already made while
    // the copy was unfinished.
    EXPECT_EQ(callsWhileFinishing.back(), "stop");
    released = true;
    // Only now can the segment close, and its camera movie is listed as usual.
    EXPECT_EQ(h.describe(h.run(h.model->take().segmentClosed(), 1)), "ok");
    EXPECT_EQ(h.names(h.kept().cameraSegments), Lines{"camera-0.mov"});
}

// The camera is asked to start while the screen starts, so that both movies begin together; a
// screen that fails meanwhile takes the started camera down with it.
TEST(Segments, TheCameraStartsBesideTheScreen) {
    for (const bool screenFails : {false, true}) {
        SCOPED_TRACE(screenFails ? "the screen fails" : "both start");
        SegmentsHarness h(Mode::screenCamera, false);
        bool cameraAsked = false;
        // The screen's start is held until the camera has been asked to start. If the camera came
        // second, this wait would run out and leave the flag false.
        h.screen->whileStarting = [&]() -> ui::Task<> {
            cameraAsked = co_await waitFor(h.scheduler, [&] {
                const auto& calls = h.camera->calls;
                return std::find(calls.begin(), calls.end(), "start(camera-0.mov)") != calls.end();
            });
        };
        // A scripted failure is returned after the hook above, so the screen fails when the
        // camera's start has already been asked for.
        if (screenFails) h.screen->startFailure = "no screen";
        const std::string outcome = h.describe(h.run(h.model->take().startSegment(), 2));
        EXPECT_TRUE(cameraAsked);
        if (!screenFails) {
            EXPECT_EQ(outcome, "ok");
            EXPECT_EQ(h.names(h.kept().cameraSegments), Lines{"camera-0.mov"});
            continue;
        }
        EXPECT_EQ(outcome, "no screen");
        EXPECT_TRUE(h.kept().cameraSegments.empty());
        EXPECT_FALSE(h.camera->recording) << "the camera's recording was ended";
        EXPECT_EQ(h.camera->calls.back(), "shutdown");
        // The started camera had a file by then. It is removed, since no segment lists it and it
        // would stay in the folder unnoticed.
        EXPECT_FALSE(std::filesystem::exists(h.take / "camera-0.mov")) << "the camera movie of no segment";
    }
}

// A resume starts the next segment beside the paused one's files, which are still being finished,
// and a command after it is answered at once.
TEST(Segments, AResumeDoesNotWaitForThePausedSegmentsFiles) {
    SegmentsHarness h(Mode::screen, false);
    EXPECT_EQ(h.started(), "ok");
    bool finishing = false;
    bool released = false;
    // Holds each screen stop open until released, so the finishing work of both pauses is still
    // going on at the end.
    h.screen->whileStopping = [&]() -> ui::Task<> {
        finishing = true;
        while (!released) co_await h.scheduler.sleep(0.05);
    };
    // Run with no time passing: the pause has to be through at once although the stop it began is
    // suspended.
    EXPECT_TRUE(h.runs(h.model->pause(), 0));
    EXPECT_EQ(h.model->phase(), Phase::paused);
    EXPECT_TRUE(finishing);

    EXPECT_TRUE(h.runs(h.model->resume(), 0.5));
    EXPECT_EQ(h.model->phase(), Phase::recording);
    // The second segment is listed and recording while the first is still being finished, so the
    // two must not share files or state.
    EXPECT_EQ(h.names(h.kept().screenSegments), (std::vector<std::string>{"screen-0.mov", "screen-1.mov"}));
    EXPECT_TRUE(h.runs(h.model->pause(), 0));
    EXPECT_EQ(h.model->phase(), Phase::paused);

    // Whoever needs the files waits for both finishes.
    auto closed = std::make_shared<std::optional<Status>>();
    h.keep(h.model->take().segmentClosed(), closed);
    // A full second does not close the segments while the stops are held; after the release the
    // same wait ends with "ok".
    h.scheduler.advance(1);
    EXPECT_FALSE(closed->has_value());
    released = true;
    h.scheduler.advance(1);
    EXPECT_EQ(h.describe(*closed), "ok");
}

TEST(Segments, StopFailures) {
    struct Case {
        const char* name;
        Mode mode;
        bool screenFails;
        bool cameraFails;
        bool error;
        bool cameraDropped;
    };
    // With both failing, the screen's error is returned and the camera is not marked as dropped. A
    // camera that fails beside a good screen is dropped without an error; one that records alone
    // has nothing to fall back on, so its error is returned.
    const Case cases[] = {
        {"screen fails", Mode::screenCamera, true, true, true, false},
        {"camera fails beside the screen", Mode::screenCamera, false, true, false, true},
        {"camera fails alone", Mode::camera, false, true, true, false},
    };
    for (const auto& c : cases) {
        SegmentsHarness h(c.mode);
        h.screen->opening = [](RecordedMicrophone& microphone, int) { openWith(microphone, Verdict::sound); };
        EXPECT_EQ(h.started(), "ok") << c.name;
        h.camera->calls.clear();
        if (c.screenFails) h.screen->stopFailure = "The screen did not stop.";
        if (c.cameraFails) h.camera->stopFailure = CameraError::unavailable;
        const std::string outcome = h.stopped();
        if (c.screenFails) {
            EXPECT_EQ(outcome, "The screen did not stop.") << c.name;
        } else if (c.error) {
            EXPECT_EQ(outcome, description(CameraConfigurationFailure(CameraError::unavailable))) << c.name;
        } else {
            EXPECT_EQ(outcome, "ok") << c.name;
        }
        EXPECT_EQ(h.kept().cameraFailure.has_value(), c.cameraDropped) << c.name;
        if (c.mode != Mode::camera) {
            // The listening copy is handed over last, also when the screen's stop failed, so the
            // segment's sound can still be found.
            EXPECT_EQ(h.camera->calls.back(), "keepCaptureCopy(screen-0.mov)") << c.name;
            EXPECT_TRUE(h.screen->audioCopies().at(h.take / "screen-0.mov").captureMicrophone) << c.name;
        }
    }
}

TEST(Segments, DiscardingTheTakeFollowsItsFlags) {
    struct Case {
        const char* name;
        bool keepingCameraWarm;
        bool removeFiles;
        Lines camera;
    };
    // A cancel closes the camera, a restart only ends its recording so that it stays warm, and
    // preserving the files first ends the recording and then closes the camera. The flag given to
    // the screen is the one for removing files.
    const Case cases[] = {
        {"cancel", false, true, {"screen cancel(true)", "stop", "shutdown"}},
        {"restart", true, true, {"screen cancel(true)", "endRecording"}},
        {"preserve", false, false, {"screen cancel(false)", "endRecording", "stop", "shutdown"}},
    };
    for (const bool withFolder : {true, false}) {
        for (const auto& c : cases) {
            const std::string name = std::string(c.name) + (withFolder ? "" : " without a folder");
            SegmentsHarness h(Mode::screenCamera);
            h.screen->opening = [](RecordedMicrophone& microphone, int) {
                openWith(microphone, Verdict::sound);
            };
            EXPECT_EQ(h.started(), "ok") << name;
            EXPECT_EQ(h.stopped(), "ok") << name;
            // The discard comes with segment 0 finished and segment 1 still running, so both kinds
            // of files have to be dealt with.
            h.model->take().state().segmentIndex = 1;
            EXPECT_EQ(h.started(), "ok") << name;
            // Written by hand, because the doubled watch makes no file and the removal could
            // otherwise not be seen.
            write(h.take / "screen-1.capture-microphone.m4a", "listening");
            // Only the take's knowledge of the folder goes. The folder and its files are still on
            // disk, so the checks below can look into it.
            if (!withFolder) h.model->take().state().takeDirectory.reset();
            h.camera->calls.clear();
            EXPECT_TRUE(h.runs(h.model->take().discardTake(c.keepingCameraWarm, c.removeFiles))) << name;
            EXPECT_EQ(h.camera->calls, c.camera) << name;
            // The folder is deleted only when files are to be removed and the take still knows its
            // folder; with either missing, it stays.
            EXPECT_EQ(std::filesystem::exists(h.take), !(c.removeFiles && withFolder)) << name;
            if (!c.removeFiles) {
                // Segment 1 has its movie but no copies from its copier, since the scripted cancel
                // writes none.
                EXPECT_EQ(h.files(),
                          (Lines{"camera-0.mov", "camera-1.mov", "screen-0.microphone.m4a", "screen-0.mov",
                                 "screen-0.system.m4a", "screen-1.capture-microphone.m4a", "screen-1.mov"}))
                    << name;
            }
            if (c.removeFiles && !withFolder) {
                // Without a folder only the copies of the listed segments and the listening copy go.
                EXPECT_FALSE(std::filesystem::exists(h.take / "screen-0.microphone.m4a")) << name;
                EXPECT_FALSE(std::filesystem::exists(h.take / "screen-1.capture-microphone.m4a")) << name;
            }
            // These hold for each combination of flags: whatever happens to the files, the watch
            // lets go and the take's state is empty, so the next take cannot pick up old segments.
            EXPECT_EQ(h.watch->fakeMonitor().holding(), std::nullopt) << name;
            EXPECT_FALSE(h.kept().takeDirectory) << name;
            EXPECT_FALSE(h.kept().segmentStartedAt) << name;
            EXPECT_TRUE(h.kept().screenSegments.empty() && h.kept().cameraSegments.empty() &&
                        h.kept().cameraLeads.empty() && h.kept().cameraCaptureStarts.empty())
                << name;
            EXPECT_TRUE(h.cursor->collectors().empty()) << name;
        }
    }
}

}  // namespace
}  // namespace kiv::recorder
