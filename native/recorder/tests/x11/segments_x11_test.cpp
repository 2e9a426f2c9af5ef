// A take's segments with the machine's engines on the virtual display: the X11 screen recorder with
// its sound copier, the camera engine on a synthetic pattern camera, the pointer recorder and the
// silent-microphone watch with its listening session, on synthetic microphones. The files left in
// the take folder are read back with ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/log_capture.hpp"
#include "../support/movie_probe.hpp"
#include "../support/panel_rig.hpp"
#include "kiv/capture/camera_list.hpp"
#include "kiv/capture/linux_camera_session.hpp"
#include "kiv/capture/pointer.hpp"
#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/media/aac_file_writer.hpp"
#include "kiv/recorder/audio/recording_file_anchor.hpp"
#include "kiv/recorder/capture/camera_recorder.hpp"
#include "kiv/recorder/capture/screen_recorder.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/recorder/session/recorder_event.hpp"
#include "kiv/recorder/session/take.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/qt_scheduler.hpp"
#include "kiv/ui/sleep_notifier.hpp"
#include "kiv/ui/test_support.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using rig::probeStreams;

// Waits for a task and stores its result where a plain function can poll for it: `outcome` stays
// empty until the task has finished. The task is taken by value, so it lives in this coroutine's
// frame while it is awaited.
template <class T>
ui::Task<> keep(ui::Task<T> task, std::optional<T>& outcome) {
    outcome.emplace(co_await std::move(task));
}

// Folds three outcomes into one string, so a failed comparison with "ok" prints the reason: an
// empty optional means the wait ran out before the task finished, otherwise the status gives "ok"
// or its error message.
std::string describe(const std::optional<foundation::Status>& status) {
    if (!status) return "hung";
    return *status ? "ok" : status->error().message;
}

// The model as the program builds it, without a host on the other end.
class SegmentsX11 : public ::testing::Test {
  protected:
    // The derived suites inherit this, so the variables that one suite sets do not leak into the
    // next suite run by the same process.
    static void TearDownTestSuite() {
        unsetenv("KIV_TEST_MICROPHONE");
        unsetenv("KIV_TEST_SYSTEM_SOUND");
        unsetenv("KIV_TEST_NO_HARDWARE_ENCODER");
    }

