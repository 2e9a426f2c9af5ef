// The count-in on the virtual display with the machine's engines: the real count-in overlay, the
// silent-microphone watch on a synthetic microphone, the camera engine with its picture probe on
// a synthetic pattern camera, and the X11 screen recorder for the take that follows. A picture of
// the screen while the 2 shows is saved in the build folder ("screenshots").
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/movie_probe.hpp"
#include "../support/panel_rig.hpp"
#include "kiv/capture/camera_list.hpp"
#include "kiv/capture/linux_camera_session.hpp"
#include "kiv/capture/pointer.hpp"
#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/recorder/audio/recording_file_anchor.hpp"
#include "kiv/recorder/capture/camera_recorder.hpp"
#include "kiv/recorder/session/listed_microphone.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/recorder/session/take.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/qt_scheduler.hpp"
#include "kiv/ui/sleep_notifier.hpp"
#include "kiv/ui/test_support.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using Phase = RecorderModel::Phase;
using Mode = RecorderModel::Mode;

// "codec_type,codec_name" of the first stream; empty when ffprobe cannot read the file.
std::string firstStream(const std::filesystem::path& file) {
    const auto streams = rig::probeStreams(file);
    return streams.empty() ? std::string() : streams.front();
}

// Each test calls make() with its microphone and mode, since these must be known before the model
// is built. The test then starts the count-in and watches it by polling the overlay from the event
// loop, and TearDown() unwinds whatever phase was reached.
class CountInX11 : public ::testing::Test {
  protected:
    // The variables belong to the whole process, so they are removed after the last test of the
    // suite and do not reach suites that run later.
    static void TearDownTestSuite() {
        unsetenv("KIV_TEST_MICROPHONE");
        unsetenv("KIV_TEST_SYSTEM_SOUND");
        unsetenv("KIV_TEST_CAMERA");
        unsetenv("KIV_TEST_NO_HARDWARE_ENCODER");
    }

    // The environment is set before the engines and the model are built, so what they read from it
    // is already in place. The final 1 lets a test replace the value left by the one before.
    void make(const char* microphone, Mode mode) {
        setenv("KIV_TEST_MICROPHONE", microphone, 1);
        setenv("KIV_TEST_SYSTEM_SOUND", "silent", 1);
        setenv("KIV_TEST_CAMERA", "pattern", 1);
        setenv("KIV_TEST_NO_HARDWARE_ENCODER", "1", 1);

        MainRecorderModel::Engines engines = rig::displayEngines(desktop_.desktop(), cameras_);
        MainRecorderModel::Services services =
            rig::quietServices(desktop_.scheduler, foundation::SettingsStore(dir_.file("defaults.json")));
        services.defaultMicrophone = defaultMicrophoneDevice;
        services.screens = &desktop_.screens;
        services.cameras = cameras_;
        services.terminate = [] {};
        model_ = std::make_unique<MainRecorderModel>(dir_.file("takes"), RecorderLaunchOptions{},
                                                     std::move(engines), std::move(services));

        // The model's first device refresh lists the display, the camera and the microphones.
        ASSERT_TRUE(ui::processEventsUntil(
            [&] {
                return model_->selectedSource() && model_->selectedCamera() && !model_->microphones().empty();
            },
            10s));
        // The choices are made only after the first refresh has selected a source and a camera.
        // The count of three is what the expected numbers 3, 2, 1 rest on.
        model_->setCameraQuality(CameraQuality::hd720);
        model_->setScreenQuality(ScreenQuality::fullHD);
        model_->setCountdown(RecorderCountdown::three);
        model_->setMode(mode);
        ASSERT_NE(model_->selectedMicrophone(), nullptr);
    }

    // The order matters: a running count-in is ended first, then the take is discarded and its
    // start allowed to finish, and only then are the overlay and the microphone monitor stopped.
    // All this needs the event loop and a living model, so it cannot be left to the destructors.
    void TearDown() override {
        if (!model_) return;
        if (model_->phase() == Phase::countdown) model_->setPhase(Phase::idle);
        bool discarded = false;
        // The model and the flag are parameters, not captures: the lambda object is gone after
        // this statement, while the coroutine may still be suspended and needs what it refers to.
        [](MainRecorderModel& model, bool& done) -> ui::Task<> {
            co_await model.take().discardTake(false, false);
            done = true;
        }(*model_, discarded);
        ui::processEventsUntil([&] { return discarded && !model_->takeStarting(); }, 20s);
        rig::countdownOverlay(*model_).close();
        model_->silentMicrophone().monitor().stopNow();
    }

