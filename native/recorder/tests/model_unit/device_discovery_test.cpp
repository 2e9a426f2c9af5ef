// The model's device side in process: the sources read from a scripted screen, the cameras of a
// scripted camera list, the microphones of a given list, with the camera engine's double.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/model_rig.hpp"
#include "../support/pipe.hpp"
#include "kiv/capture/fake_pointer.hpp"
#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/recorder/capture/recorder_camera.hpp"
#include "kiv/recorder/session/count_in.hpp"
#include "kiv/recorder/session/device_discovery.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/sleep_notifier.hpp"
#include "kiv/ui/virtual_scheduler.hpp"
#include "kiv/ui/workspace.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using Phase = RecorderModel::Phase;
using Mode = RecorderModel::Mode;

// Serves both as the process ID the scripted screen reports for itself and as the owner of a test
// window, so the model has a window of its own to leave out.
constexpr int32_t kOwnProcess = 4242;
// Compared in full with the model's error and with the line written to the error descriptor, so a
// change of wording must be made here too.
constexpr const char* kScreenAccessText =
    "KIV Recorder needs permission to record the screen. Turn it on under Screen & System Audio Recording in "
    "System Settings, then open the recorder again.";

// An area is taken up only on a listed display, fitted to it.
class DiscoveryModel : public MainRecorderModel {
  public:
    using MainRecorderModel::MainRecorderModel;

    // Looks the area's display up by ID in the sources of the last reading, so an area can only
    // come back after its display was listed. The area is cut to the display's present size: 400
    // by 300 at 100,100 becomes 0,0,300,200 on a display of 300 by 200. With no such display the
    // result is empty, and the refresh falls back to another source.
    std::optional<CaptureSource> areaSource(const RecordingArea& area) const override {
        for (const auto& source : sources()) {
            const auto* display = source.asDisplay();
            if (display && display->display.displayID == area.displayID) {
                return CaptureSource::area(display->display, area.fitted(display->display.frame.size));
            }
        }
        return std::nullopt;
    }
    // Nothing to do here: the tests judge an area by the selected source alone.
    void syncArea() override {}
};

// Each rate becomes a range whose two ends are equal, so the format offers exactly the rates
// given. With {24, 30} a rate of 25 is not on offer, which the nearest-rate cases depend on.
capture::CameraFormat cameraFormat(int width, int height, std::vector<double> rates) {
    capture::CameraFormat made{foundation::fourCharCode("420v"), width, height, {}};
    for (const double rate : rates) made.frameRateRanges.push_back({rate, rate});
    return made;
}

// Without formats given, the camera offers 1080p at 24 and 30 only, so asking it for 60 is a
// simple way to get an unsupported mode. The name comes from the ID: "a" is shown as "Camera a",
// the name expected in the disconnect message.
capture::CameraDescription camera(const std::string& id, std::vector<capture::CameraFormat> formats = {
                                                             cameraFormat(1920, 1080, {24, 30})}) {
    capture::CameraDescription described;
    described.uniqueID = id;
    described.localizedName = "Camera " + id;
    described.formats = std::move(formats);
    return described;
}

// An owner of 0 leaves the owning application unset, which stands for a window whose application
// is unknown. The origin is the same for each window; only size and owner matter to the filter.
capture::ShareableWindow window(uint32_t id, double width, double height, int32_t owner) {
    capture::ShareableWindow shown;
    shown.windowID = id;
    shown.frame = {10, 10, width, height};
    shown.title = "Window " + std::to_string(id);
    if (owner != 0) shown.owningApplication = capture::ShareableApplication{owner, "App"};
    shown.isOnScreen = true;
    return shown;
}

