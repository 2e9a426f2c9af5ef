#pragma once
// The devices of the recorder's model: the cameras, microphones and shareable sources it lists, the
// cameras coming and going, the selected camera's formats and modes, the camera preview and the
// camera delay. The model owns it and delegates its device operations to it; it reads the model's
// published values like any view and writes the device lists through the model's `Host`. Main
// thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/capture/camera_list.hpp"
#include "kiv/capture/microphone.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/recorder/session/recorder_model.hpp"

namespace kiv::foundation {
class SettingsStore;
}

namespace kiv::recorder {

class DeviceDiscovery {
  public:
    using CameraDevicePtr = RecorderModel::CameraDevicePtr;
    using MicrophoneDevicePtr = RecorderModel::MicrophoneDevicePtr;
    using CameraModes = std::map<std::string, CameraSupportedModes>;

    // What the devices need of the model besides its published face.
    class Host {
      public:
        virtual void setSources(std::vector<CaptureSource> sources) = 0;
        virtual void setScreenAccessMissing(bool missing) = 0;
        virtual void setCameras(std::vector<CameraDevicePtr> cameras) = 0;
        virtual void setMicrophones(std::vector<MicrophoneDevicePtr> microphones) = 0;
        // What each camera can record, by unique ID.
        virtual const CameraModes& cameraModes() const = 0;
        virtual void setCameraModes(CameraModes modes) = 0;
        // Announces a change that no stored value shows (the camera delay is kept in the defaults).
        virtual void changed() = 0;
        // The count-in's camera must be set up and checked again before the take.
        virtual void checkStartupCameraAgain() = 0;
        // The user chose to record with the microphone's problem.
        virtual bool acceptedMicrophoneWarning() const = 0;

      protected:
        virtual ~Host() = default;
    };

    // Where the devices come from.
    struct Sources {
        // The cameras: the machine's (CameraList::system()) when none; their comings and goings
        // reach `events`.
        std::shared_ptr<capture::CameraList> cameras;
        // The microphones: capture::listMicrophones when empty.
        std::function<foundation::Result<capture::MicrophoneList>()> listMicrophones;
        // The system's default microphone.
        std::function<MicrophoneDevicePtr()> defaultMicrophone;
        // The displays and windows; none lists no source.
        capture::ShareableContentProvider* screens = nullptr;
        // Where the cameras coming and going are told; the part's own when none.
        CaptureDeviceEvents* events = nullptr;
    };

    // Reads the camera list and watches it. Every reference outlives the part.
    DeviceDiscovery(RecorderModel& model, Host& host, foundation::SettingsStore& defaults, Sources sources);
    ~DeviceDiscovery();
    DeviceDiscovery(const DeviceDiscovery&) = delete;
    DeviceDiscovery& operator=(const DeviceDiscovery&) = delete;

    CaptureDeviceEvents& events() { return *events_; }
    // The selected camera's formats are being observed.
    bool observesCameraFormats() const { return formatObservation_ != nullptr; }
    // Observes the selected camera's formats (none without a camera or camera access) and reads
    // them again.
    void observeSelectedCameraFormats();
    // The selected camera's entry of the model's camera modes; empty without a camera or an entry.
    CameraSupportedModes selectedCameraModes() const;

    // The model's device operations (see RecorderModel).
    ui::Task<> refresh();
    void refreshCameras(bool reloadFormats);
    void refreshMicrophones();
    void refreshSelectedCameraFormats();
    void reconcileCameraMode();
    bool supportsCameraQuality(CameraQuality quality) const;
    bool supportsCameraMode(CameraQuality quality, int frameRate) const;
    std::optional<std::string> cameraModeIssue() const;
    std::optional<MicrophoneStartupIssue> microphoneStartupIssue() const;
    ui::Task<> prepareCameraPreview();
    ui::Task<> requestCamera();
    ui::Task<> requestMicrophone();
    int64_t cameraDelayMilliseconds() const;
    void setCameraDelayMilliseconds(int64_t milliseconds);

  private:
    struct FormatObservation;

    void cameraListChanged();
    // The selected camera's formats changed (main thread).
    void selectedCameraFormatsChanged();

    RecorderModel& model_;
    Host& host_;
    foundation::SettingsStore& defaults_;
    Sources sources_;
    std::unique_ptr<CaptureDeviceEvents> ownEvents_;
    CaptureDeviceEvents* events_ = nullptr;
    // The camera list read, its change observation, and the camera ids it listed when it was last
    // looked at (to tell which came and went).
    std::shared_ptr<capture::CameraList> cameraList_;
    std::optional<capture::ObserverID> cameraListObservation_;
    std::vector<std::string> seenCameraIDs_;
    // The microphone list was read at least once: only then does a microphone missing from it
    // count as disconnected.
    bool microphonesListed_ = false;
    std::unique_ptr<FormatObservation> formatObservation_;
    // Callbacks from other threads hold this weakly and do nothing once the part is gone.
    std::shared_ptr<DeviceDiscovery*> self_;
};

}  // namespace kiv::recorder
