#pragma once
// What the recorder remembers about cameras between runs, all in its settings store: the preferred
// camera, the camera delay of each pair of camera and microphone, and the modes each camera offers.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/capture/camera_list.hpp"
#include "kiv/foundation/json.hpp"
#include "kiv/foundation/settings.hpp"
#include "kiv/recorder/capture/camera_recording_settings.hpp"

namespace kiv::recorder {

// One camera as it is stored and printed.
struct RecorderCamera {
    std::string id;
    std::string name;

    bool operator==(const RecorderCamera&) const = default;

    static RecorderCamera of(const capture::CameraDevice& device);
    // {"id": ..., "name": ...}
    foundation::JsonValue json() const;

    // The video capture devices, in the order the list gives them.
    static std::vector<std::shared_ptr<capture::CameraDevice>> devices(const capture::CameraList& cameras);
};

// The preferred camera, kept under "recorder.camera".
class RecorderCameraPreference {
  public:
    static constexpr std::string_view kKey = "recorder.camera";

    // None when nothing is stored, or when the id or the name is not a text or is empty.
    static std::optional<RecorderCamera> read(const foundation::SettingsStore& defaults);
    // None removes the stored preference.
    static void save(const std::optional<RecorderCamera>& camera, foundation::SettingsStore& defaults);

    // The camera to select after the list is refreshed: the first of current, preferred and system
    // that is available, else the first available one.
    static std::optional<std::string> selectionID(const std::vector<std::string>& available,
                                                  const std::optional<std::string>& current,
                                                  const std::optional<std::string>& preferred,
                                                  const std::optional<std::string>& system);
};

// The camera delay in milliseconds, one integer setting for each pair of camera and microphone.
class RecorderCameraDelay {
  public:
    static constexpr int64_t kMaximum = 3000;

    // The delay of an editor's text: ASCII digits only, between white space, 0 to 3000.
    static std::optional<int64_t> parse(std::string_view text);
    // "recorder.cameraDelay.v1." + base64(camera id) + "." + base64(microphone id, or the empty text).
    static std::string key(std::string_view cameraID, const std::optional<std::string>& microphoneID);
};

// The modes each camera offers, kept under "recorder.cameraFormats.v1." + the camera's id so that a
// refresh need not scan every camera's formats again.
class RecorderCameraFormatCache {
  public:
    static std::string key(std::string_view cameraID);

    // The stored modes when there are any and no reload is asked for; otherwise the scan's, which
    // then replace what is stored (nothing stays stored for a camera without modes).
    static CameraSupportedModes modes(std::string_view cameraID, bool reload,
                                      foundation::SettingsStore& defaults,
                                      const std::function<CameraSupportedModes()>& scan);

    // The stored form: a compact JSON array alternating a quality's raw value and its rates.
    static std::string encode(const CameraSupportedModes& modes);
    // Every quality present in the result. None for anything but such an array of known qualities
    // with whole rates among the recorder's frame rates; a quality given twice counts as given last.
    static std::optional<CameraSupportedModes> decode(std::string_view data);
};

}  // namespace kiv::recorder