    void SetUp() override {
        MainRecorderModel::Engines engines = rig::displayEngines(desktop_.desktop(), cameras_);
        // The swap must come before `engines` is moved into the model below. This recorder is
        // built from the capture streams and the scheduler alone.
        if (!screenCopies_)
            engines.screenRecorder =
                std::make_unique<ScreenRecorder>(capture::makeX11CaptureStreams(), desktop_.scheduler);
        MainRecorderModel::Services services =
            rig::quietServices(desktop_.scheduler, foundation::SettingsStore(dir_.file("defaults.json")));
        services.send = [this](const RecorderEvent& event) { events_.push_back(event); };
        services.defaultMicrophone = rig::syntheticMicrophone;
        services.screens = &desktop_.screens;
        services.cameras = cameras_;
        model_ = std::make_unique<MainRecorderModel>(dir_.file("takes"), RecorderLaunchOptions{},
                                                     std::move(engines), std::move(services));

        // A fatal assertion inside a helper only returns from that helper; the macro ends SetUp
        // here as well.
        ASSERT_NO_FATAL_FAILURE(rig::chooseFirstDisplayAndCamera(*model_, desktop_.screens, *cameras_));
        // The take is put into its recording state by hand, so the tests can call the segment
        // methods directly. The folder has to exist because `files()` iterates over it.
        take_ = dir_.file("take");
        std::filesystem::create_directories(take_);
        model_->take().state().takeDirectory = take_;
        model_->setPhase(RecorderModel::Phase::recording);
    }

    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, when the model may not
        // have been made yet.
        if (model_) {
            bool discarded = false;
            // The lambda captures nothing and gets its references as parameters: parameters are
            // kept in the coroutine frame, while captures would die with the temporary lambda at
            // the end of this statement, before a suspended coroutine resumes.
            [](MainRecorderModel& model, bool& done) -> ui::Task<> {
                co_await model.take().discardTake(false, false);
                done = true;
            }(*model_, discarded);
            ui::processEventsUntil([&] { return discarded; }, 20s);
            model_->silentMicrophone().monitor().stopNow();
        }
    }

    // Turns the asynchronous start into a blocking call by running the event loop until a result
    // arrives, or for at most 40 seconds, after which the answer is "hung".
    std::string startSegment() {
        std::optional<foundation::Status> started;
        keep(model_->take().startSegment(), started);
        ui::processEventsUntil([&] { return started.has_value(); }, 40s);
        return describe(started);
    }
    std::string stopSegment() {
        std::optional<foundation::Status> stopped;
        keep(model_->take().stopSegment(), stopped);
        ui::processEventsUntil([&] { return stopped.has_value(); }, 40s);
        return describe(stopped);
    }
    Lines files() const {
        Lines names;
        for (const auto& entry : std::filesystem::directory_iterator(take_))
            names.push_back(entry.path().filename());
        // Directory iteration has no fixed order, so the names are sorted and the expected lists
        // are written in the same order: "screen-0.microphone.m4a" comes before "screen-0.mov"
        // because "i" sorts before "o".
        std::sort(names.begin(), names.end());
        return names;
    }

    // The "failed" events the host heard.
    Lines failures() const {
        Lines messages;
        for (const auto& event : events_)
            if (const auto* failed = std::get_if<RecorderEvent::Failed>(&event.value))
                messages.push_back(failed->message);
        return messages;
    }

    bool screenCopies_ = true;  // the screen recorder writes its sound copies
    // Filled by the model's `send` callback in order of arrival.
    std::vector<RecorderEvent> events_;
    ui::TestApplication app_{ui::TestApplication::Kind::mainLoop, "recorder_x11_tests"};
    testsupport::TempDir dir_;
    LogCapture log_;
    rig::DisplayDesktop desktop_;
    std::shared_ptr<capture::CameraList> cameras_{capture::ScriptedCameraList::synthetic("pattern")};
    std::filesystem::path take_;
    // Declared last, so it is destroyed first, while the application, folder, desktop and event
    // list it was built with still exist.
    std::unique_ptr<MainRecorderModel> model_;
};

// The variables are set once, before the suite's first fixture object and so before its engines
// are built. The final 1 replaces a value already in the environment.
class ToneSegmentsX11 : public SegmentsX11 {
  protected:
    static void SetUpTestSuite() {
        setenv("KIV_TEST_MICROPHONE", "tone", 1);
        setenv("KIV_TEST_SYSTEM_SOUND", "silent", 1);
        setenv("KIV_TEST_NO_HARDWARE_ENCODER", "1", 1);
    }
};

class NoisySegmentsX11 : public SegmentsX11 {
  protected:
    static void SetUpTestSuite() {
        setenv("KIV_TEST_MICROPHONE", "noisy", 1);
        setenv("KIV_TEST_SYSTEM_SOUND", "silent", 1);
        setenv("KIV_TEST_NO_HARDWARE_ENCODER", "1", 1);
    }
};

TEST_F(ToneSegmentsX11, ASegmentLeavesItsMoviesAndSoundCopies) {
    ASSERT_EQ(startSegment(), "ok");
    ui::processEventsFor(1500ms);
    ASSERT_EQ(stopSegment(), "ok");

    // The whole folder is compared, so a leftover file fails the test just as a missing one does.
    EXPECT_EQ(files(), (Lines{"camera-0.mov", "screen-0.capture-microphone.m4a", "screen-0.microphone.m4a",
                              "screen-0.mov", "screen-0.system.m4a"}));
    const Lines screen = probeStreams(take_ / "screen-0.mov");
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(screen[0], "h264,video");
    ASSERT_FALSE(probeStreams(take_ / "camera-0.mov").empty());
    EXPECT_EQ(probeStreams(take_ / "camera-0.mov")[0], "h264,video");
    for (const char* copy :
         {"screen-0.microphone.m4a", "screen-0.system.m4a", "screen-0.capture-microphone.m4a"}) {
        // Equality with a one-element list also rules out a second stream in the copy.
        EXPECT_EQ(probeStreams(take_ / copy), Lines{"aac,audio"}) << copy;
    }
    const auto& kept = model_->take().state();
    EXPECT_EQ(kept.cameraLeads.size(), 1u);
    EXPECT_TRUE(kept.cameraCaptureStarts.at(0).has_value());
    EXPECT_TRUE(model_->screenRecorder().audioCopies().at(take_ / "screen-0.mov").captureMicrophone);

    const Lines lines = log_.lines();
    // The prefix matches whatever the microphone was judged to be, so a count of 1 shows there was
    // no retry; the exact line checked next shows that this single attempt was judged as sound.
    const auto started = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("Segment 0 microphone started as ");
    });
    EXPECT_EQ(started, 1) << ::testing::PrintToString(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Segment 0 microphone started as sound (attempt 1)"),
              lines.end())
        << ::testing::PrintToString(lines);
}