// Holds what the model is built on. The services point at the screens, the device events and the
// harness itself, so a harness must be declared before its model and outlive it.
struct DiscoveryHarness : rig::VirtualDesktop {
    testing::Pipe errors;
    std::shared_ptr<capture::ScriptedCameraList> cameras = std::make_shared<capture::ScriptedCameraList>();
    // Not owned: it points into the engine handed to the model, is null until make() runs, and may
    // be used only while that model lives.
    FakeCameraRecorder* camera = nullptr;
    // Read afresh at each listing, so a test can change the vector and then refresh to make a
    // microphone come or go.
    std::vector<capture::Microphone> microphones{{"m1", "Mic 1"}, {"m2", "Mic 2"}};
    // Counts the listings, so a test can prove that a refused request did not even read the list.
    int microphoneListings = 0;
    CaptureDeviceEvents deviceEvents;

    // The order matters: tests take display 1 as sources()[0] and display 2 as sources()[1]. The
    // second display starts at x 1440, where the first one ends. Our own process is among the
    // applications so that display recordings can exclude it.
    DiscoveryHarness() {
        screens.processID = kOwnProcess;
        screens.shown.displays = {{1, {0, 0, 1440, 900}, 1}, {2, {1440, 0, 1920, 1080}, 1}};
        screens.shown.applications = {{kOwnProcess, "KIVRecorder"}, {77, "App"}};
    }

    // Builds a model on doubles. The camera engine is replaced by one the harness keeps a pointer
    // to, so a test can read its calls or make it fail. A second call would point the harness at
    // the newer model's engine.
    std::unique_ptr<DiscoveryModel> make() {
        MainRecorderModel::Engines engines = rig::doubledEngines(desktop());
        auto cameraDouble = std::make_unique<FakeCameraRecorder>();
        // Taken before the move below, after which cameraDouble is null.
        camera = cameraDouble.get();
        engines.cameraRecorder = std::move(cameraDouble);

        MainRecorderModel::Services services = rig::quietServices(scheduler, defaults);
        // The model starts with "m1" as its microphone, which is why tests can rely on that pair
        // or that listing without selecting it first.
        services.defaultMicrophone = [] { return fakeMicrophone("m1"); };
        services.errorFd = errors.write.get();
        services.screens = &screens;
        services.cameras = cameras;
        services.deviceEvents = &deviceEvents;
        // Captures the harness by pointer, so the harness must stay where it is while the model
        // can still ask for the list.
        services.listMicrophones = [this] {
            ++microphoneListings;
            return foundation::Result<capture::MicrophoneList>(capture::MicrophoneList{microphones, "m1"});
        };
        return std::make_unique<DiscoveryModel>("/takes", RecorderLaunchOptions{}, std::move(engines),
                                                std::move(services));
    }
};

// Runs a task of the model to its end; the doubles never make it wait.
void run(ui::Task<> task) {
    // A task that does not finish in two seconds fails the test, but the assertion returns only
    // from this helper; the calling test goes on with its next line.
    ASSERT_TRUE(rig::runToEnd(std::move(task), 2s));
}

// Keeps the order of the sources, so comparing the result checks the sorting as well as the
// filter.
std::vector<std::string> ids(const std::vector<CaptureSource>& sources) {
    std::vector<std::string> all;
    for (const auto& source : sources) all.push_back(source.id());
    return all;
}

// Gives "none" for an empty selection, so a test can compare it like any other ID without checking
// for null first.
std::string selectedID(const RecorderModel& model) {
    return model.selectedSource() ? model.selectedSource()->id() : "none";
}

