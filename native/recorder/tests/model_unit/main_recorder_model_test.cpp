// The recorder's model in process: its first values, the effects of its setters (user-defaults
// writes, events, the error line) and its change signal, on the virtual scheduler with the engines'
// doubles.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/model_rig.hpp"
#include "../support/pipe.hpp"
#include "kiv/capture/fake_pointer.hpp"
#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/recorder/session/area_choice.hpp"
#include "kiv/recorder/session/count_in.hpp"
#include "kiv/recorder/session/device_discovery.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/sleep_notifier.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::recorder {
namespace {

using Phase = RecorderModel::Phase;

// The camera-change steps that belong to the device discovery, noted by name.
class ObservedModel : public MainRecorderModel {
  public:
    using MainRecorderModel::MainRecorderModel;

    // Replaces the real step with a note, so a test sees whether and in which order the model
    // asked for it, without any device being scanned.
    void refreshSelectedCameraFormats() override { calls.push_back("refreshSelectedCameraFormats"); }
    void reconcileCameraMode() override { calls.push_back("reconcileCameraMode"); }
    // The co_return makes this a coroutine, as the ui::Task return type needs; it has nothing to
    // wait for.
    ui::Task<> refresh() override {
        calls.push_back("refresh");
        co_return;
    }
    void syncArea() override { calls.push_back("syncArea"); }

    // In call order. Tests clear it before the step they look at, so the exact lists cover that
    // step alone.
    std::vector<std::string> calls;
};

// The engines and the process around one model.
struct ModelHarness : rig::VirtualDesktop {
    // The model gets the write end as its error output, and tests drain the pipe to read what was
    // written.
    testing::Pipe errors;
    // Holds the encoded events and also a marker for the start of the command reader, so that one
    // list shows their order.
    std::vector<std::string> events;
    std::vector<CommandReader::Handler> readers;
    std::vector<std::optional<bool>> appearances;
    // Does not own the double: the model's engines do, so the pointer is good only while the model
    // from the latest make() lives.
    doubles::FakeSilentMicWatch* watch = nullptr;
    // Handed out through a lambda that reads the field when called, so a test changes it before
    // make() to alter what the model finds.
    RecorderModel::MicrophoneDevicePtr defaultMicrophone = fakeMicrophone("m1");

