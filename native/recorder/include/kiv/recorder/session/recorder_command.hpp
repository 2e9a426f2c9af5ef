#pragma once
// The host's commands: one JSON object a line on standard input, {"command": "<name>"}.
#include <optional>
#include <string_view>

namespace kiv::recorder {

enum class RecorderCommand {
    pause,
    resume,
    stop,
    cancel,
    restart,
    toggleCameraPreview,
    showControls,
    themeDark,
    themeLight,
};

// The command's name on the wire ("pause", "toggle-camera-preview", ...).
std::string_view commandName(RecorderCommand command);

// The command of an exact, case-sensitive name.
std::optional<RecorderCommand> commandNamed(std::string_view name);

// The command of one input line (without its line feed): a JSON object whose "command" member is a
// string naming one of the commands; other members are ignored. Anything else gives nothing.
std::optional<RecorderCommand> decodeCommandLine(std::string_view line);

}  // namespace kiv::recorder