TEST(DeviceDiscovery, ListsDisplaysFirstThenOtherApplicationsWindowsOfAtLeast80Points) {
    DiscoveryHarness h;
    // Each window tests one edge: 10 is a point too narrow, 12 a point too low, 11 is exactly 80
    // by 80 and stays, 13 belongs to our own process, and 14 has no known owner and still stays.
    h.screens.shown.windows = {window(10, 79, 500, 77), window(11, 80, 80, 77), window(12, 500, 79, 77),
                               window(13, 400, 300, kOwnProcess), window(14, 100, 100, 0)};
    auto model = h.make();
    run(model->refresh());
    EXPECT_EQ(ids(model->sources()),
              (std::vector<std::string>{"display:1", "display:2", "window:11", "window:14"}));
    // Our own windows are left out of display recordings.
    ASSERT_TRUE(model->sources()[0].asDisplay()->excluding);
    EXPECT_EQ(model->sources()[0].asDisplay()->excluding->processID, kOwnProcess);
    // Nothing was selected before the first reading, so the first source is taken.
    EXPECT_EQ(selectedID(*model), "display:1");
    EXPECT_FALSE(model->screenAccessMissing());
}

// Each case reads the screen, selects a source, changes the screen and reads again. A source that
// is still there by ID stays selected; otherwise the first one left is taken, and with an empty
// screen there is none.
TEST(DeviceDiscovery, KeepsTheSelectionByIdAcrossRefreshesAndFallsBackToTheFirstSource) {
    struct Case {
        const char* name;
        // Given the model rather than a source, because the sources exist only after the first
        // refresh, inside the loop.
        std::function<std::optional<CaptureSource>(const RecorderModel&)> select;
        std::function<void(capture::ShareableContent&)> change;
        std::string expected;
    };
    // Index 1 is the second display. The window is at index 2, behind both displays.
    const auto display2 = [](const RecorderModel& m) { return m.sources()[1]; };
    // The area of 400 by 300 at 100,100 fits display 2 as it first stands, so any change to it
    // comes from the second reading.
    const auto areaOn2 = [](const RecorderModel& m) {
        const auto& d = m.sources()[1].asDisplay()->display;
        return std::optional(CaptureSource::area(d, {2, {100, 100, 400, 300}}));
    };
    const Case cases[] = {
        {"display kept", display2,
         [](auto& c) {
             c.displays[1].frame.size = {2560, 1440};
         },
         "display:2"},
        {"window kept", [](const RecorderModel& m) { return m.sources()[2]; }, [](auto&) {}, "window:20"},
        {"window closed", [](const RecorderModel& m) { return m.sources()[2]; },
         [](auto& c) { c.windows.clear(); }, "display:1"},
        // The area is refitted to its display, which shrank under it.
        {"area kept", areaOn2,
         [](auto& c) {
             // Neither the area's size nor its origin fits a display of 300 by 200 any more, so it
             // ends up covering the whole display.
             c.displays[1].frame.size = {300, 200};
         },
         "area:2:0,0,300,200"},
        {"area's display gone", areaOn2, [](auto& c) { c.displays.pop_back(); }, "display:1"},
        {"all gone", display2, [](auto& c) { c = {}; }, "none"},
    };
    // A new harness for each case keeps the changed screen and the saved settings of one case out
    // of the next.
    for (const auto& c : cases) {
        DiscoveryHarness h;
        h.screens.shown.windows = {window(20, 300, 300, 77)};
        auto model = h.make();
        run(model->refresh());
        model->setSelectedSource(c.select(*model));
        c.change(h.screens.shown);
        run(model->refresh());
        EXPECT_EQ(selectedID(*model), c.expected) << c.name;
        // The selection holds the new reading, not the old objects.
        if (model->selectedSource() && model->selectedSource()->asDisplay()) {
            // The "display kept" case is where this counts: display 2 grew to 2560 by 1440, and a
            // selection kept as the old object would still say 1920 by 1080 under the same ID.
            const auto& selected = model->selectedSource()->asDisplay()->display;
            for (const auto& shown : h.screens.shown.displays) {
                if (shown.displayID == selected.displayID) {
                    EXPECT_EQ(selected, shown) << c.name;
                }
            }
        }
    }
}

