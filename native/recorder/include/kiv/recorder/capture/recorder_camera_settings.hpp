#pragma once
// The one-shot camera mode: the host starts the recorder only to learn the cameras and the
// preferred one, or to store the preferred camera. It runs before anything else, without a display,
// a window or the single-instance lock, and answers with one compact JSON line.
#include <optional>
#include <string>
#include <vector>

#include "kiv/capture/camera_list.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/foundation/settings.hpp"
#include "kiv/recorder/capture/recorder_camera.hpp"

namespace kiv::recorder {

struct RecorderCameraSettings {
    static constexpr const char* kIDRequired = "A camera ID is required.";
    static constexpr const char* kUnavailable = "The selected camera is unavailable.";

    // Every camera found, in the order found.
    std::vector<RecorderCamera> cameras;
    // The stored preference after any change this run made, printed as stored.
    std::optional<RecorderCamera> preferredCamera;

    // {"cameras":[{"id":...,"name":...},...],"preferredCamera":{...}}, compact, every "/" as "\/",
    // text as UTF-8; "preferredCamera" only when there is one.
    foundation::Result<std::string> encode() const;

    // Whether the arguments ask for the mode: "--camera-settings" or "--set-camera" among them.
    static bool isAsked(const std::vector<std::string>& arguments);

    // Runs the mode on `cameras` and `defaults`: stores the camera after the first "--set-camera"
    // (an empty id clears the preference), then gives the line to print, without its line feed, or
    // the message of the failure. A missing or unknown id fails before anything is stored.
    static foundation::Result<std::string> run(const std::vector<std::string>& arguments,
                                               const capture::CameraList& cameras,
                                               foundation::SettingsStore& defaults);

    // The process's mode, with the machine's cameras and the recorder's defaults: false when the
    // arguments do not ask for it; true once the line is on standard output. A failure writes its
    // message and a line feed on standard error and ends the process with status 1.
    static bool handle(const std::vector<std::string>& arguments);
};

}  // namespace kiv::recorder