    // Processes events until `done()`, noting each number the overlay shows on the way.
    bool watchUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        return ui::processEventsUntil(
            [&] {
                const auto* number = rig::countdownOverlay(*model_).host();
                // A number is noted only when it differs from the last one, so polls that see 3,
                // 3, 2, 2, 1 leave 3, 2, 1. The list is kept between calls, which lets a test wait
                // in several steps and still compare the whole count.
                if (number && number->window()->isVisible() &&
                    (shown_.empty() || shown_.back() != number->value())) {
                    shown_.push_back(number->value());
                }
                // Asked after the number is noted, so the number that ends the wait is in the list
                // too.
                return done();
            },
            timeout);
    }

    bool overlayShows(int value) const {
        const auto* number = rig::countdownOverlay(*model_).host();
        return number && number->value() == value && number->window()->isVisible();
    }

    testsupport::TempDir dir_;
    rig::DisplayDesktop desktop_;
    // The engines and the services share this one list, so the camera the model selects is one the
    // engine knows.
    std::shared_ptr<capture::CameraList> cameras_{capture::ScriptedCameraList::synthetic("pattern")};
    std::unique_ptr<MainRecorderModel> model_;
    std::vector<int> shown_;
};

TEST_F(CountInX11, AToneMicrophoneCountsThreeTwoOneAndTheTakeBegins) {
    make("tone", Mode::screenCamera);
    model_->start();
    // No events are processed since start(), so it must enter the count-in before it first
    // suspends.
    ASSERT_EQ(model_->phase(), Phase::countdown);
    ASSERT_TRUE(watchUntil([&] { return overlayShows(2); }, 5s));
    ui::processEventsFor(300ms);
    const auto folder = testsupport::binaryDir() / "screenshots";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(ui::saveScreenPicture(folder / "count-in-2.png"));
    // The panel shows its disc in the middle of the screen: its centre is not the desktop's colour.
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    QWidget* panel = rig::countdownOverlay(*model_).panel();
    ASSERT_NE(panel, nullptr);
    const QPoint centre = panel->geometry().center();
    EXPECT_NE(screen.pixelColor(centre), screen.pixelColor(2, 2));

    // If the take does not begin, the message gives the review that held the count, or -1 when
    // there was none.
    ASSERT_TRUE(watchUntil([&] { return model_->phase() == Phase::recording; }, 20s))
        << "review " << (model_->startupReview() ? static_cast<int>(*model_->startupReview()) : -1);
    // Covers both waits: the first ended while 2 was showing, the second went on from there.
    EXPECT_EQ(shown_, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(rig::countdownOverlay(*model_).panel(), nullptr);
    EXPECT_EQ(model_->startupReview(), std::nullopt);
    EXPECT_EQ(model_->cameraStartupWarning(), std::nullopt);
    ASSERT_TRUE(model_->take().state().takeDirectory);
    // Copied, because the files are read after the segment has stopped and the take's state may
    // have moved on.
    const auto take = *model_->take().state().takeDirectory;

    // Records for a second so that both movies have pictures to probe.
    ui::processEventsFor(1000ms);
    std::optional<foundation::Status> stopped;
    // The status is placed in the optional only when stopping has finished. An empty optional
    // therefore means still running, and a failed stop is told apart from one that never ended.
    [](MainRecorderModel& model, std::optional<foundation::Status>& outcome) -> ui::Task<> {
        outcome.emplace(co_await model.take().stopSegment());
    }(*model_, stopped);
    ASSERT_TRUE(ui::processEventsUntil([&] { return stopped.has_value(); }, 30s));
    ASSERT_TRUE(*stopped) << stopped->error().message;
    EXPECT_EQ(firstStream(take / "screen-0.mov"), "h264,video");
    EXPECT_EQ(firstStream(take / "camera-0.mov"), "h264,video");
}

TEST_F(CountInX11, ASilentMicrophoneHoldsTheCountOnTheMicrophoneReview) {
    make("silent", Mode::screen);
    model_->start();
    ASSERT_TRUE(ui::processEventsUntil(
        [&] { return model_->startupReview() == CaptureStartupReview::microphone; }, 10s));
    EXPECT_EQ(model_->microphoneSignal(), MicrophoneSignal::problem(MicProblem::silent));
    EXPECT_EQ(rig::countdownOverlay(*model_).panel(), nullptr);
    // Time for a count that kept running behind the review to give itself away: the phase, the
    // review and the missing panel are checked again afterwards.
    ui::processEventsFor(1500ms);
    EXPECT_EQ(model_->phase(), Phase::countdown);
    EXPECT_EQ(model_->startupReview(), CaptureStartupReview::microphone);
    EXPECT_EQ(rig::countdownOverlay(*model_).panel(), nullptr);
    // The take's folder must not exist yet, as the count never reached the recording.
    EXPECT_FALSE(model_->take().state().takeDirectory);
    EXPECT_FALSE(model_->takeStarting() && model_->captureStarting());
}

}  // namespace
}  // namespace kiv::recorder
