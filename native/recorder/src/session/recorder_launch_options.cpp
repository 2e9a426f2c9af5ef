/*
 * Reads the recorder's options from the command line and settles the folder that recordings go to.
 * Flags are matched as whole strings anywhere in the list, and unknown ones are passed over.
 */
#include "kiv/recorder/session/recorder_launch_options.hpp"

#include <algorithm>

#include "kiv/ui/user_folders.hpp"

namespace kiv::recorder {
namespace {

bool hasLaunchFlag(const std::vector<std::string>& arguments, const char* flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

}  // namespace

RecorderLaunchOptions RecorderLaunchOptions::parse(const std::vector<std::string>& arguments) {
    RecorderLaunchOptions options;
    options.usesExternalControls = hasLaunchFlag(arguments, "--menu-bar-controls");
    options.showsFloatingControls = hasLaunchFlag(arguments, "--floating-controls");
    options.revealsInFinder = hasLaunchFlag(arguments, "--reveal-in-finder");
    // On unless switched off, like the camera sync below; the other switches are off unless given.
    options.transcribesAutomatically = !hasLaunchFlag(arguments, "--no-auto-transcribe");
    options.removesPausesAutomatically = hasLaunchFlag(arguments, "--auto-remove-pauses");
    options.syncsCameraToVoice = !hasLaunchFlag(arguments, "--no-camera-sync");
    // Dark wins when both theme flags are present; with neither, darkAppearance keeps its initial
    // value.
    if (hasLaunchFlag(arguments, "--theme-dark")) {
        options.darkAppearance = true;
    } else if (hasLaunchFlag(arguments, "--theme-light")) {
        options.darkAppearance = false;
    }
    return options;
}

std::filesystem::path recorderOutputRoot(const std::vector<std::string>& arguments,
                                         const std::filesystem::path& defaultRoot,
                                         const std::filesystem::path& workingDirectory) {
    std::filesystem::path root = defaultRoot;
    const auto flag = std::find(arguments.begin(), arguments.end(), "--output-directory");
    // Takes the argument after the first occurrence of the flag. A flag at the very end has no
    // value and leaves the default root.
    if (flag != arguments.end() && std::next(flag) != arguments.end()) root = *std::next(flag);
    // Applies to the default root too: "out" with the working directory "/work" gives "/work/out".
    if (root.is_relative()) root = workingDirectory / root;
    return root;
}

std::filesystem::path defaultRecorderOutputRoot() {
    return ui::videosFolder() / "KIV Video" / "Recordings";
}

}  // namespace kiv::recorder