TEST(DeviceDiscovery, WithNothingSelectedTheSavedAreaComesBackOnlyWhenAreasWereRecorded) {
    for (const bool recordsArea : {true, false}) {
        DiscoveryHarness h;
        // Saved before the model exists, as from an earlier run. The area lies well within display
        // 2, so it should come back with the same numbers.
        RecordingArea{2, {50, 60, 640, 360}}.save(h.defaults);
        ASSERT_TRUE(h.defaults.set("recorder.recordsArea", foundation::SettingValue{recordsArea}).ok());
        auto model = h.make();
        run(model->refresh());
        // With the setting off, the saved area is passed over although its display is listed, and
        // the first display is taken as usual.
        EXPECT_EQ(selectedID(*model), recordsArea ? "area:2:50,60,640,360" : "display:1");
    }
}

TEST(DeviceDiscovery, AFailingScreenReadingKeepsTheSourcesAndAsksForThePermission) {
    DiscoveryHarness h;
    auto model = h.make();
    run(model->refresh());
    // The second source is selected on purpose: had the failure reset the selection, it would have
    // gone back to display:1 and the check below would show it.
    model->setSelectedSource(model->sources()[1]);
    // This text is not what the user sees: the model puts its own sentence about the permission in
    // its place.
    h.screens.failure = foundation::Error{"Cannot open the display."};
    run(model->refresh());
    EXPECT_TRUE(model->screenAccessMissing());
    EXPECT_EQ(model->error(), kScreenAccessText);
    EXPECT_EQ(ids(model->sources()), (std::vector<std::string>{"display:1", "display:2"}));
    EXPECT_EQ(selectedID(*model), "display:2");

    // A later reading clears the flag; the message stays until the user dismisses it.
    h.screens.failure.reset();
    run(model->refresh());
    EXPECT_FALSE(model->screenAccessMissing());
    EXPECT_EQ(model->error(), kScreenAccessText);
    // Exactly one line for the whole test: the failed reading reports the error once, and the good
    // reading after it adds nothing.
    EXPECT_EQ(h.errors.drain(), std::string("Recorder error: ") + kScreenAccessText + "\n");
}

TEST(DeviceDiscovery, ThePreferredCameraIsSelectedOnlyWhenTheCurrentOneIsNotListed) {
    DiscoveryHarness h;
    h.cameras->plug(camera("a"));
    h.cameras->plug(camera("b"));
    // The preferred camera is the second one listed, so selecting it cannot be mistaken for simply
    // taking the first.
    RecorderCameraPreference::save(RecorderCamera{"b", "Camera b"}, h.defaults);
    auto model = h.make();
    model->refreshCameras(false);
    ASSERT_TRUE(model->selectedCamera());
    EXPECT_EQ(model->selectedCamera()->uniqueID(), "b");

    // A choice made by hand wins over the preference for as long as that camera is listed: the
    // refresh leaves "a" alone although "b" is the saved one.
    model->setSelectedCamera(model->cameras()[0]);
    model->refreshCameras(false);
    EXPECT_EQ(model->selectedCamera()->uniqueID(), "a");

    // Only now, with the current camera off the list, does the saved preference decide again.
    h.cameras->unplug("a");
    model->refreshCameras(false);
    EXPECT_EQ(model->selectedCamera()->uniqueID(), "b");
    h.cameras->unplug("b");
    model->refreshCameras(false);
    EXPECT_EQ(model->selectedCamera(), nullptr);
}

