/*
 * Turns the words of a command line into one typed action, or into an error that tells the user
 * what is wrong. `parseAction` takes the command and the input movie from the first two words and
 * hands the rest to `parseOptions` for bake and estimate or to `parseRender` for render. Those
 * walk through name and value pairs, using shared helpers for numbers, paths, the choke and the
 * model, and stop at the first problem. The movie paths are not checked on disk here, but a model
 * directory is looked up and a corrections file is read while parsing.
 */
#include "kiv/cutout/cutout_action.hpp"

#include <locale.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <system_error>
#include <type_traits>

namespace kiv::cutout {

namespace {

namespace fs = std::filesystem;
using Words = std::span<const std::string>;

// The "C" locale, so that a number's decimal point is "." whatever the user's locale says.
locale_t cLocale() {
    // Made once, on first use, and kept for the life of the process.
    static const locale_t kLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return kLocale;
}

// The whole text as a number. strtod also takes a leading blank, which a value must not have, and
// it reads "+3", "inf" and "nan", which then meet the range tests.
template <class Float>
std::optional<Float> wholeNumber(const std::string& text) {
    // Empty text has to be refused here: strtod would stop at its start, which is also its end,
    // and the test below would accept it as 0.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    char* end = nullptr;
    Float value;
    // Reading straight to float rounds once; going through double would round twice and could give
    // a neighbouring value.
    if constexpr (std::is_same_v<Float, float>) {
        value = strtof_l(text.c_str(), &end, cLocale());
    } else {
        value = strtod_l(text.c_str(), &end, cLocale());
    }
    // The parser stops at the first character it cannot use, so "1.5s" ends before the "s" and is
    // refused.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// An optional sign and decimal digits, nothing else, within 64 bits.
std::optional<int64_t> wholeInteger(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Digits must follow the one optional sign, so "-" and "+-3" are refused.
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Overflow past 64 bits shows up as an error, and trailing text such as in "12a" as an end
    // that comes too early.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (negative) {
        // The negative range reaches one further than the positive: a magnitude of 2^63 is valid
        // here and is refused below.
        if (magnitude > uint64_t{1} << 63) return std::nullopt;
        // Subtracting in unsigned arithmetic wraps instead of overflowing: 5 becomes 2^64 - 5,
        // which converts to -5. This also works for 2^63, whose positive value has no signed form.
        return static_cast<int64_t>(0 - magnitude);
    }
    if (magnitude > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

// A path as typed: absolute unchanged, relative joined to the current folder without normalising.
fs::path location(const std::string& word) {
    const fs::path path(word);
    if (path.is_absolute()) return path;
    std::error_code error;
    // If the current folder cannot be found, `current` is empty and the join gives back the
    // relative path as typed.
    const fs::path current = fs::current_path(error);
    return current / path;
}

CutoutResult<fs::path> validatedModelDirectory(const std::string& word) {
    fs::path folder = location(word).lexically_normal();
    // A trailing slash survives normalising as an empty file name, so "/a/models/" is cut back to
    // "/a/models". The root has no relative part and stays as it is.
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    std::error_code error;
    // A lookup that fails with an error also counts as not existing, and the message shows the
    // full normalised path.
    if (!fs::exists(folder, error)) {
        return CutoutError::failed("The model directory does not exist: " + folder.string());
    }
    return folder;
}

CutoutResult<float> choke(const std::string& value) {
    const auto number = wholeNumber<float>(value);
    // Both ends are allowed. The range test is negated so that NaN, which the number parser lets
    // through, fails it.
    if (!number || !(*number >= -0.25f && *number <= 0.25f)) {
        return CutoutError::usage("--choke must be between -0.25 and 0.25.");
    }
    return *number;
}

CutoutResult<std::string> model(const std::string& value) {
    if (value.empty()) return CutoutError::usage("--model needs a model identifier.");
    return value;
}

// The options of bake and estimate.
struct CommandOptions {
    // An empty `from` or `to` means the option was not given, which differs from a start of 0.
    std::optional<double> from;
    std::optional<double> to;
    float choke = kDefaultChoke;
    std::vector<CorrectionStroke> corrections;
    std::string model;
    std::optional<fs::path> modelDirectory;
};

CutoutResult<CommandOptions> parseOptions(Words words, const std::string& defaultModel) {
    CommandOptions options;
    options.model = defaultModel;
    // An option name takes the next word as its value, whatever that word looks like, so `i` moves
    // on twice. A repeated option replaces the earlier value.
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& name = words[i];
        // The one option here without a value; it is accepted and changes nothing in the result.
        if (name == "--json") continue;
        // Comes before the name is looked at, so an unknown option at the very end is reported as
        // lacking a value.
        if (i + 1 == words.size()) return CutoutError::usage(name + " needs a value.");
        const std::string& value = words[++i];
        if (name == "--from") {
            const auto seconds = wholeNumber<double>(value);
            // The finite test is needed because infinity would pass the comparison with 0. A start
            // of 0 is valid, while an end must be above 0.
            if (!seconds || !std::isfinite(*seconds) || !(*seconds >= 0)) {
                return CutoutError::usage(name + " needs a valid number of seconds.");
            }
            options.from = *seconds;
        } else if (name == "--to") {
            const auto seconds = wholeNumber<double>(value);
            if (!seconds || !std::isfinite(*seconds) || !(*seconds > 0)) {
                return CutoutError::usage(name + " needs a valid number of seconds.");
            }
            options.to = *seconds;
        } else if (name == "--choke") {
            auto parsed = choke(value);
            if (!parsed) return parsed.error();
            options.choke = *parsed;
        } else if (name == "--model") {
            auto parsed = model(value);
            if (!parsed) return parsed.error();
            options.model = std::move(*parsed);
        } else if (name == "--models-directory") {
            auto folder = validatedModelDirectory(value);
            if (!folder) return folder.error();
            options.modelDirectory = std::move(*folder);
        } else if (name == "--format") {
            // The only output format; the message names the program the host knows.
            if (value != "hevc-alpha")
                return CutoutError::failed("KIVCutout writes only native HEVC with alpha.");
        } else if (name == "--corrections") {
            auto strokes = correctionsFromArgument(value);
            if (!strokes) return strokes.error();
            options.corrections = std::move(*strokes);
        } else {
            return CutoutError::usage("Unknown option: " + name);
        }
    }
    // Waits until the loop is done because the two options can come in either order. Equal times
    // are refused, as the range would be empty.
    if (options.from && options.to && !(*options.to > *options.from)) {
        return CutoutError::usage("--to must be greater than --from.");
    }
    return options;
}

CutoutResult<CutoutRequest> parseRender(fs::path input, fs::path output, Words words,
                                        const std::string& defaultModel) {
    CutoutRequest request;
    request.input = std::move(input);
    request.output = std::move(output);
    request.model = defaultModel;
    // Here all options take a value and `--json` has no special case, so render rejects it as
    // unknown or as lacking a value.
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& name = words[i];
        // A missing value is told before the name is looked at.
        if (i + 1 == words.size()) return CutoutError::usage(name + " needs a value.");
        const std::string& value = words[++i];
        if (name == "--frames") {
            const auto frames = wholeInteger(value);
            // Text that is not a whole number, such as "2.5", gets the same message as 0 or a
            // negative count.
            if (!frames || *frames < 1) return CutoutError::usage("--frames needs a positive integer.");
            request.frameLimit = *frames;
        } else if (name == "--choke") {
            auto parsed = choke(value);
            if (!parsed) return parsed.error();
            request.choke = *parsed;
        } else if (name == "--model") {
            auto parsed = model(value);
            if (!parsed) return parsed.error();
            request.model = std::move(*parsed);
        } else if (name == "--models-directory") {
            auto folder = validatedModelDirectory(value);
            if (!folder) return folder.error();
            request.modelDirectory = std::move(*folder);
        } else {
            return CutoutError::usage("Unknown option: " + name);
        }
    }
    return request;
}

}  // namespace

CutoutResult<CutoutAction> parseAction(const std::vector<std::string>& words,
                                       const std::string& defaultModel) {
    if (words.empty()) return CutoutError::usage(kCutoutUsage);
    const std::string& command = words[0];
    // The count is tested before the command is recognised, so an unknown command on its own is
    // told that the input movie is missing.
    if (words.size() < 2) return CutoutError::usage("An input movie is required.");
    fs::path input = location(words[1]);
    // A view into `words`, not a copy. Taking it from the third word on is valid because there are
    // at least two, and it may be empty.
    const Words rest = Words(words).subspan(2);

    if (command == "bake") {
        if (rest.empty()) return CutoutError::usage("Bake requires an output directory.");
        // The output directory is the first of the remaining words, so the options begin after it.
        auto options = parseOptions(rest.subspan(1), defaultModel);
        if (!options) return options.error();
        return CutoutAction(BakeRequest{std::move(input), location(rest[0]), options->from, options->to,
                                        options->choke, std::move(options->corrections),
                                        std::move(options->model), std::move(options->modelDirectory)});
    }
    if (command == "estimate") {
        // The choke and the corrections are checked like a bake's, then dropped.
        auto options = parseOptions(rest, defaultModel);
        if (!options) return options.error();
        return CutoutAction(EstimateRequest{std::move(input), options->from, options->to,
                                            std::move(options->model), std::move(options->modelDirectory)});
    }
    if (command == "capabilities" || command == "validate") {
        if (!rest.empty()) {
            std::string name = command;
            // Makes the message start with a capital, as in "Validate accepts one input movie."
            // The cast is there because toupper is undefined for negative char values.
            name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
            return CutoutError::usage(name + " accepts one input movie.");
        }
        if (command == "capabilities") return CutoutAction(CapabilitiesCommand{std::move(input)});
        return CutoutAction(ValidateCommand{std::move(input)});
    }
    // A render without an output path skips this branch and ends in the usage error at the bottom.
    if (command == "render" && !rest.empty()) {
        auto request = parseRender(std::move(input), location(rest[0]), rest.subspan(1), defaultModel);
        if (!request) return request.error();
        return CutoutAction(std::move(*request));
    }
    // Unknown commands with an input path arrive here too and get the same message.
    return CutoutError::usage("Render requires input and output movie paths.");
}

}  // namespace kiv::cutout