    // The services capture this harness, so it has to outlive the model. The tests declare the
    // harness first, and destruction in reverse order then removes the model before it.
    std::unique_ptr<ObservedModel> make(const RecorderLaunchOptions& options = {}) {
        MainRecorderModel::Engines engines = rig::doubledEngines(desktop());
        auto watchDouble = std::make_unique<doubles::FakeSilentMicWatch>();
        // Taken before the move below, which leaves watchDouble empty.
        watch = watchDouble.get();
        engines.silentMicrophone = std::move(watchDouble);

        MainRecorderModel::Services services = rig::quietServices(scheduler, defaults);
        services.send = [this](const RecorderEvent& event) { events.push_back(encodeEvent(event).value()); };
        // Notes the start among the events and keeps the handler without reading any command.
        services.startCommands = [this](CommandReader::Handler handler) {
            events.push_back("(commands)");
            readers.push_back(std::move(handler));
        };
        services.applyAppearance = [this](std::optional<bool> dark) { appearances.push_back(dark); };
        services.defaultMicrophone = [this] { return defaultMicrophone; };
        services.errorFd = errors.write.get();
        return std::make_unique<ObservedModel>("/takes", options, std::move(engines), std::move(services));
    }
};

capture::ShareableDisplay modelDisplay(uint32_t id) {
    return {id, {0, 0, 1440, 900}, 2};
}

// Two areas on one display differ only in x, which is enough to make them different sources.
CaptureSource area(uint32_t displayID, double x) {
    return CaptureSource::area(modelDisplay(displayID), {displayID, {x, 10, 300, 200}});
}

TEST(MainRecorderModel, StartsWithTheFirstValuesAndSendsOnlyReadyWhateverTheOptions) {
    RecorderLaunchOptions all;
    all.usesExternalControls = all.showsFloatingControls = all.revealsInFinder = true;
    all.transcribesAutomatically = false;
    all.removesPausesAutomatically = true;
    all.syncsCameraToVoice = false;
    all.darkAppearance = true;
    // The same expectations run for the default options and for a set with many of them changed,
    // which shows which first values follow the options and which do not.
    for (const auto& options : {RecorderLaunchOptions{}, all}) {
        ModelHarness h;
        // Stored before the model is made, because the count-in is read from the defaults at that
        // point; the check below expects ten.
        ASSERT_TRUE(h.defaults.set(kCountdownSecondsKey, foundation::SettingValue{int64_t(10)}).ok());
        auto model = h.make(options);
        // Runs the work that construction left to the scheduler, so that a late extra event would
        // be caught as well.
        h.scheduler.advance(1);
        // The reader starts after the ready event, so "ready" is the host's first line.
        EXPECT_EQ(h.events, (std::vector<std::string>{R"({"type":"ready"})", "(commands)"}));
        // The watch gets the model itself, not a copy or a part of it.
        EXPECT_EQ(h.watch->watched, model.get());
        EXPECT_TRUE(h.appearances.empty()) << "construction does not apply the appearance";
        EXPECT_EQ(h.errors.drain(), "");

        EXPECT_EQ(model->phase(), Phase::idle);
        EXPECT_EQ(model->mode(), RecorderModel::Mode::screenCamera);
        EXPECT_EQ(model->countdown(), RecorderCountdown::ten);
        EXPECT_EQ(model->selectedMicrophone(), h.defaultMicrophone);
        EXPECT_EQ(model->microphoneSignal(), MicrophoneSignal::checking());
        EXPECT_EQ(model->screenQuality(), ScreenQuality::uhd4K);
        EXPECT_EQ(model->cameraSettings(),
                  (CameraRecordingSettings{CameraQuality::hd1080, 30, CameraCodec::h264}));
        EXPECT_EQ(model->frameRate(), 30);
        EXPECT_TRUE(model->includeSystemAudio());
        EXPECT_FALSE(model->cameraPreviewVisible());
        EXPECT_EQ(model->cameraPreviewScale(), 1);
        EXPECT_EQ(model->outputRoot(), "/takes");
        // From here on each value must mirror the option passed in, where those above are fixed or
        // come from the defaults and services.
        EXPECT_EQ(model->usesExternalControls(), options.usesExternalControls);
        EXPECT_EQ(model->showsFloatingControls(), options.showsFloatingControls);
        EXPECT_EQ(model->revealsInFinder(), options.revealsInFinder);
        EXPECT_EQ(model->transcribesAutomatically(), options.transcribesAutomatically);
        EXPECT_EQ(model->removesPausesAutomatically(), options.removesPausesAutomatically);
        EXPECT_EQ(model->syncsCameraToVoice(), options.syncsCameraToVoice);
        EXPECT_EQ(model->darkAppearance(), options.darkAppearance);
    }
}

TEST(MainRecorderModel, RefreshesOnceConstructionHasReturnedAndSyncsTheAreaAfterEachChange) {
    ModelHarness h;
    auto model = h.make();
    // A virtual call made inside the base constructor would not reach the override of the derived
    // class, so the refresh has to wait for a later turn.
    EXPECT_TRUE(model->calls.empty());
    h.scheduler.advance(0);
    EXPECT_EQ(model->calls, std::vector<std::string>{"refresh"});
    model->calls.clear();
    model->setMode(RecorderModel::Mode::screen);
    model->setPhase(Phase::countdown);
    EXPECT_TRUE(model->calls.empty());
    h.scheduler.advance(0);
    // Two changes in one turn lead to a single sync, and it runs on the next turn, not inside the
    // setters.
    EXPECT_EQ(model->calls, std::vector<std::string>{"syncArea"});
}

TEST(MainRecorderModel, WithoutADefaultMicrophoneNoneIsSelected) {
    ModelHarness h;
    // Has to come before make(), since the model picks its microphone while it is built.
    h.defaultMicrophone = nullptr;
    EXPECT_EQ(h.make()->selectedMicrophone(), nullptr);
}

TEST(MainRecorderModel, SettingsSendAnEventOnlyWhenTheirValueChanges) {
    struct Case {
        const char* key;
        // Pointers to the getter and setter let one loop body test every setting.
        bool (RecorderModel::*get)() const;
        void (RecorderModel::*set)(bool);
    };
    const Case cases[] = {
        {"floatingControls", &RecorderModel::showsFloatingControls, &RecorderModel::setShowsFloatingControls},
        {"revealInFinder", &RecorderModel::revealsInFinder, &RecorderModel::setRevealsInFinder},
        {"autoTranscribe", &RecorderModel::transcribesAutomatically,
         &RecorderModel::setTranscribesAutomatically},
        {"autoRemovePauses", &RecorderModel::removesPausesAutomatically,
         &RecorderModel::setRemovesPausesAutomatically},
        {"cameraSync", &RecorderModel::syncsCameraToVoice, &RecorderModel::setSyncsCameraToVoice},
    };
    for (const auto& c : cases) {
        ModelHarness h;
        auto model = h.make();
        h.events.clear();
        // Read from the model and not assumed, because the settings do not all start with the same
        // value.
        const bool current = ((*model).*c.get)();
        ((*model).*c.set)(current);
        // Storing the value it already has must not echo a setting back to the host.
        EXPECT_TRUE(h.events.empty()) << c.key;
        ((*model).*c.set)(!current);
        ((*model).*c.set)(!current);
        // The setter was called twice with the new value, yet one event is expected: the second
        // call changed nothing. The event carries the new value, so a setting that was true
        // reports false.
        EXPECT_EQ(h.events, std::vector<std::string>{std::string(R"({"type":"setting","key":")") + c.key +
                                                     R"(","value":)" + (current ? "false" : "true") + "}"});
        EXPECT_EQ(((*model).*c.get)(), !current);
    }
}

TEST(MainRecorderModel, ReturningToIdleSendsTheIdleStateAndHidesTheRevealedControls) {
    ModelHarness h;
    auto model = h.make();
    h.events.clear();
    // The model is idle already, so this is no return to idle and sends nothing.
    model->setPhase(Phase::idle);
    model->setPhase(Phase::countdown);
    model->setPhase(Phase::recording);
    model->setPhase(Phase::paused);
    // The countdown, recording and paused phases send no state event through this setter either.
    EXPECT_TRUE(h.events.empty());

    // Set first so that the return to idle has something to undo.
    model->setRevealsRecordingControls(true);
    model->setPhase(Phase::idle);
    EXPECT_EQ(h.events, std::vector<std::string>{R"({"type":"state","phase":"idle","elapsedMs":0})"});
    EXPECT_FALSE(model->revealsRecordingControls());
}

TEST(MainRecorderModel, EveryCountInStoreIsWritten) {
    ModelHarness h;
    auto model = h.make();
    // Building the model with no stored count-in does not write the one it starts with.
    EXPECT_EQ(h.defaults.intValue(kCountdownSecondsKey), std::nullopt);
    model->setCountdown(RecorderCountdown::three);  // the value it has
    EXPECT_EQ(h.defaults.intValue(kCountdownSecondsKey), 3);
    // Removing the key shows that the next store writes again even though the model's value stays
    // three. This differs from the settings above, which skip an unchanged value.
    ASSERT_TRUE(h.defaults.remove(kCountdownSecondsKey).ok());
    model->setCountdown(RecorderCountdown::three);
    EXPECT_EQ(h.defaults.intValue(kCountdownSecondsKey), 3);
    model->setCountdown(RecorderCountdown::none);
    // No count-in is stored as 0 and not by removing the key, so it can be told from a choice
    // never made.
    EXPECT_EQ(h.defaults.intValue(kCountdownSecondsKey), 0);
}

TEST(MainRecorderModel, AnAreaRemembersTheSourceChosenBeforeIt) {
    ModelHarness h;
    auto model = h.make();
    model->setSelectedSource(std::nullopt);
    // Clearing the source writes nothing: the key stays absent and does not become false.
    EXPECT_EQ(h.defaults.boolValue("recorder.recordsArea"), std::nullopt);

    const auto screen = CaptureSource::display(modelDisplay(1));
    model->setSelectedSource(screen);
    EXPECT_EQ(h.defaults.boolValue("recorder.recordsArea"), false);
    model->setSelectedSource(area(1, 10));
    EXPECT_EQ(h.defaults.boolValue("recorder.recordsArea"), true);
    // The source selected just before the area is the one remembered.
    EXPECT_EQ(model->area().sourceBeforeArea(), screen);
    model->setSelectedSource(area(1, 50));
    // Moving from one area to another keeps the display; remembering the earlier area here would
    // lose the source to go back to.
    EXPECT_EQ(model->area().sourceBeforeArea(), screen);

    ModelHarness fresh;
    auto unselected = fresh.make();
    // Planted so that the check can tell an overwritten value from one never touched: an area
    // chosen with nothing selected must clear it.
    unselected->area().sourceBeforeArea() = screen;
    unselected->setSelectedSource(area(2, 0));
    EXPECT_EQ(unselected->area().sourceBeforeArea(), std::nullopt);
}

TEST(MainRecorderModel, AnotherMicrophoneIsCheckedAgainButTheSameOneIsNot) {
    ModelHarness h;
    auto model = h.make();
    model->setMicrophoneSignal(MicrophoneSignal::ready());
    model->countIn().acceptedMicrophoneWarning() = true;
    model->setSelectedMicrophone(fakeMicrophone("m1"));  // another object, the same device
    EXPECT_EQ(model->microphoneSignal(), MicrophoneSignal::ready());
    EXPECT_TRUE(model->countIn().acceptedMicrophoneWarning());

    // Both no microphone and a different one count as a change. The signal and the accepted
    // warning are set again in each round, since the round before has reset them.
    for (const auto& next : {RecorderModel::MicrophoneDevicePtr(), fakeMicrophone("m2")}) {
        model->setMicrophoneSignal(MicrophoneSignal::ready());
        model->countIn().acceptedMicrophoneWarning() = true;
        model->setSelectedMicrophone(next);
        EXPECT_EQ(model->microphoneSignal(), MicrophoneSignal::checking());
        EXPECT_FALSE(model->countIn().acceptedMicrophoneWarning());
    }
}

TEST(MainRecorderModel, ACameraChangeObservesItsFormatsOnceAndReconciles) {
    ModelHarness h;
    auto model = h.make();
    const auto camera = fakeCamera("c1");

    // Both warnings are set beforehand, with different issues, so that the checks below prove the
    // change of camera clears each of them.
    model->setCameraStartupWarning(CameraStartupIssue::black());
    model->countIn().acceptedCameraWarning() = CameraStartupIssue::frozen();
    model->setSelectedCamera(camera);
    // The order matters: the formats are refreshed before the mode is reconciled against them.
    EXPECT_EQ(model->calls,
              (std::vector<std::string>{"refreshSelectedCameraFormats", "reconcileCameraMode"}));
    EXPECT_TRUE(model->devices().observesCameraFormats());
    EXPECT_EQ(model->cameraStartupWarning(), std::nullopt);
    EXPECT_EQ(model->countIn().acceptedCameraWarning(), std::nullopt);

    // The same object again while it is observed: only the mode is reconciled; a warning stays.
    model->calls.clear();
    model->setCameraStartupWarning(CameraStartupIssue::black());
    model->setSelectedCamera(camera);
    EXPECT_EQ(model->calls, std::vector<std::string>{"reconcileCameraMode"});
    EXPECT_EQ(model->cameraStartupWarning(), CameraStartupIssue::black());

    // Without camera access nothing is observed, and the same camera only reconciles.
    h.scheduler.advance(1);
    model->permissions().setCamera(CaptureAccess::denied);
    model->calls.clear();
    model->setSelectedCamera(fakeCamera("c2"));
    // The change of camera ends the observation of the old one, and without access none begins for
    // the new one.
    EXPECT_FALSE(model->devices().observesCameraFormats());
    EXPECT_EQ(model->calls, std::vector<std::string>{"reconcileCameraMode"});
    model->calls.clear();
    // Hands the model its own camera object back, so the device is certainly the same.
    model->setSelectedCamera(model->selectedCamera());
    EXPECT_EQ(model->calls, std::vector<std::string>{"reconcileCameraMode"});

    // Access granted later: the same camera, not yet observed, is observed and rescanned.
    model->permissions().setCamera(std::nullopt);
    model->calls.clear();
    // Nothing about the camera has changed since the last call; only the missing observation makes
    // the model scan again.
    model->setSelectedCamera(model->selectedCamera());
    EXPECT_TRUE(model->devices().observesCameraFormats());
    EXPECT_EQ(model->calls,
              (std::vector<std::string>{"refreshSelectedCameraFormats", "reconcileCameraMode"}));

    model->calls.clear();
    model->setSelectedCamera(nullptr);
    // Removing the camera ends the observation, while the mode is still reconciled.
    EXPECT_FALSE(model->devices().observesCameraFormats());
    EXPECT_EQ(model->calls, std::vector<std::string>{"reconcileCameraMode"});
}

TEST(MainRecorderModel, AnErrorIsWrittenOnStandardErrorAndClearingItForgetsTheKeptTake) {
    ModelHarness h;
    auto model = h.make();
    // Set before the error, so the test can show that raising an error keeps the directory and
    // only clearing it forgets it.
    model->setPreservedTakeDirectory("/takes/one");
    model->setError("Connect a camera to record with it.");
    EXPECT_EQ(model->preservedTakeDirectory(), "/takes/one");
    model->setError(std::nullopt);
    EXPECT_EQ(model->preservedTakeDirectory(), std::nullopt);
    // One line for two calls: clearing the error writes nothing.
    EXPECT_EQ(h.errors.drain(), "Recorder error: Connect a camera to record with it.\n");
}

TEST(MainRecorderModel, RecordingControlsHideOnlyForTheHostsOwnControlsOutsideTheSetup) {
    RecorderLaunchOptions external;
    external.usesExternalControls = true;
    ModelHarness h;
    auto model = h.make(external);
    model->setPhase(Phase::countdown);
    // The countdown still belongs to the setup, so the controls stay even though the host has its
    // own.
    EXPECT_FALSE(model->hidesRecordingControls());
    model->setPhase(Phase::recording);
    EXPECT_TRUE(model->hidesRecordingControls());
    model->setRevealsRecordingControls(true);
    // Revealing the controls brings them back in the middle of a recording.
    EXPECT_FALSE(model->hidesRecordingControls());
    model->setRevealsRecordingControls(false);
    // The reveal is taken back first, so that the floating controls alone account for the next
    // result.
    model->setShowsFloatingControls(true);
    EXPECT_FALSE(model->hidesRecordingControls());

    ModelHarness own;
    auto plain = own.make();
    plain->setPhase(Phase::recording);
    // Without external controls the recorder's own are the only ones, so recording does not hide
    // them.
    EXPECT_FALSE(plain->hidesRecordingControls());
}

TEST(MainRecorderModel, AChangedAppearanceIsApplied) {
    ModelHarness h;
    auto model = h.make();
    model->setDarkAppearance(false);
    // The same value again does nothing: a light palette changed meanwhile stays.
    model->setDarkAppearance(false);
    model->setDarkAppearance(true);
    // An empty value is a setting of its own and is passed on like true and false, so the step
    // back to true afterwards is a change again.
    model->setDarkAppearance(std::nullopt);
    model->setDarkAppearance(true);
    // Five stores leave four entries, because the repeated false is dropped.
    EXPECT_EQ(h.appearances, (std::vector<std::optional<bool>>{false, true, std::nullopt, true}));
}

TEST(MainRecorderModel, ObserversHearOfChangesOnALaterTurnWithEveryValueStored) {
    ModelHarness h;
    auto model = h.make();
    // Clears the scheduler of construction work before the observer is added, so it cannot account
    // for the calls counted below.
    h.scheduler.advance(1);
    std::vector<std::pair<Phase, RecorderModel::Mode>> seen;
    // Reads the model at the time of the call and not when the change was made, which is what
    // shows whether both values were stored by then.
    model->observeChanges([&] { seen.emplace_back(model->phase(), model->mode()); });
    model->setPhase(Phase::countdown);
    model->setMode(RecorderModel::Mode::camera);
    EXPECT_TRUE(seen.empty());
    h.scheduler.advance(0);
    // One entry for two setters: changes within a turn are merged, and the observer never sees the
    // new phase with the old mode.
    EXPECT_EQ(seen, (std::vector<std::pair<Phase, RecorderModel::Mode>>{
                        {Phase::countdown, RecorderModel::Mode::camera}}));
    model->setPhase(Phase::recording);
    h.scheduler.advance(0);
    // The observer stays registered after its first call, so a change in a later turn brings a
    // second one.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back().first, Phase::recording);
}

TEST(MainRecorderModel, CanRecordOnceTheModesSourcesAreChosen) {
    ModelHarness h;
    auto model = h.make();
    EXPECT_FALSE(model->canRecord());
    model->setSelectedSource(CaptureSource::display(modelDisplay(1)));
    // The model starts in the screen and camera mode, where a source without a camera is not
    // enough.
    EXPECT_FALSE(model->canRecord());
    model->setMode(RecorderModel::Mode::screen);
    // The same selection is enough once the mode no longer asks for a camera.
    EXPECT_TRUE(model->canRecord());
    model->setMode(RecorderModel::Mode::screenCamera);
    model->setSelectedCamera(fakeCamera("c1"));
    EXPECT_TRUE(model->canRecord());
    // All sources are still chosen; a take that is already starting is enough to refuse another.
    model->setTakeStarting(true);
    EXPECT_FALSE(model->canRecord());
}

}  // namespace
}  // namespace kiv::recorder