// The listening session's copy is the only sound file written beside the segment.
class ListeningCopyOnlyX11 : public ToneSegmentsX11 {
  protected:
    // The constructor runs before SetUp, which reads the flag when it chooses the screen recorder.
    ListeningCopyOnlyX11() { screenCopies_ = false; }
};

TEST_F(ListeningCopyOnlyX11, AListeningCopyThatCannotBeWrittenFailsTheTakeWhileItRecords) {
    ASSERT_EQ(startSegment(), "ok");
    ui::processEventsFor(1500ms);
    // The copy is already on disk here, so the fault below strikes during the recording and not
    // when the file is created.
    ASSERT_TRUE(std::filesystem::exists(take_ / "screen-0.capture-microphone.m4a"));
    {
        // The fault lasts only for this block; it is lifted once the failure has been reported,
        // before the wait for the idle phase.
        const media::ScopedAacFileWriterFaults refuse({.refuseAppend = true});
        EXPECT_TRUE(ui::processEventsUntil([&] { return !failures().empty(); }, 20s));
    }
    // The result of the wait can be ignored because the phase is checked again below.
    ui::processEventsUntil([&] { return model_->phase() == RecorderModel::Phase::idle; }, 40s);
    // Comparing the whole list shows that the failure was reported exactly once, with the writer's
    // error followed by the folder that was kept.
    EXPECT_EQ(failures(),
              Lines{"The AAC file writer refused the sound.\n\nYour recorded files were kept at " +
                    take_.string() + "."});
    EXPECT_EQ(model_->phase(), RecorderModel::Phase::idle);
    // The segment's movies stay.
    EXPECT_FALSE(probeStreams(take_ / "screen-0.mov").empty());
    EXPECT_FALSE(probeStreams(take_ / "camera-0.mov").empty());
}

TEST_F(NoisySegmentsX11, AStaticMicrophoneIsTriedThreeTimesAndLeavesOneSetOfFiles) {
    ASSERT_EQ(startSegment(), "ok");
    ui::processEventsFor(500ms);
    ASSERT_EQ(stopSegment(), "ok");

    const Lines lines = log_.lines();
    // Each number is built into a full log line, so "2" looks for "Segment 0 microphone started as
    // static (attempt 2)".
    for (const char* attempt : {"1", "2", "3"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            std::string("Segment 0 microphone started as static (attempt ") + attempt + ")"),
                  lines.end())
            << attempt << ": " << ::testing::PrintToString(lines);
    }
    // These are the same five names a single attempt leaves: the retries keep segment number 0 and
    // add no files of their own.
    EXPECT_EQ(files(), (Lines{"camera-0.mov", "screen-0.capture-microphone.m4a", "screen-0.microphone.m4a",
                              "screen-0.mov", "screen-0.system.m4a"}));
    // The take's own records must agree with the folder: three attempts still count as one screen
    // and one camera segment.
    EXPECT_EQ(model_->take().state().screenSegments.size(), 1u);
    EXPECT_EQ(model_->take().state().cameraSegments.size(), 1u);
    EXPECT_EQ(probeStreams(take_ / "screen-0.mov").at(0), "h264,video");
}

}  // namespace
}  // namespace kiv::recorder
