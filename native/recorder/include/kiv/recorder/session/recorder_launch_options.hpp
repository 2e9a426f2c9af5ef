#pragma once
// What the host asks of a recorder through its arguments: where take folders go and the launch
// options. Arguments are never rejected: unknown ones are ignored and a missing value falls back to
// the default.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::recorder {

struct RecorderLaunchOptions {
    bool usesExternalControls = false;        // "--menu-bar-controls"
    bool showsFloatingControls = false;       // "--floating-controls"
    bool revealsInFinder = false;             // "--reveal-in-finder"
    bool transcribesAutomatically = true;     // "--no-auto-transcribe" turns it off
    bool removesPausesAutomatically = false;  // "--auto-remove-pauses"
    bool syncsCameraToVoice = true;           // "--no-camera-sync" turns it off
    // "--theme-dark" gives true, else "--theme-light" false; none follows the system.
    std::optional<bool> darkAppearance;

    bool operator==(const RecorderLaunchOptions&) const = default;

    // Each flag counts wherever it stands, also where it is the value of another argument; the
    // executable's path, first in the list, is compared like any other.
    static RecorderLaunchOptions parse(const std::vector<std::string>& arguments);
};

// The folder under which take folders are made: the argument after the first "--output-directory",
// taken as it is (even when it looks like a flag); `defaultRoot` when there is none or it is the
// last argument. A relative folder is taken relative to `workingDirectory`.
std::filesystem::path recorderOutputRoot(const std::vector<std::string>& arguments,
                                         const std::filesystem::path& defaultRoot,
                                         const std::filesystem::path& workingDirectory);

// The user's Videos folder with "KIV Video/Recordings" appended. Not created here.
std::filesystem::path defaultRecorderOutputRoot();

}  // namespace kiv::recorder
