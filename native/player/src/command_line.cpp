#include <CLI/CLI.hpp>

#include <ostream>

#include "kiv/player/arguments.hpp"

namespace kiv::player {

namespace {

// The parser alone would also take "0x10" or " 3" as integers; the command line takes decimal digits
// only (an optional "+" aside), so every other spelling is a usage error.
const CLI::Validator kDecimalDigits(
    [](std::string& text) -> std::string {
        const size_t first = !text.empty() && text.front() == '+' ? 1 : 0;
        if (first == text.size() || text.find_first_not_of("0123456789", first) != std::string::npos) {
            return "Value " + text + " is not a decimal whole number";
        }
        return {};
    },
    "", "DECIMAL");

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"KIV Works native GPU preview player", "kiv-native-player"};
    app.set_version_flag("-V,--version", KIV_PLAYER_VERSION);

    Arguments arguments;
    std::string input, ffmpeg;
    app.add_option("--input", input)->type_name("INPUT")->required();
    app.add_option("--ffmpeg", ffmpeg)->type_name("FFMPEG")->required();
    app.add_option("--title", arguments.title)->type_name("TITLE")->required();
    app.add_option("--width", arguments.width)->type_name("WIDTH")->required()->check(kDecimalDigits);
    app.add_option("--height", arguments.height)->type_name("HEIGHT")->required()->check(kDecimalDigits);
    app.add_option("--fps", arguments.fps)->type_name("FPS")->required();
    app.add_option("--start", arguments.start)->type_name("START")->default_str("0");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version report success; every other parse failure is a usage error.
        const int parserStatus = app.exit(error, out, err);
        return {std::nullopt, parserStatus == 0 ? kExitSuccess : kExitUsage};
    }
    arguments.input = input;
    arguments.ffmpeg = ffmpeg;

    if (auto valid = validateArguments(arguments); !valid) {
        err << formatErrorReport(valid.error()) << std::flush;
        return {std::nullopt, kExitFailure};
    }
    return {std::move(arguments), kExitSuccess};
}

}  // namespace kiv::player