// Follows one selected camera through a count-in: another camera leaves, the selected one leaves,
// it returns, and finally the capture starts. The checks compare device objects, not IDs, because
// a camera plugged in again has the same ID but is a new device.
TEST(DeviceDiscovery, DuringACameraCountInOnlyTheSelectedCameraComingBackIsTakenUp) {
    DiscoveryHarness h;
    h.cameras->plug(camera("a"));
    h.cameras->plug(camera("b"));
    auto model = h.make();
    model->refreshCameras(false);
    const auto first = model->selectedCamera();
    ASSERT_EQ(first->uniqueID(), "a");
    model->setPhase(Phase::countdown);

    // A camera that is not selected may go without any effect on the count-in.
    h.cameras->unplug("b");
    model->refreshCameras(false);
    EXPECT_EQ(model->selectedCamera(), first);
    EXPECT_FALSE(model->countIn().startupCameraNeedsCheck());

    // Gone: the selection is not moved to another camera.
    h.cameras->plug(camera("b"));
    h.cameras->unplug("a");
    model->refreshCameras(false);
    EXPECT_EQ(model->selectedCamera(), first);
    EXPECT_FALSE(model->countIn().startupCameraNeedsCheck());

    // Back, as a new device object: selected again, and checked again.
    const auto again = h.cameras->plug(camera("a"));
    model->refreshCameras(false);
    // The ID alone would not tell: the old object is "a" too. The selection must hold the new
    // device.
    EXPECT_EQ(model->selectedCamera(), again);
    EXPECT_TRUE(model->countIn().startupCameraNeedsCheck());

    // Once the capture starts, nothing moves.
    model->countIn().startupCameraNeedsCheck() = false;
    model->setCaptureStarting(true);
    h.cameras->unplug("a");
    model->refreshCameras(false);
    h.cameras->plug(camera("a"));
    model->refreshCameras(false);
    // By now a third object for "a" is listed, yet the selection stays on the second.
    EXPECT_EQ(model->selectedCamera(), again);
    EXPECT_FALSE(model->countIn().startupCameraNeedsCheck());
}

TEST(DeviceDiscovery, ReconcilingKeepsTheQualityWhenOfferedAndTakesTheNearestRate) {
    struct Case {
        const char* name;
        std::vector<capture::CameraFormat> formats;
        CameraQuality quality;
        int rate;
        CameraQuality expectedQuality;
        int expectedRate;
    };
    // Quality is settled first, then the rate within it. A wish for 25 with 24 and 30 on offer
    // gives 24, one away rather than five. A wish for 1080p at 60 from a camera with 4K at 30 and
    // 720p at 60 gives 4K at 30: the better picture wins, even though 720p would have kept the
    // rate. A format of 640 by 480 matches no quality, so there is nothing to choose from and both
    // values stay.
    const Case cases[] = {
        {"only 720p at 30",
         {cameraFormat(1280, 720, {30})},
         CameraQuality::hd1080,
         60,
         CameraQuality::hd720,
         30},
        {"4K and 1080p at 24 and 30",
         {cameraFormat(3840, 2160, {24, 30}), cameraFormat(1920, 1080, {24, 30})},
         CameraQuality::hd1080,
         60,
         CameraQuality::hd1080,
         30},
        {"the nearer lower rate",
         {cameraFormat(1920, 1080, {24, 30})},
         CameraQuality::hd1080,
         25,
         CameraQuality::hd1080,
         24},
        {"the best quality offered",
         {cameraFormat(3840, 2160, {30}), cameraFormat(1280, 720, {60})},
         CameraQuality::hd1080,
         60,
         CameraQuality::uhd4K,
         30},
        {"offered as chosen",
         {cameraFormat(1920, 1080, {60})},
         CameraQuality::hd1080,
         60,
         CameraQuality::hd1080,
         60},
        {"no modes change nothing",
         {cameraFormat(640, 480, {30})},
         CameraQuality::hd1080,
         50,
         CameraQuality::hd1080,
         50},
    };
    for (const auto& c : cases) {
        DiscoveryHarness h;
        h.cameras->plug(camera("a", c.formats));
        auto model = h.make();
        model->refreshCameras(false);
        // Set after the refresh, so that the values reaching reconcileCameraMode are those of the
        // case and not ones the refresh has already adjusted.
        model->setCameraQuality(c.quality);
        model->setCameraFrameRate(c.rate);
        model->reconcileCameraMode();
        EXPECT_EQ(model->cameraQuality(), c.expectedQuality) << c.name;
        EXPECT_EQ(model->cameraFrameRate(), c.expectedRate) << c.name;
    }
}

