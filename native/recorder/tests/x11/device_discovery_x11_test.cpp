// The model's device discovery on the display: the displays and a window of another process read
// from X11, the synthetic cameras and microphones the test switches list, a camera's modes fitted
// to what it offers, and its preview run on the camera engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/panel_rig.hpp"
#include "kiv/capture/camera_list.hpp"
#include "kiv/capture/capture_stream.hpp"
#include "kiv/capture/linux_camera_session.hpp"
#include "kiv/capture/pointer.hpp"
#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/recorder/audio/recorded_microphone.hpp"
#include "kiv/recorder/audio/recording_file_anchor.hpp"
#include "kiv/recorder/capture/camera_recorder.hpp"
#include "kiv/recorder/capture/recorder_camera.hpp"
#include "kiv/recorder/session/device_discovery.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/qt_scheduler.hpp"
#include "kiv/ui/sleep_notifier.hpp"
#include "kiv/ui/test_support.hpp"
#include "pattern_window.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using testing_support::PatternWindow;

// Runs a recorder model against the X display and the synthetic devices, and checks what it lists
// and how it fits a camera mode. SetUp builds the model from the fixture's desktop, camera list
// and temporary folder, keeping a plain pointer to the camera recorder that the model then owns.
// The tests hand the model's asynchronous tasks to run(), which turns them to their end, and then
// read the outcome from the model or from the camera recorder's session. TearDown prepares the
// preview once more, in screen mode, before the members go.
constexpr const char* kWindowTitle = "Discovery Window";

class DeviceDiscoveryX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        MainRecorderModel::Engines engines = rig::displayEngines(desktop_.desktop(), cameras_);
        // Taken before the engines are moved into the model, which owns the recorder from then on.
        // The cast is unchecked, so displayEngines has to supply a SessionCameraRecorder.
        camera_ = static_cast<SessionCameraRecorder*>(engines.cameraRecorder.get());
        engines.silentMicrophone = std::make_unique<doubles::FakeSilentMicWatch>();

        // The process's own microphone list and default microphone, as the program has them.
        MainRecorderModel::Services services =
            rig::quietServices(desktop_.scheduler, foundation::SettingsStore(dir_.file("defaults.json")));
        services.defaultMicrophone = {};
        services.screens = &desktop_.screens;
        // The same list that displayEngines was given, so the model and the camera engine work
        // from one set of cameras.
        services.cameras = cameras_;
        model_ = std::make_unique<MainRecorderModel>(dir_.file("takes"), RecorderLaunchOptions{},
                                                     std::move(engines), std::move(services));
    }

    void TearDown() override {
        // GoogleTest calls TearDown even after a SetUp that failed, when there may be no model.
        if (!model_) return;
        model_->setMode(RecorderModel::Mode::screen);
        run(model_->prepareCameraPreview());
    }

    // A fatal failure in here returns from run() only; the calling test goes on with its next
    // line.
    void run(ui::Task<> task) { ASSERT_TRUE(rig::runToEnd(std::move(task), 20s)); }

    // Gives a copy of the first window source with the test's title, so the result does not depend
    // on the model's list staying as it is; nullopt while the window is not listed.
    std::optional<CaptureSource> listedWindow() const {
        for (const auto& source : model_->sources()) {
            const auto* window = source.asWindow();
            if (window && window->window.title == kWindowTitle) return source;
        }
        return std::nullopt;
    }

    // The switches are read when the lists are made: set before the fixture's members.
    testsupport::ScopedEnvironment cameraSwitch_{"KIV_TEST_CAMERA", "pattern,black"};
    testsupport::ScopedEnvironment microphoneSwitch_{"KIV_TEST_MICROPHONE", "tone,silent"};
    ui::TestApplication app_{ui::TestApplication::Kind::mainLoop, "recorder_x11_tests"};
    testsupport::TempDir dir_;
    rig::DisplayDesktop desktop_;
    std::shared_ptr<capture::CameraList> cameras_{capture::CameraList::system()};
    SessionCameraRecorder* camera_ = nullptr;
    // Declared last and so destroyed first, while the screens in desktop_ that its services point
    // to still exist.
    std::unique_ptr<MainRecorderModel> model_;
};

