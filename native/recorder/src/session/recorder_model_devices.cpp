// The devices: the lists of sources, cameras and microphones, the selected camera's modes, the
// camera preview and the camera delay.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "kiv/recorder/capture/recorder_camera.hpp"
#include "kiv/recorder/session/listed_microphone.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/ui/main_thread.hpp"
#include "kiv/ui/workspace.hpp"

namespace kiv::recorder {
namespace {

// Reads the capture devices and sources into the model's lists and keeps the selections and camera
// settings in step with them. Camera changes arrive off the main thread, are posted to it, and
// there become connect and disconnect events found by comparing device IDs. A refresh reads
// cameras, then microphones, then screen content, and picks each camera or source selection from
// the lists just stored. Modes are kept per camera ID, and the support checks, the startup issue
// text and the preview all read that same map, so the modes must be stored before the quality and
// rate are reconciled.
constexpr const char* kScreenAccessMissing =
    "KIV Recorder needs permission to record the screen. Turn it on under Screen & System Audio "
    "Recording in System Settings, then open the recorder again.";
constexpr const char* kCameraAccessMissing = "Enable camera access to record with a camera.";
constexpr const char* kNoCamera = "Connect a camera to record with it.";
constexpr const char* kNoSupportedMode = "This camera offers no supported resolution and frame rate.";

// Passed to the format cache inside a callback, so the caller does not read the device's formats
// itself before asking the cache.
CameraSupportedModes scannedModes(const capture::CameraDevice& camera) {
    std::vector<CameraDeviceFormat> formats;
    for (const auto& format : camera.formats()) formats.push_back(CameraDeviceFormat::of(format));
    return CameraRecordingSettings::supportedModes(formats);
}

bool listed(const std::vector<RecorderModel::CameraDevicePtr>& cameras, const std::string& uniqueID) {
    return std::any_of(cameras.begin(), cameras.end(),
                       [&](const auto& camera) { return camera->uniqueID() == uniqueID; });
}

// Null stands both for no ID and for an ID that no listed camera has, so a caller that selects the
// result clears the selection in either case.
RecorderModel::CameraDevicePtr withID(const std::vector<RecorderModel::CameraDevicePtr>& cameras,
                                      const std::optional<std::string>& uniqueID) {
    if (!uniqueID) return nullptr;
    for (const auto& camera : cameras) {
        if (camera->uniqueID() == *uniqueID) return camera;
    }
    return nullptr;
}

}  // namespace

void MainRecorderModel::watchCameraList() {
    cameraList_ = services_.cameras ? services_.cameras
                                    : std::shared_ptr<capture::CameraList>(capture::CameraList::system());
    // The cameras present at the start are recorded as seen, so the first change reports
    // differences from them instead of announcing them all as newly connected.
    for (const auto& camera : cameraList_->devices()) seenCameraIDs_.push_back(camera->uniqueID());
    // The list reports from its hot-plug thread; the model looks on the main thread, where it may
    // be gone already.
    cameraListObservation_ = cameraList_->observeChanges([alive = std::weak_ptr(alive_)] {
        ui::postToMainThread([alive] {
            const auto held = alive.lock();
            if (held && held->model) held->model->cameraListChanged();
        });
    });
}

// Compares IDs in both directions and posts disconnections before connections. With A and B seen
// and B and C listed now, it posts A disconnected, then C connected, and nothing for B. The
// model's own camera list and selection are not changed here; refreshCameras does that.
void MainRecorderModel::cameraListChanged() {
    std::vector<std::string> now;
    for (const auto& camera : cameraList_->devices()) now.push_back(camera->uniqueID());
    using Event = CaptureDeviceEvent;
    for (const auto& id : seenCameraIDs_) {
        if (std::find(now.begin(), now.end(), id) == now.end()) {
            deviceEvents_->post({Event::Change::disconnected, Event::Kind::camera, id});
        }
    }
    for (const auto& id : now) {
        if (std::find(seenCameraIDs_.begin(), seenCameraIDs_.end(), id) == seenCameraIDs_.end()) {
            deviceEvents_->post({Event::Change::connected, Event::Kind::camera, id});
        }
    }
    // Replaced only after both loops, which still need the old IDs to compare against.
    seenCameraIDs_ = std::move(now);
}

// Cameras and microphones come first, so they are up to date even when there is no screen provider
// or the screen content cannot be read.
ui::Task<> MainRecorderModel::refresh() {
    refreshCameras(false);
    refreshMicrophones();
    if (!services_.screens) co_return;
    capture::ShareableContentProvider& provider = *services_.screens;
    // Desktop windows stay in; windows not shown now are left out.
    auto content = provider.content({.onScreenWindowsOnly = true});
    if (!content) {
        // The sources read before stay listed and selectable.
        setScreenAccessMissing(true);
        setError(std::string(kScreenAccessMissing));
        co_return;
    }
    setSources(shareableSources(*content, provider.ownProcessID()));

    // The selection is decided from the one current now, after the content came.
    std::optional<CaptureSource> selection;
    const auto& current = selectedSource_;
    // An area is built anew from its stored rectangle instead of being looked up among the listed
    // sources. The saved area is considered only when nothing is selected and the setting is on,
    // so it does not displace a window or display already chosen.
    if (current && current->asArea()) {
        selection = areaSource(current->asArea()->area);
    } else if (!current && defaults_.boolValue("recorder.recordsArea").value_or(false)) {
        if (const auto saved = RecordingArea::read(defaults_)) selection = areaSource(*saved);
    }
    // Without an area, the source with the same ID is taken from the new list. If it is gone, the
    // first source replaces it; with an empty list the selection is cleared.
    if (!selection && current) {
        const std::string id = current->id();
        const auto found = std::find_if(sources_.begin(), sources_.end(),
                                        [&](const CaptureSource& s) { return s.id() == id; });
        if (found != sources_.end()) selection = *found;
    }
    if (!selection && !sources_.empty()) selection = sources_.front();
    // Stored even when its id is the current one, so the selection holds the new reading.
    setSelectedSource(std::move(selection));
    setScreenAccessMissing(false);
}

void MainRecorderModel::refreshCameras(bool reloadFormats) {
    const auto devices = RecorderCamera::devices(*cameraList_);
    // Must be read before setCameras replaces the list: the countdown branch below needs to know
    // whether the camera had been missing.
    const bool selectedWasListed = selectedCamera_ && listed(cameras_, selectedCamera_->uniqueID());

    std::map<std::string, CameraSupportedModes> modes;
    // Without camera access the map stays empty and replaces the earlier modes, while the cameras
    // themselves are still listed.
    if (services_.permissions.camera() == CaptureAccess::authorized) {
        for (const auto& device : devices) {
            modes[device->uniqueID()] = RecorderCameraFormatCache::modes(
                device->uniqueID(), reloadFormats, defaults_, [&device] { return scannedModes(*device); });
        }
    }
    setCameraModes(std::move(modes));
    setCameras(devices);

    std::vector<std::string> available;
    for (const auto& camera : cameras_) available.push_back(camera->uniqueID());
    std::optional<std::string> current;
    if (selectedCamera_) current = selectedCamera_->uniqueID();
    std::optional<std::string> preferred;
    if (auto stored = RecorderCameraPreference::read(defaults_)) preferred = std::move(stored->id);
    std::optional<std::string> system;
    if (const auto fallback = cameraList_->defaultDevice()) system = fallback->uniqueID();
    const auto picked = RecorderCameraPreference::selectionID(available, current, preferred, system);

    if (phase_ == Phase::countdown && mode_ != Mode::screen) {
        // The take's camera is never swapped during its count-in; only the camera itself coming
        // back is taken up, and then checked again.
        if (!selectedCamera_) return;
        const auto relisted = withID(cameras_, selectedCamera_->uniqueID());
        if (!relisted || !relisted->isConnected()) return;
        if (captureStarting_) return;
        // A camera that was listed before and whose held device is still connected has not been
        // away, so it is left as it is and no new check is asked for.
        if (selectedWasListed && selectedCamera_->isConnected()) return;
        setSelectedCamera(relisted);
        kept_.startupCameraNeedsCheck = true;
        return;
    }
    setSelectedCamera(withID(cameras_, picked));
}

void MainRecorderModel::refreshMicrophones() {
    auto listedMicrophones =
        services_.listMicrophones ? services_.listMicrophones() : capture::listMicrophones();
    std::vector<MicrophoneDevicePtr> devices;
    // A sound server that cannot be reached lists no microphone.
    if (listedMicrophones) {
        for (const auto& microphone : listedMicrophones->microphones)
            devices.push_back(microphoneDevice(microphone));
    }
    // Set even when the listing failed. From then on the empty list counts as an answer, and
    // microphoneStartupIssue reports a selected microphone as disconnected; before the first
    // reading it assumes the microphone is there.
    microphonesListed_ = true;
    setMicrophones(std::move(devices));
}

void MainRecorderModel::refreshSelectedCameraFormats() {
    if (!selectedCamera_ || services_.permissions.camera() != CaptureAccess::authorized ||
        !selectedCamera_->isConnected())
        return;
    const CameraDevicePtr camera = selectedCamera_;
    CameraSupportedModes modes = RecorderCameraFormatCache::modes(
        camera->uniqueID(), true, defaults_, [&camera] { return scannedModes(*camera); });
    const auto known = cameraModes_.find(camera->uniqueID());
    // Unchanged modes end the work here, so a repeated report neither touches the settings nor
    // asks for another camera check during the countdown.
    if (known != cameraModes_.end() && known->second == modes) return;
    auto all = cameraModes_;
    all[camera->uniqueID()] = std::move(modes);
    setCameraModes(std::move(all));
    // Has to follow setCameraModes, since it looks the rates up in the stored map.
    reconcileCameraMode();
    if (phase_ == Phase::countdown) kept_.startupCameraNeedsCheck = true;
}

void MainRecorderModel::selectedCameraFormatsChanged() {
    if (!showsSetup() || captureStarting_) return;
    refreshSelectedCameraFormats();
}

// Moves the quality and frame rate to a pair the selected camera offers. With 4K at 60 chosen and
// a camera offering only 1080 at 24 and 30, the quality becomes 1080 and the rate 30. If no
// quality in the order has a rate, both settings stay as they are and cameraModeIssue reports the
// mismatch.
void MainRecorderModel::reconcileCameraMode() {
    const CameraSupportedModes modes = selectedCameraModes();
    // The current quality leads so that it is kept whenever it has a rate. It may occur twice in
    // the order, which only repeats a lookup that already found nothing.
    const std::array<CameraQuality, 4> order{cameraQuality_, CameraQuality::uhd4K, CameraQuality::hd1080,
                                             CameraQuality::hd720};
    for (const CameraQuality quality : order) {
        const auto rates = modes.find(quality);
        if (rates == modes.end() || rates->second.empty()) continue;
        if (quality != cameraQuality_) setCameraQuality(quality);
        const std::vector<int>& list = rates->second;
        if (std::find(list.begin(), list.end(), cameraFrameRate_) != list.end()) return;
        // The nearest rate; of two as near, the earlier (lower) one.
        int nearest = list.front();
        for (const int rate : list) {
            // The strict comparison keeps the earlier rate on a tie: for 27 with 24 and 30 listed,
            // both are 3 away and 24 stays.
            if (std::abs(rate - cameraFrameRate_) < std::abs(nearest - cameraFrameRate_)) nearest = rate;
        }
        setCameraFrameRate(nearest);
        return;
    }
}

// No camera and a camera without stored modes both give an empty map, so the support checks answer
// false without a case of their own.
CameraSupportedModes MainRecorderModel::selectedCameraModes() const {
    if (!selectedCamera_) return {};
    const auto found = cameraModes_.find(selectedCamera_->uniqueID());
    return found == cameraModes_.end() ? CameraSupportedModes{} : found->second;
}

bool MainRecorderModel::supportsCameraQuality(CameraQuality quality) const {
    const CameraSupportedModes modes = selectedCameraModes();
    const auto rates = modes.find(quality);
    return rates != modes.end() && !rates->second.empty();
}

bool MainRecorderModel::supportsCameraMode(CameraQuality quality, int frameRate) const {
    const CameraSupportedModes modes = selectedCameraModes();
    const auto rates = modes.find(quality);
    return rates != modes.end() &&
           std::find(rates->second.begin(), rates->second.end(), frameRate) != rates->second.end();
}

// Gives the first obstacle in the order access, selection, connection, mode; no value means the
// camera can be used as set.
std::optional<std::string> MainRecorderModel::cameraModeIssue() const {
    if (services_.permissions.camera() != CaptureAccess::authorized) return std::string(kCameraAccessMissing);
    if (!selectedCamera_) return std::string(kNoCamera);
    // Both tests are needed: the held device must report itself connected, and the model's last
    // reading must still list its ID.
    if (selectedCamera_->isConnected() && listed(cameras_, selectedCamera_->uniqueID())) {
        if (supportsCameraMode(cameraQuality_, cameraFrameRate_)) return std::nullopt;
        return std::string(kNoSupportedMode);
    }
    return selectedCamera_->localizedName() + " is disconnected.";
}

std::optional<MicrophoneStartupIssue> MainRecorderModel::microphoneStartupIssue() const {
    if (!selectedMicrophone_) return std::nullopt;
    if (services_.permissions.microphone() != CaptureAccess::authorized) {
        return MicrophoneStartupIssue::permissionMissing();
    }
    const std::string id = selectedMicrophone_->uniqueID();
    const bool connected = !microphonesListed_ || std::any_of(microphones_.begin(), microphones_.end(),
                                                              [&](const MicrophoneDevicePtr& microphone) {
                                                                  return microphone->uniqueID() == id;
                                                              });
    if (!connected) return MicrophoneStartupIssue::disconnected();
    if (const auto problem = microphoneSignal_.problemFound()) {
        // Accepting the warning silences only signal problems. Missing permission and
        // disconnection are tested earlier and are still reported.
        if (kept_.acceptedMicrophoneWarning) return std::nullopt;
        return MicrophoneStartupIssue::problem(*problem);
    }
    return std::nullopt;
}

// The conditions also guard the dereference of the selected camera further down; when one fails,
// the session is closed instead of left running.
ui::Task<> MainRecorderModel::prepareCameraPreview() {
    const bool previews = mode_ != Mode::screen && cameraPreviewVisible_ &&
                          services_.permissions.camera() == CaptureAccess::authorized && selectedCamera_ &&
                          !cameraModeIssue();
    CameraRecorder& camera = *engines_.cameraRecorder;
    if (!previews) {
        // A failure to stop is of no consequence: the session is shut down all the same.
        (void)co_await camera.stop();
        co_await camera.shutdown();
        co_return;
    }
    // The empty second argument is the microphone ID: the preview runs without one, whereas
    // startCameraSegment passes it when recording in camera mode.
    auto configured =
        co_await camera.configure(selectedCamera_->uniqueID(), std::nullopt, cameraSettings(), false);
    if (!configured) {
        setError(description(configured.error()));
        co_return;
    }
    co_await camera.startPreview();
}

ui::Task<> MainRecorderModel::requestCamera() {
    // Whatever the answer, the lists are read again: they show what access allows.
    (void)services_.permissions.requestCamera();
    co_await refresh();
}

ui::Task<> MainRecorderModel::requestMicrophone() {
    if (services_.permissions.microphone() == CaptureAccess::denied) {
        // Asking again would not be answered: the user grants it in the settings.
        ui::openMicrophonePrivacySettings();
        co_return;
    }
    if (!services_.permissions.requestMicrophone()) co_return;
    // A microphone already chosen is kept; the default is taken only when there is none. A refused
    // request returns before this, leaving the selection and list alone.
    setSelectedMicrophone(selectedMicrophone_ ? selectedMicrophone_ : services_.defaultMicrophone());
    refreshMicrophones();
}

// The delay is stored per pairing of camera and microphone, so changing either one can bring up a
// different value. Without a camera, or with nothing stored for the pair, it is 0.
int64_t MainRecorderModel::cameraDelayMilliseconds() const {
    if (!selectedCamera_) return 0;
    std::optional<std::string> microphoneID;
    if (selectedMicrophone_) microphoneID = selectedMicrophone_->uniqueID();
    return defaults_.intValue(RecorderCameraDelay::key(selectedCamera_->uniqueID(), microphoneID))
        .value_or(0);
}

void MainRecorderModel::setCameraDelayMilliseconds(int64_t milliseconds) {
    if (!selectedCamera_) return;
    // Announced first, so views showing the delay read the new one when they redraw.
    changed();
    std::optional<std::string> microphoneID;
    if (selectedMicrophone_) microphoneID = selectedMicrophone_->uniqueID();
    (void)defaults_.set(RecorderCameraDelay::key(selectedCamera_->uniqueID(), microphoneID),
                        foundation::SettingValue{milliseconds});
}

}  // namespace kiv::recorder