TEST(DeviceDiscovery, CameraModeIssueSaysWhyTheCameraCannotRecord) {
    DiscoveryHarness h;
    auto model = h.make();
    // Plugged in after the model was made and not yet refreshed, so the model has no camera
    // selected at the first check.
    h.cameras->plug(camera("a", {cameraFormat(1920, 1080, {30})}));
    h.cameras->plug(camera("b"));

    // A refused permission is named before anything else: the same sentence comes with no camera
    // selected and, after the refresh, with one.
    model->permissions().setCamera(CaptureAccess::denied);
    EXPECT_EQ(model->cameraModeIssue(), "Enable camera access to record with a camera.")
        << "no camera at all";
    model->refreshCameras(false);
    EXPECT_EQ(model->cameraModeIssue(), "Enable camera access to record with a camera.");

    model->permissions().setCamera(std::nullopt);
    // Both cameras are still listed, but the issue goes by the selection, so clearing it is enough
    // to be asked for a camera.
    model->setSelectedCamera(nullptr);
    EXPECT_EQ(model->cameraModeIssue(), "Connect a camera to record with it.");

    model->refreshCameras(false);
    ASSERT_EQ(model->selectedCamera()->uniqueID(), "a");
    EXPECT_EQ(model->cameraModeIssue(), std::nullopt);
    // Camera "a" offers 30 only, so the quality alone is supported while the pair of 1080p and 60
    // is not.
    model->setCameraFrameRate(60);
    EXPECT_EQ(model->cameraModeIssue(), "This camera offers no supported resolution and frame rate.");
    EXPECT_FALSE(model->supportsCameraMode(CameraQuality::hd1080, 60));
    EXPECT_TRUE(model->supportsCameraQuality(CameraQuality::hd1080));
    // A quality must be offered by a format of its own: 720p is not derived from the 1080p format.
    EXPECT_FALSE(model->supportsCameraQuality(CameraQuality::hd720));

    // Still listed, but the device reports it went.
    h.cameras->unplug("a");
    // The rate is still the unsupported 60, so this also shows that a disconnected camera is
    // reported ahead of a mode it cannot record.
    EXPECT_EQ(model->cameraModeIssue(), "Camera a is disconnected.");
}

TEST(DeviceDiscovery, TheCameraDelayBelongsToThePairOfCameraAndMicrophone) {
    DiscoveryHarness h;
    h.cameras->plug(camera("a"));
    auto model = h.make();
    // There is no pair to store the delay under yet, so the value is dropped rather than kept for
    // the next camera.
    model->setCameraDelayMilliseconds(120);
    EXPECT_EQ(model->cameraDelayMilliseconds(), 0) << "nothing is stored without a camera";

    model->refreshCameras(false);
    model->setCameraDelayMilliseconds(250);
    // Stored under both IDs, camera "a" and the default microphone "m1". The pair with "m2"
    // therefore still reads 0, and going back to "m1" finds the 250 again.
    EXPECT_EQ(h.defaults.intValue(RecorderCameraDelay::key("a", "m1")), 250);
    model->setSelectedMicrophone(fakeMicrophone("m2"));
    EXPECT_EQ(model->cameraDelayMilliseconds(), 0);
    // Having no microphone counts as a pair of its own, with its own key, so the 40 does not
    // overwrite the 250.
    model->setSelectedMicrophone(nullptr);
    model->setCameraDelayMilliseconds(40);
    EXPECT_EQ(h.defaults.intValue(RecorderCameraDelay::key("a", std::nullopt)), 40);
    model->setSelectedMicrophone(fakeMicrophone("m1"));
    EXPECT_EQ(model->cameraDelayMilliseconds(), 250);
}

