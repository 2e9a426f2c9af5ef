// The devices: the lists of sources, cameras and microphones, the selected camera's modes, the
// camera preview and the camera delay.
#include "kiv/recorder/session/device_discovery.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "kiv/foundation/settings.hpp"
#include "kiv/recorder/capture/recorder_camera.hpp"
#include "kiv/recorder/session/listed_microphone.hpp"
#include "kiv/ui/main_thread.hpp"
#include "kiv/ui/workspace.hpp"

namespace kiv::recorder {
namespace {

constexpr const char* kScreenAccessMissing =
    "KIV Recorder needs permission to record the screen. Turn it on under Screen & System Audio "
    "Recording in System Settings, then open the recorder again.";
constexpr const char* kCameraAccessMissing = "Enable camera access to record with a camera.";
constexpr const char* kNoCamera = "Connect a camera to record with it.";
constexpr const char* kNoSupportedMode = "This camera offers no supported resolution and frame rate.";

// Reads the formats from the device itself. Callers pass it to the format cache as a callable
// instead of calling it beforehand.
CameraSupportedModes scannedModes(const capture::CameraDevice& camera) {
    std::vector<CameraDeviceFormat> formats;
    for (const auto& format : camera.formats()) formats.push_back(CameraDeviceFormat::of(format));
    return CameraRecordingSettings::supportedModes(formats);
}

bool listed(const std::vector<RecorderModel::CameraDevicePtr>& cameras, const std::string& uniqueID) {
    return std::any_of(cameras.begin(), cameras.end(),
                       [&](const auto& camera) { return camera->uniqueID() == uniqueID; });
}

// Returns the device object from the given list, or null when there is no id or the list lacks it.
// The object matters as well as the id, because format reports are matched by device object.
RecorderModel::CameraDevicePtr withID(const std::vector<RecorderModel::CameraDevicePtr>& cameras,
                                      const std::optional<std::string>& uniqueID) {
    if (!uniqueID) return nullptr;
    for (const auto& camera : cameras) {
        if (camera->uniqueID() == *uniqueID) return camera;
    }
    return nullptr;
}

}  // namespace

// Keeps the observation of one camera's formats; dropping it ends the observation.
struct DeviceDiscovery::FormatObservation {
    // Held as a shared pointer, so the device still exists when the observer is removed.
    CameraDevicePtr camera;
    capture::ObserverID id;
    ~FormatObservation() { camera->removeFormatsObserver(id); }
};

// Takes the event channel and camera list from `sources` where given and falls back to its own
// channel and the system's list. `self_` lets callbacks from other threads find out on the main
// thread whether this object still exists.
DeviceDiscovery::DeviceDiscovery(RecorderModel& model, Host& host, foundation::SettingsStore& defaults,
                                 Sources sources)
    : model_(model),
      host_(host),
      defaults_(defaults),
      sources_(std::move(sources)),
      self_(std::make_shared<DeviceDiscovery*>(this)) {
    if (sources_.events) {
        events_ = sources_.events;
    } else {
        // `events_` is a plain pointer in both cases; `ownEvents_` keeps the object alive when
        // none was passed in.
        ownEvents_ = std::make_unique<CaptureDeviceEvents>();
        events_ = ownEvents_.get();
    }
    cameraList_ = sources_.cameras ? sources_.cameras
                                   : std::shared_ptr<capture::CameraList>(capture::CameraList::system());
    // Noted before the observation starts, so cameras already present are not announced as newly
    // connected.
    for (const auto& camera : cameraList_->devices()) seenCameraIDs_.push_back(camera->uniqueID());
    // The list reports from its hot-plug thread; the part looks on the main thread, where it may
    // be gone already.
    cameraListObservation_ = cameraList_->observeChanges([self = std::weak_ptr(self_)] {
        ui::postToMainThread([self] {
            const auto held = self.lock();
            if (held && *held) (*held)->cameraListChanged();
        });
    });
}

DeviceDiscovery::~DeviceDiscovery() {
    *self_ = nullptr;
    // Done after the cell is cleared, so a change already queued for the main thread finds nothing
    // to call.
    if (cameraListObservation_) cameraList_->removeChangeObserver(*cameraListObservation_);
}

// Turns a bare "something changed" into single events by comparing ids with the last look. With A
// and B seen before and B and C present now, it posts A as disconnected and then C as connected; B
// causes no event.
void DeviceDiscovery::cameraListChanged() {
    std::vector<std::string> now;
    for (const auto& camera : cameraList_->devices()) now.push_back(camera->uniqueID());
    using Event = CaptureDeviceEvent;
    for (const auto& id : seenCameraIDs_) {
        if (std::find(now.begin(), now.end(), id) == now.end()) {
            events_->post({Event::Change::disconnected, Event::Kind::camera, id});
        }
    }
    for (const auto& id : now) {
        if (std::find(seenCameraIDs_.begin(), seenCameraIDs_.end(), id) == seenCameraIDs_.end()) {
            events_->post({Event::Change::connected, Event::Kind::camera, id});
        }
    }
    // Replaced last, because both loops compare against the earlier list.
    seenCameraIDs_ = std::move(now);
}

// Cameras and microphones are read before the screen content is awaited, so they are up to date
// even when screen access is missing. Without a screen provider the sources and their selection
// stay as they are.
ui::Task<> DeviceDiscovery::refresh() {
    model_.refreshCameras(false);
    model_.refreshMicrophones();
    if (!sources_.screens) co_return;
    capture::ShareableContentProvider& provider = *sources_.screens;
    // Desktop windows stay in; windows not shown now are left out.
    auto content = provider.content({.onScreenWindowsOnly = true});
    if (!content) {
        // The sources read before stay listed and selectable.
        host_.setScreenAccessMissing(true);
        model_.setError(std::string(kScreenAccessMissing));
        co_return;
    }
    host_.setSources(shareableSources(*content, provider.ownProcessID()));

    // The selection is decided from the one current now, after the content came.
    std::optional<CaptureSource> selection;
    // The first match wins: the area selected now, the saved area if nothing is selected and area
    // recording is on, the source with the same id in the new list, and finally the first source
    // listed. An empty list with no area leaves nothing selected.
    const auto& current = model_.selectedSource();
    if (current && current->asArea()) {
        // Built anew from the area alone, so that it fits the sources just read. If that gives
        // nothing, the search goes on below.
        selection = model_.areaSource(current->asArea()->area);
    } else if (!current && defaults_.boolValue("recorder.recordsArea").value_or(false)) {
        if (const auto saved = RecordingArea::read(defaults_)) selection = model_.areaSource(*saved);
    }
    const std::vector<CaptureSource>& sources = model_.sources();
    if (!selection && current) {
        const std::string id = current->id();
        const auto found = std::find_if(sources.begin(), sources.end(),
                                        [&](const CaptureSource& s) { return s.id() == id; });
        if (found != sources.end()) selection = *found;
    }
    if (!selection && !sources.empty()) selection = sources.front();
    // Stored even when its id is the current one, so the selection holds the new reading.
    model_.setSelectedSource(std::move(selection));
    host_.setScreenAccessMissing(false);
}

// Publishes the cameras with their modes and then settles the selection. `reloadFormats` is passed
// on to the format cache. During the count-in of a take with a camera, the usual choice is set
// aside and the selected camera is kept.
void DeviceDiscovery::refreshCameras(bool reloadFormats) {
    const auto devices = RecorderCamera::devices(*cameraList_);
    const CameraDevicePtr& selected = model_.selectedCamera();
    // Must be worked out before setCameras() below replaces the list it looks in.
    const bool selectedWasListed = selected && listed(model_.cameras(), selected->uniqueID());

    CameraModes modes;
    // Without camera access the map stays empty, so no quality or frame rate counts as supported.
    if (model_.permissions().camera() == CaptureAccess::authorized) {
        for (const auto& device : devices) {
            modes[device->uniqueID()] = RecorderCameraFormatCache::modes(
                device->uniqueID(), reloadFormats, defaults_, [&device] { return scannedModes(*device); });
        }
    }
    host_.setCameraModes(std::move(modes));
    host_.setCameras(devices);

    const std::vector<CameraDevicePtr>& cameras = model_.cameras();
    std::vector<std::string> available;
    for (const auto& camera : cameras) available.push_back(camera->uniqueID());
    std::optional<std::string> current;
    if (selected) current = selected->uniqueID();
    std::optional<std::string> preferred;
    if (auto stored = RecorderCameraPreference::read(defaults_)) preferred = std::move(stored->id);
    std::optional<std::string> system;
    if (const auto fallback = cameraList_->defaultDevice()) system = fallback->uniqueID();
    // Decides among the listed ids, the current selection, the stored preference and the system's
    // default. The result is used outside the count-in case below.
    const auto picked = RecorderCameraPreference::selectionID(available, current, preferred, system);

    if (model_.phase() == RecorderModel::Phase::countdown && model_.mode() != RecorderModel::Mode::screen) {
        // The take's camera is never swapped during its count-in; only the camera itself coming
        // back is taken up, and then checked again.
        if (!selected) return;
        const auto relisted = withID(cameras, selected->uniqueID());
        // The selected camera is still away: it stays selected, and cameraModeIssue() reports it
        // as disconnected.
        if (!relisted || !relisted->isConnected()) return;
        if (model_.captureStarting()) return;
        // The camera was there before and still is, so a check in progress is not disturbed.
        // Unplugged and plugged in again, it was missing from the previous list and passes this
        // test; the newly listed object is then taken up.
        if (selectedWasListed && selected->isConnected()) return;
        model_.setSelectedCamera(relisted);
        host_.checkStartupCameraAgain();
        return;
    }
    model_.setSelectedCamera(withID(cameras, picked));
}

// Replaces the list and leaves the selected microphone alone, so one that has vanished can still
// be reported by microphoneStartupIssue().
void DeviceDiscovery::refreshMicrophones() {
    auto listedMicrophones =
        sources_.listMicrophones ? sources_.listMicrophones() : capture::listMicrophones();
    std::vector<MicrophoneDevicePtr> devices;
    // A sound server that cannot be reached lists no microphone.
    if (listedMicrophones) {
        for (const auto& microphone : listedMicrophones->microphones)
            devices.push_back(microphoneDevice(microphone));
    }
    // Set even when listing failed: from now on a selected microphone that is not in the list
    // counts as disconnected.
    microphonesListed_ = true;
    host_.setMicrophones(std::move(devices));
}

// Follows the format changes of the selected camera, one observation at a time.
void DeviceDiscovery::observeSelectedCameraFormats() {
    // Ends the previous observation before the early return, so a camera no longer selected or
    // permitted is not watched further.
    formatObservation_.reset();
    const CameraDevicePtr& selected = model_.selectedCamera();
    if (!selected || model_.permissions().camera() != CaptureAccess::authorized) return;
    // The device reports from whatever thread noticed the change. By the time the main thread
    // gets to it another camera may be selected: only the observed device object itself counts.
    const capture::ObserverID id = selected->observeFormats(
        [self = std::weak_ptr(self_), observed = std::weak_ptr<capture::CameraDevice>(selected)] {
            ui::postToMainThread([self, observed] {
                const auto held = self.lock();
                const auto device = observed.lock();
                if (!held || !*held || !device || (*held)->model_.selectedCamera() != device) return;
                (*held)->selectedCameraFormatsChanged();
            });
        });
    // Made in place: a temporary would end the observation as it is destroyed.
    formatObservation_ = std::make_unique<FormatObservation>(selected, id);
    // Read after the observer is in place, so a change that happens in between is still reported.
    model_.refreshSelectedCameraFormats();
}

// Reads the selected camera's modes afresh and, if they differ from the known ones, publishes
// them, fits the chosen quality and rate to them, and has a running count-in check the camera
// again.
void DeviceDiscovery::refreshSelectedCameraFormats() {
    const CameraDevicePtr camera = model_.selectedCamera();
    if (!camera || model_.permissions().camera() != CaptureAccess::authorized || !camera->isConnected())
        return;
    CameraSupportedModes modes = RecorderCameraFormatCache::modes(
        camera->uniqueID(), true, defaults_, [&camera] { return scannedModes(*camera); });
    const CameraModes& known = host_.cameraModes();
    const auto entry = known.find(camera->uniqueID());
    // Unchanged modes end it here, so a report without effect does not restart the camera check of
    // a count-in.
    if (entry != known.end() && entry->second == modes) return;
    // The host hands out its map read-only, so a copy is changed and stored whole; the other
    // cameras keep their entries.
    auto all = known;
    all[camera->uniqueID()] = std::move(modes);
    host_.setCameraModes(std::move(all));
    // Has to follow the storing, because the reconciling reads the modes back from the host.
    model_.reconcileCameraMode();
    if (model_.phase() == RecorderModel::Phase::countdown) host_.checkStartupCameraAgain();
}

// Format reports count during setup and until capture starts; after that the camera's settings are
// left as they are.
void DeviceDiscovery::selectedCameraFormatsChanged() {
    if (!model_.showsSetup() || model_.captureStarting()) return;
    model_.refreshSelectedCameraFormats();
}

// Keeps the chosen quality if the camera offers any rate for it, and otherwise takes the first of
// 4K, 1080 and 720 that has one. If none has, nothing is changed and cameraModeIssue() reports the
// lack of a supported mode.
void DeviceDiscovery::reconcileCameraMode() {
    const CameraSupportedModes modes = selectedCameraModes();
    const CameraQuality chosen = model_.cameraQuality();
    const std::array<CameraQuality, 4> order{chosen, CameraQuality::uhd4K, CameraQuality::hd1080,
                                             CameraQuality::hd720};
    for (const CameraQuality quality : order) {
        const auto rates = modes.find(quality);
        if (rates == modes.end() || rates->second.empty()) continue;
        if (quality != model_.cameraQuality()) model_.setCameraQuality(quality);
        const std::vector<int>& list = rates->second;
        const int frameRate = model_.cameraFrameRate();
        if (std::find(list.begin(), list.end(), frameRate) != list.end()) return;
        // The nearest rate; of two as near, the earlier (lower) one.
        int nearest = list.front();
        // For 50 with the rates 24, 30 and 60 the distances are 26, 20 and 10, so 60 is taken. For
        // 45 with 30 and 60 both are 15 away, and the strict comparison keeps 30.
        for (const int rate : list) {
            if (std::abs(rate - frameRate) < std::abs(nearest - frameRate)) nearest = rate;
        }
        model_.setCameraFrameRate(nearest);
        return;
    }
}

// Empty both when no camera is selected and when its modes are not known, so the support checks
// below answer no in either case.
CameraSupportedModes DeviceDiscovery::selectedCameraModes() const {
    const CameraDevicePtr& selected = model_.selectedCamera();
    if (!selected) return {};
    const CameraModes& modes = host_.cameraModes();
    const auto found = modes.find(selected->uniqueID());
    return found == modes.end() ? CameraSupportedModes{} : found->second;
}

bool DeviceDiscovery::supportsCameraQuality(CameraQuality quality) const {
    const CameraSupportedModes modes = selectedCameraModes();
    const auto rates = modes.find(quality);
    // A quality listed without any frame rate counts as unsupported, as it does in
    // reconcileCameraMode().
    return rates != modes.end() && !rates->second.empty();
}

bool DeviceDiscovery::supportsCameraMode(CameraQuality quality, int frameRate) const {
    const CameraSupportedModes modes = selectedCameraModes();
    const auto rates = modes.find(quality);
    return rates != modes.end() &&
           std::find(rates->second.begin(), rates->second.end(), frameRate) != rates->second.end();
}

// Gives the reason the selected camera cannot be used, or nothing when it can. The order goes from
// the general to the particular: without access the map of modes is empty, so testing the mode
// first would blame the camera for a missing permission.
std::optional<std::string> DeviceDiscovery::cameraModeIssue() const {
    if (model_.permissions().camera() != CaptureAccess::authorized) return std::string(kCameraAccessMissing);
    const CameraDevicePtr& selected = model_.selectedCamera();
    if (!selected) return std::string(kNoCamera);
    // Both tests are needed: the selection can hold a device object that is no longer in the
    // current list.
    if (selected->isConnected() && listed(model_.cameras(), selected->uniqueID())) {
        if (model_.supportsCameraMode(model_.cameraQuality(), model_.cameraFrameRate())) return std::nullopt;
        return std::string(kNoSupportedMode);
    }
    return selected->localizedName() + " is disconnected.";
}

// Having no microphone selected is not an issue, since a take can do without one. Permission and
// connection are tested before the signal, and the first hindrance found is the one reported.
std::optional<MicrophoneStartupIssue> DeviceDiscovery::microphoneStartupIssue() const {
    const MicrophoneDevicePtr& selected = model_.selectedMicrophone();
    if (!selected) return std::nullopt;
    if (model_.permissions().microphone() != CaptureAccess::authorized) {
        return MicrophoneStartupIssue::permissionMissing();
    }
    const std::string id = selected->uniqueID();
    const std::vector<MicrophoneDevicePtr>& microphones = model_.microphones();
    // Before the first listing the list is empty for want of a look, so the microphone is taken to
    // be connected.
    const bool connected = !microphonesListed_ || std::any_of(microphones.begin(), microphones.end(),
                                                              [&](const MicrophoneDevicePtr& microphone) {
                                                                  return microphone->uniqueID() == id;
                                                              });
    if (!connected) return MicrophoneStartupIssue::disconnected();
    if (const auto problem = model_.microphoneSignal().problemFound()) {
        // Acceptance silences a signal problem alone; a missing permission or a lost connection
        // has already been returned above.
        if (host_.acceptedMicrophoneWarning()) return std::nullopt;
        return MicrophoneStartupIssue::problem(*problem);
    }
    return std::nullopt;
}

// Brings the camera in line with the setup: it runs when the mode uses it, the preview is visible
// and the camera is usable, and is shut down otherwise. countIn() also calls this when a count is
// called off.
ui::Task<> DeviceDiscovery::prepareCameraPreview() {
    const bool previews = model_.mode() != RecorderModel::Mode::screen && model_.cameraPreviewVisible() &&
                          model_.permissions().camera() == CaptureAccess::authorized &&
                          model_.selectedCamera() && !model_.cameraModeIssue();
    CameraRecorder& camera = model_.cameraRecorder();
    if (!previews) {
        // A failure to stop is of no consequence: the session is shut down all the same.
        (void)co_await camera.stop();
        co_await camera.shutdown();
        co_return;
    }
    // The preview shows the picture alone, so no microphone is configured with it.
    auto configured = co_await camera.configure(model_.selectedCamera()->uniqueID(), std::nullopt,
                                                model_.cameraSettings(), false);
    if (!configured) {
        model_.setError(description(configured.error()));
        co_return;
    }
    co_await camera.startPreview();
}

ui::Task<> DeviceDiscovery::requestCamera() {
    // Whatever the answer, the lists are read again: they show what access allows.
    (void)model_.permissions().requestCamera();
    co_await model_.refresh();
}

// After access is granted, the selected microphone is kept, or the default one chosen if there was
// none, and the list is read again. A refusal changes nothing.
ui::Task<> DeviceDiscovery::requestMicrophone() {
    if (model_.permissions().microphone() == CaptureAccess::denied) {
        // Asking again would not be answered: the user grants it in the settings.
        ui::openMicrophonePrivacySettings();
        co_return;
    }
    if (!model_.permissions().requestMicrophone()) co_return;
    const MicrophoneDevicePtr& selected = model_.selectedMicrophone();
    model_.setSelectedMicrophone(selected ? selected : sources_.defaultMicrophone());
    model_.refreshMicrophones();
}

// The delay is stored for each pairing of camera and microphone, with a key of its own for a
// camera without a microphone. Changing either device therefore changes the value read here; a
// pairing with nothing stored gives 0.
int64_t DeviceDiscovery::cameraDelayMilliseconds() const {
    const CameraDevicePtr& camera = model_.selectedCamera();
    if (!camera) return 0;
    std::optional<std::string> microphoneID;
    if (const MicrophoneDevicePtr& microphone = model_.selectedMicrophone())
        microphoneID = microphone->uniqueID();
    return defaults_.intValue(RecorderCameraDelay::key(camera->uniqueID(), microphoneID)).value_or(0);
}

// Builds the key from the same two ids as the reading method, so the value is found again for that
// pairing. Without a selected camera there is nothing to store it under, and the call does
// nothing.
void DeviceDiscovery::setCameraDelayMilliseconds(int64_t milliseconds) {
    const CameraDevicePtr& camera = model_.selectedCamera();
    if (!camera) return;
    // Announced first, so views showing the delay read the new one when they redraw.
    host_.changed();
    std::optional<std::string> microphoneID;
    if (const MicrophoneDevicePtr& microphone = model_.selectedMicrophone())
        microphoneID = microphone->uniqueID();
    (void)defaults_.set(RecorderCameraDelay::key(camera->uniqueID(), microphoneID),
                        foundation::SettingValue{milliseconds});
}

}  // namespace kiv::recorder
