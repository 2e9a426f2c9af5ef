/*
 * Maps recorder commands to their text names and back through one shared table, and reads a
 * command out of a line of JSON. Decoding takes the string under "command" and looks it up in that
 * same table, so an entry added there serves naming and decoding together.
 */
#include "kiv/recorder/session/recorder_command.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "kiv/foundation/json.hpp"
#include "kiv/foundation/json_fields.hpp"

namespace kiv::recorder {

namespace {

constexpr std::array<std::pair<RecorderCommand, std::string_view>, 9> kNames{{
    {RecorderCommand::pause, "pause"},
    {RecorderCommand::resume, "resume"},
    {RecorderCommand::stop, "stop"},
    {RecorderCommand::cancel, "cancel"},
    {RecorderCommand::restart, "restart"},
    {RecorderCommand::toggleCameraPreview, "toggle-camera-preview"},
    {RecorderCommand::showControls, "show-controls"},
    {RecorderCommand::themeDark, "theme-dark"},
    {RecorderCommand::themeLight, "theme-light"},
}};

}  // namespace

std::string_view commandName(RecorderCommand command) {
    for (const auto& [value, name] : kNames) {
        if (value == command) return name;
    }
    // A command missing from the table gives an empty view, not an error.
    return {};
}

std::optional<RecorderCommand> commandNamed(std::string_view name) {
    for (const auto& [value, text] : kNames) {
        if (text == name) return value;
    }
    return std::nullopt;
}

std::optional<RecorderCommand> decodeCommandLine(std::string_view line) {
    foundation::Result<nlohmann::json> json = foundation::readJson(line);
    // Unparsable text, a failed field read and an unknown name end alike in nullopt, so the caller
    // cannot tell them apart.
    if (!json) return std::nullopt;
    foundation::JsonFields fields(*json);
    const std::string name = fields.string("command");
    if (!fields.ok()) return std::nullopt;
    return commandNamed(name);
}

}  // namespace kiv::recorder