TEST(DeviceDiscovery, MicrophoneAccessDeniedOnlyOpensThePrivacySettings) {
    DiscoveryHarness h;
    int opened = 0;
    // The opener is set outside the model and refers to a local variable, so it is set back to
    // null at the end of the test.
    ui::setMicrophonePrivacySettingsOpener([&] { ++opened; });
    auto model = h.make();
    // The default microphone is cleared first; otherwise a selection after the request would prove
    // nothing.
    model->setSelectedMicrophone(nullptr);
    model->permissions().setMicrophone(CaptureAccess::denied);
    run(model->requestMicrophone());
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(model->selectedMicrophone(), nullptr);
    EXPECT_EQ(h.microphoneListings, 0);

    // Granted: the default microphone is taken and the list read.
    model->permissions().setMicrophone(std::nullopt);
    run(model->requestMicrophone());
    // Still 1 from the refused request: a granted one does not open the settings.
    EXPECT_EQ(opened, 1);
    ASSERT_TRUE(model->selectedMicrophone());
    EXPECT_EQ(model->selectedMicrophone()->uniqueID(), "m1");
    EXPECT_EQ(h.microphoneListings, 1);
    ASSERT_EQ(model->microphones().size(), 2u);
    ui::setMicrophonePrivacySettingsOpener(nullptr);
}

TEST(DeviceDiscovery, AMicrophoneMissingFromTheListIsDisconnected) {
    DiscoveryHarness h;
    auto model = h.make();
    // An empty list that was not read yet must not be taken for a list without the microphone.
    EXPECT_EQ(model->microphoneStartupIssue(), std::nullopt) << "the list was not read yet";
    model->refreshMicrophones();
    EXPECT_EQ(model->microphoneStartupIssue(), std::nullopt);
    // Removes "m1", the selected microphone. The model learns of it only at the next refresh.
    h.microphones.erase(h.microphones.begin());
    model->refreshMicrophones();
    EXPECT_EQ(model->microphoneStartupIssue(), MicrophoneStartupIssue::disconnected());
    // Both problems now hold at once, and the missing permission is the one reported.
    model->permissions().setMicrophone(CaptureAccess::denied);
    EXPECT_EQ(model->microphoneStartupIssue(), MicrophoneStartupIssue::permissionMissing());
}

// Each case starts from a model whose preview would run, then takes away one condition. The
// engine's whole list of calls is compared, so an extra call fails the test as well.
TEST(DeviceDiscovery, ThePreviewRunsOnlyWhileItIsWantedAndTheCameraCanRecord) {
    struct Case {
        const char* name;
        std::function<void(DiscoveryModel&)> arrange;
        std::vector<std::string> calls;
    };
    // The calls in every case without a preview: the engine is stopped and then shut down, though
    // no preview was started before.
    const std::vector<std::string> stops{"stop", "shutdown"};
    const Case cases[] = {
        {"wanted", [](DiscoveryModel&) {}, {"configure(a, none)", "startPreview"}},
        {"screen only", [](DiscoveryModel& m) { m.setMode(Mode::screen); }, stops},
        {"hidden", [](DiscoveryModel& m) { m.setCameraPreviewVisible(false); }, stops},
        {"mode issue", [](DiscoveryModel& m) { m.setCameraFrameRate(60); }, stops},
        {"no camera", [](DiscoveryModel& m) { m.setSelectedCamera(nullptr); }, stops},
    };
    for (const auto& c : cases) {
        DiscoveryHarness h;
        h.cameras->plug(camera("a"));
        auto model = h.make();
        model->refreshCameras(false);
        model->setCameraPreviewVisible(true);
        c.arrange(*model);
        run(model->prepareCameraPreview());
        EXPECT_EQ(h.camera->calls, c.calls) << c.name;
        // A preview that is not wanted or not possible is a normal state and sets no error.
        EXPECT_EQ(model->error(), std::nullopt) << c.name;
    }
}

