#pragma once
// The player's command line: the parsed options, their validation, and the entry's exit statuses.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "kiv/player/player_error.hpp"

namespace kiv::player {

struct Arguments {
    std::filesystem::path input;
    std::filesystem::path ffmpeg;
    std::string title;
    uint32_t width = 0;  // of the frames FFmpeg produces, not of the window
    uint32_t height = 0;
    double fps = 0;    // frames per second; paces the display only
    double start = 0;  // seconds
};

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // validation, or the event loop could not be created
inline constexpr int kExitUsage = 2;    // the parser refused the command line

// Checks in a fixed order and reports the first fault only.
PlayerStatus validateArguments(const Arguments& arguments);

struct CommandLine {
    std::optional<Arguments> arguments;  // set when the program should go on to play
    int exitStatus = kExitSuccess;       // otherwise, the status to exit with
};

// Parses and validates `argv`. Help and version go to `out`; the parser's usage errors and the error
// report of a validation failure go to `err`.
CommandLine parseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace kiv::player
