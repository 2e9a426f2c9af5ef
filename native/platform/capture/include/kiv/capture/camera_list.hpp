#pragma once
// The cameras of the machine: one object a plugged-in camera, with the formats it can deliver.
//
// A device object stays the same while its camera stays plugged in; once the camera goes, the
// object reports not connected and a camera plugged in again gets a new object. The list fires its
// change observers when cameras come or go, and a device its formats observers when its formats
// change. Observers run on the thread that noticed the change (the hot-plug watcher's own thread
// for V4L2 cameras, the caller's for scripted ones), without any lock of the list held, so they
// may read the list and its devices.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kiv::capture {

// Frames per second a camera can deliver, both bounds inclusive.
struct FrameRateRange {
    double minFrameRate = 0;
    double maxFrameRate = 0;
    bool operator==(const FrameRateRange&) const = default;
};

// One pixel format at one frame size.
struct CameraFormat {
    // The pixel format as a four-character code, first character in the highest byte
    // (foundation::fourCharCode("YUYV")).
    uint32_t mediaSubtype = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<FrameRateRange> frameRateRanges;
    bool operator==(const CameraFormat&) const = default;
};

// The kinds of synthetic camera: a moving pattern, a black picture, a picture that never changes,
// no pictures at all, and a camera whose session never starts.
enum class SyntheticCameraKind { pattern, black, frozen, none, neverStarts };

// The word KIV_TEST_CAMERA names a kind by ("never-starts" for neverStarts).
std::string syntheticCameraKindName(SyntheticCameraKind kind);
std::optional<SyntheticCameraKind> syntheticCameraKindFromName(const std::string& name);

// What a camera list knows of one camera when it looks.
struct CameraDescription {
    std::string uniqueID;
    std::string localizedName;
    std::vector<CameraFormat> formats;
    std::optional<CameraFormat> activeFormat;
    // The device node a V4L2 camera is opened by; empty for other cameras.
    std::string devicePath;
    // Set for synthetic cameras: what their pictures show.
    std::optional<SyntheticCameraKind> synthetic;
};

using ObserverID = uint64_t;

class CameraList;

class CameraDevice {
  public:
    explicit CameraDevice(CameraDescription description);

    const std::string& uniqueID() const { return uniqueID_; }
    const std::string& localizedName() const { return localizedName_; }
    const std::string& devicePath() const { return devicePath_; }
    const std::optional<SyntheticCameraKind>& synthetic() const { return synthetic_; }

    bool isConnected() const;
    std::vector<CameraFormat> formats() const;
    std::optional<CameraFormat> activeFormat() const;

    // Called after the formats have changed.
    ObserverID observeFormats(std::function<void()> observer);
    void removeFormatsObserver(ObserverID id);

  private:
    friend class CameraList;

    // Returns whether anything changed.
    bool replaceFormats(std::vector<CameraFormat> formats, std::optional<CameraFormat> active);
    void disconnect();
    void notifyFormatsChanged();

    const std::string uniqueID_;
    const std::string localizedName_;
    const std::string devicePath_;
    const std::optional<SyntheticCameraKind> synthetic_;

    mutable std::mutex mutex_;
    bool connected_ = true;
    std::vector<CameraFormat> formats_;
    std::optional<CameraFormat> activeFormat_;
    std::map<ObserverID, std::function<void()>> observers_;
    ObserverID nextObserver_ = 1;
};

class CameraList {
  public:
    virtual ~CameraList() = default;

    // The connected cameras; for V4L2 in the order of their device numbers.
    std::vector<std::shared_ptr<CameraDevice>> devices() const;
    // The first listed camera.
    std::shared_ptr<CameraDevice> defaultDevice() const;
    std::shared_ptr<CameraDevice> device(const std::string& uniqueID) const;

    // Called after cameras came or went.
    ObserverID observeChanges(std::function<void()> observer);
    void removeChangeObserver(ObserverID id);

    // The cameras of this machine: the synthetic cameras KIV_TEST_CAMERA lists when it is set
    // (an empty value lists none), the V4L2 cameras otherwise.
    static std::unique_ptr<CameraList> system();

  protected:
    // Puts the list in step with what was seen, in order: a camera already listed under the same
    // id keeps its object (its formats brought up to date), a new one gets a new object, and one
    // no longer seen is disconnected. Fires the change observers when cameras came or went, and a
    // kept device's formats observers when its formats changed.
    void update(std::vector<CameraDescription> seen);
    // Disconnects and drops the cameras for which `gone` is true, firing the change observers.
    void remove(const std::function<bool(const CameraDevice&)>& gone);

  private:
    void notifyChanged();

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<CameraDevice>> devices_;
    std::map<ObserverID, std::function<void()>> observers_;
    ObserverID nextObserver_ = 1;
};

// Formats every synthetic camera offers: 1280 × 720 and 1920 × 1080 at 1 to 60 fps and
// 3840 × 2160 at 1 to 30 fps, all in '420v'.
std::vector<CameraFormat> syntheticCameraFormats();

// A camera list that tests script: cameras are plugged and unplugged, and their formats changed,
// by call.
class ScriptedCameraList final : public CameraList {
  public:
    // Adds a camera at the end of the list. A listed camera with the same id is described anew in
    // its place: it keeps its object when only its formats differ.
    std::shared_ptr<CameraDevice> plug(CameraDescription camera);
    void unplug(const std::string& uniqueID);
    void changeFormats(const std::string& uniqueID, std::vector<CameraFormat> formats,
                       std::optional<CameraFormat> active = std::nullopt);

    // The synthetic cameras of a KIV_TEST_CAMERA value: comma-separated kinds, in order. Each gets
    // the id "kiv-test-camera-<n>-<kind>" (n counting from 1) and a name naming its kind. A word
    // that names no kind is left out and reported in `unknown`.
    static std::unique_ptr<ScriptedCameraList> synthetic(const std::string& kinds,
                                                         std::vector<std::string>* unknown = nullptr);

  private:
    std::vector<CameraDescription> scripted_;
};

}  // namespace kiv::capture