TEST(DeviceDiscovery, APreviewThatCannotBeConfiguredSetsTheError) {
    DiscoveryHarness h;
    h.cameras->plug(camera("a"));
    auto model = h.make();
    model->refreshCameras(false);
    model->setCameraPreviewVisible(true);
    const CameraConfigurationFailure failure =
        CameraConfigurationError::unsupportedCodec(CameraCodec::proRes422);
    h.camera->configureFailure = failure;
    run(model->prepareCameraPreview());
    // After the failed configuration nothing more is called, above all not startPreview.
    EXPECT_EQ(h.camera->calls, std::vector<std::string>{"configure(a, none)"});
    EXPECT_EQ(model->error(), description(failure));
}

TEST(DeviceDiscovery, ChangedFormatsOfTheSelectedCameraAreRescannedWhileTheSetupShows) {
    DiscoveryHarness h;
    h.cameras->plug(camera("a", {cameraFormat(1920, 1080, {30})}));
    auto model = h.make();
    model->refreshCameras(false);
    ASSERT_TRUE(model->devices().observesCameraFormats());

    h.cameras->changeFormats("a", {cameraFormat(1280, 720, {30})});
    // The change reaches the model through the event loop, so the test runs the loop until the
    // quality has moved, for two seconds at most.
    ASSERT_TRUE(ui::processEventsUntil([&] { return model->cameraQuality() == CameraQuality::hd720; }, 2s));
    // The quality stays in the map with an empty list of rates; at() would throw if its entry were
    // gone.
    EXPECT_EQ(model->devices().selectedCameraModes().at(CameraQuality::hd1080), std::vector<int>{});

    // While the capture starts, a change is left for later.
    model->setPhase(Phase::countdown);
    model->setCaptureStarting(true);
    h.cameras->changeFormats("a", {cameraFormat(1920, 1080, {30})});
    // Nothing is expected to happen, so there is no condition to wait for: the loop gets a fixed
    // time in which a wrong reaction would show.
    ui::processEventsFor(50ms);
    // The camera now offers 1080p alone, yet the model stays on 720p, because the mode must not
    // change under a starting capture.
    EXPECT_EQ(model->cameraQuality(), CameraQuality::hd720);
    EXPECT_FALSE(model->countIn().startupCameraNeedsCheck());

    // During the count-in a change asks for the camera to be checked again.
    model->setCaptureStarting(false);
    // The phase is still the countdown, so this change does two things: the quality moves to 4K,
    // the only one offered, and the camera is marked for another check.
    h.cameras->changeFormats("a", {cameraFormat(3840, 2160, {30})});
    ASSERT_TRUE(ui::processEventsUntil([&] { return model->countIn().startupCameraNeedsCheck(); }, 2s));
    EXPECT_EQ(model->cameraQuality(), CameraQuality::uhd4K);
}

TEST(DeviceDiscovery, CamerasComingAndGoingReachTheDeviceEvents) {
    DiscoveryHarness h;
    h.cameras->plug(camera("a"));
    auto model = h.make();
    std::vector<CaptureDeviceEvent> heard;
    // Camera "a" was there before the model was made, so no connection is expected for it.
    h.deviceEvents.observe([&](const CaptureDeviceEvent& event) { heard.push_back(event); });
    h.cameras->plug(camera("b"));
    h.cameras->unplug("a");
    ASSERT_TRUE(ui::processEventsUntil([&] { return heard.size() >= 2; }, 2s));
    using Event = CaptureDeviceEvent;
    // Camera "b" was plugged in before "a" was pulled, but the loop did not run in between. The
    // two changes are reported together, the disconnection first.
    EXPECT_EQ(heard, (std::vector<Event>{{Event::Change::disconnected, Event::Kind::camera, "a"},
                                         {Event::Change::connected, Event::Kind::camera, "b"}}));
}

}  // namespace
}  // namespace kiv::recorder
