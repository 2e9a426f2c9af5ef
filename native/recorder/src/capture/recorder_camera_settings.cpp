/*
 * Answers camera requests given as command-line flags with one line of JSON: the cameras and, if
 * one is stored, the preferred camera. handle fetches the system's cameras and the settings store
 * and passes both to run, which applies a requested change and then encodes the answer. Because
 * run gets its inputs as parameters and returns a Result, output and process exit stay in handle
 * alone.
 */
#include "kiv/recorder/capture/recorder_camera_settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "kiv/foundation/json.hpp"
#include "kiv/foundation/log.hpp"
#include "kiv/recorder/session/recorder_defaults.hpp"

namespace kiv::recorder {
namespace {

bool hasCameraFlag(const std::vector<std::string>& arguments, const char* flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

}  // namespace

foundation::Result<std::string> RecorderCameraSettings::encode() const {
    foundation::JsonValue list = foundation::JsonValue::array();
    for (const auto& camera : cameras) list.push(camera.json());
    foundation::JsonValue line = foundation::JsonValue::object();
    line.set("cameras", std::move(list));
    // Without a stored preference the key is left out altogether, not written as null.
    if (preferredCamera) line.set("preferredCamera", preferredCamera->json());
    return foundation::writeJson(
        line, foundation::JsonWriteOptions{.pretty = false, .sortKeys = false, .escapeSlashes = true});
}

bool RecorderCameraSettings::isAsked(const std::vector<std::string>& arguments) {
    return hasCameraFlag(arguments, "--camera-settings") || hasCameraFlag(arguments, "--set-camera");
}

foundation::Result<std::string> RecorderCameraSettings::run(const std::vector<std::string>& arguments,
                                                            const capture::CameraList& cameras,
                                                            foundation::SettingsStore& defaults) {
    RecorderCameraSettings settings;
    for (const auto& device : RecorderCamera::devices(cameras))
        settings.cameras.push_back(RecorderCamera::of(*device));

    const auto flag = std::find(arguments.begin(), arguments.end(), "--set-camera");
    if (flag != arguments.end()) {
        // A flag at the very end has no value after it; this has to be checked before the next
        // line dereferences that position.
        if (std::next(flag) == arguments.end()) return foundation::Error{kIDRequired};
        const std::string& id = *std::next(flag);
        const auto found = std::find_if(settings.cameras.begin(), settings.cameras.end(),
                                        [&](const RecorderCamera& camera) { return camera.id == id; });
        // An empty id is a request to clear the preference, so it skips the lookup. Any other id
        // must match a listed camera, which also makes it valid to dereference found below. An
        // unknown id returns here, before anything is saved.
        if (!id.empty() && found == settings.cameras.end()) return foundation::Error{kUnavailable};
        RecorderCameraPreference::save(id.empty() ? std::nullopt : std::optional<RecorderCamera>(*found),
                                       defaults);
    }
    // Read after the save, so the answer reports what the store now holds and not merely what was
    // asked for.
    settings.preferredCamera = RecorderCameraPreference::read(defaults);
    return settings.encode();
}

// Returns false before touching cameras or settings when neither flag is present, so the caller
// can go on with its own arguments. A failed run does not return: its message goes to standard
// error and the process exits with status 1.
bool RecorderCameraSettings::handle(const std::vector<std::string>& arguments) {
    if (!isAsked(arguments)) return false;
    const auto cameras = capture::CameraList::system();
    foundation::SettingsStore defaults = recorderDefaults();
    const auto line = run(arguments, *cameras, defaults);
    if (!line.ok()) {
        foundation::LineLog("", STDERR_FILENO).write(line.error().message);
        std::exit(1);
    }
    // The line and its feed in one write: the host reads nothing until the line is whole.
    foundation::LineLog("", STDOUT_FILENO).write(line.value());
    return true;
}

}  // namespace kiv::recorder