TEST_F(DeviceDiscoveryX11, ListsTheDisplayAndAWindowAndTheSyntheticDevices) {
    PatternWindow window(200, 150, 400, 300, "halves", kWindowTitle);
    ASSERT_TRUE(window.running());
    // The start-up refresh runs on its own; the window may need a few readings to show.
    ASSERT_TRUE(ui::processEventsUntil(
        [&] {
            // Looks before refreshing, so a window that is already listed costs no further
            // refresh; otherwise each turn runs one refresh to its end.
            if (listedWindow()) return true;
            run(model_->refresh());
            return false;
        },
        10s));

    const auto& sources = model_->sources();
    ASSERT_FALSE(sources.empty());
    ASSERT_TRUE(sources.front().asDisplay());
    const auto displays =
        std::count_if(sources.begin(), sources.end(), [](const auto& s) { return s.asDisplay(); });
    // With two displays and one window, entries 0 and 1 must both be displays; a window between
    // them would fail here.
    for (long i = 0; i < displays; ++i) EXPECT_TRUE(sources[i].asDisplay()) << "displays come first";
    EXPECT_EQ(listedWindow()->asWindow()->window.frame.size, (foundation::Size{400, 300}));
    EXPECT_EQ(model_->selectedSource(), sources.front());
    EXPECT_FALSE(model_->screenAccessMissing());
    EXPECT_EQ(model_->error(), std::nullopt);

    // The numbers in the IDs follow the order of the names in the switch: "pattern,black" gives 1
    // for pattern and 2 for black.
    std::vector<std::string> cameraIDs;
    for (const auto& camera : model_->cameras()) cameraIDs.push_back(camera->uniqueID());
    EXPECT_EQ(cameraIDs, (std::vector<std::string>{"kiv-test-camera-1-pattern", "kiv-test-camera-2-black"}));
    ASSERT_TRUE(model_->selectedCamera());
    EXPECT_EQ(model_->selectedCamera()->uniqueID(), "kiv-test-camera-1-pattern");
    std::vector<std::string> microphoneIDs;
    for (const auto& microphone : model_->microphones()) microphoneIDs.push_back(microphone->uniqueID());
    EXPECT_EQ(microphoneIDs, (std::vector<std::string>{"synthetic-microphone-1", "synthetic-microphone-2"}));
}

TEST_F(DeviceDiscoveryX11, FitsTheChosenCameraModeAndRunsItsPreview) {
    run(model_->refresh());
    const auto& cameras = model_->cameras();
    ASSERT_EQ(cameras.size(), 2u);
    model_->setSelectedCamera(cameras[1]);
    // The synthetic cameras give 4K at 30 frames a second at most.
    model_->setCameraQuality(CameraQuality::uhd4K);
    // 60 is more than 4K offers, so reconciling has to keep the quality and lower the rate to 30,
    // without reporting an issue.
    model_->setCameraFrameRate(60);
    model_->reconcileCameraMode();
    EXPECT_EQ(model_->cameraQuality(), CameraQuality::uhd4K);
    EXPECT_EQ(model_->cameraFrameRate(), 30);
    EXPECT_EQ(model_->devices().selectedCameraModes().at(CameraQuality::hd720),
              (std::vector<int>{24, 25, 30, 50, 60}));
    EXPECT_EQ(model_->cameraModeIssue(), std::nullopt);

    model_->setCameraQuality(CameraQuality::hd720);
    model_->setCameraPreviewVisible(true);
    run(model_->prepareCameraPreview());
    EXPECT_EQ(model_->error(), std::nullopt);
    // The start is polled for up to 10 s, whereas after hiding the preview the session must
    // already have stopped when the preparation ends.
    EXPECT_TRUE(ui::processEventsUntil([&] { return camera_->session().isRunning(); }, 10s));

    model_->setCameraPreviewVisible(false);
    run(model_->prepareCameraPreview());
    EXPECT_FALSE(camera_->session().isRunning());
}

}  // namespace
}  // namespace kiv::recorder
