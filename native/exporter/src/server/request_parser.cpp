#include "kiv/exporter/server/request_parser.hpp"

#include <nlohmann/json.hpp>

#include <new>
#include <utility>

#include "kiv/exporter/protocol/decoding_error.hpp"
#include "kiv/exporter/protocol/validate.hpp"
#include "kiv/exporter/protocol/wire_records.hpp"
#include "kiv/foundation/json.hpp"
#include "kiv/foundation/json_fields.hpp"
#include "kiv/foundation/json_record.hpp"
#include "kiv/foundation/line_reader.hpp"

namespace kiv::exporter {

namespace {

using nlohmann::json;

constexpr IntegerRange kFinishFrameRange{1, 2147483646};

// Why a body could not become its command; worded with the command's name by parse.
struct UnknownCommand {};
using CommandFailure = std::variant<UnknownCommand, ValidationError, foundation::JsonReadError>;
using CommandOutcome = foundation::Expected<ExporterCommand, CommandFailure>;

// Reads a body record, then converts it; the first failure of either ends the command.
template <class Wire, class Convert>
CommandOutcome fromBody(const json& line, Convert convert) {
    auto wire = foundation::readRecord<Wire>(line);
    if (!wire) return CommandFailure{wire.error()};
    auto converted = convert(*wire);
    if (!converted) return CommandFailure{converted.error()};
    return ExporterCommand{std::move(converted).value()};
}

template <class T>
Validated<ExporterCommand> as(Validated<T> value, auto make) {
    if (!value) return value.error();
    return ExporterCommand{make(std::move(value).value())};
}

CommandOutcome command(const std::string& name, const json& line) {
    if (name == "effects.list") return ExporterCommand{Command::ListEffects{}};
    if (name == "effects.edit") {
        return fromBody<WireEffectsEdit>(line, [](const WireEffectsEdit& wire) {
            return as(EffectReference::fromWire(wire.effect, "effect"),
                      [](EffectReference effect) { return Command::EditEffect{std::move(effect)}; });
        });
    }
    if (name == "audio.process") {
        return fromBody<WireAudioProcess>(line, [](const WireAudioProcess& wire) {
            return as(AudioProcessJob::fromWire(wire),
                      [](AudioProcessJob job) { return Command::ProcessAudio{std::move(job)}; });
        });
    }
    if (name == "audio.cancel") {
        return fromBody<WireAudioCancel>(line, [](const WireAudioCancel& wire) -> Validated<ExporterCommand> {
            if (wire.target.empty()) {
                return ValidationError{"target must be the id of an audio.process request."};
            }
            return ExporterCommand{Command::CancelAudio{wire.target}};
        });
    }
    if (name == "encode.start") {
        return fromBody<WireEncodeStart>(line, [](const WireEncodeStart& wire) {
            return as(EncodeSettings::fromWire(wire),
                      [](EncodeSettings settings) { return Command::StartEncode{std::move(settings)}; });
        });
    }
    if (name == "encode.finish") {
        return fromBody<WireEncodeFinish>(line, [](const WireEncodeFinish& wire) {
            return as(Validate::integer(wire.frames, "frames", kFinishFrameRange),
                      [](int64_t frames) { return Command::FinishEncode{frames}; });
        });
    }
    if (name == "encode.cancel") return ExporterCommand{Command::CancelEncode{}};
    if (name == "quit") return ExporterCommand{Command::Quit{}};
    return CommandFailure{UnknownCommand{}};
}

std::string message(const std::string& name, const CommandFailure& failure) {
    if (std::holds_alternative<UnknownCommand>(failure)) return "Unknown command \"" + name + "\".";
    if (const auto* invalid = std::get_if<ValidationError>(&failure)) return name + ": " + invalid->message;
    return name + ": " + describe(std::get<foundation::JsonReadError>(failure));
}

// The failure of a request that could not be read whole, with its id and command name when known.
RequestError unreadRequest(std::optional<std::string> id, const std::optional<std::string>& name,
                           std::string_view why) {
    if (!id || id->empty()) return RequestError{std::nullopt, std::string(why)};
    if (!name) return RequestError{std::move(id), std::string(why)};
    return RequestError{std::move(id), *name + ": " + std::string(why)};
}

}  // namespace

namespace {

// parse(), leaving the id and the command name in `id` and `name` as soon as they are read.
foundation::Expected<ExporterRequest, RequestError> parseInto(std::string_view line,
                                                              std::optional<std::string>& id,
                                                              std::optional<std::string>& name) {
    // A number beyond the range of a double, a lone surrogate in a path and a value nested too deep
    // are kept in forms the field readers refuse, so the request keeps its id and is answered with
    // that field's error; a lone surrogate in text that is only carried reads as U+FFFD.
    const auto read = foundation::readJson(line, foundation::JsonReading::answerable);
    if (!read.ok() || !read->is_object()) {
        return RequestError{std::nullopt, "The line is not a JSON object."};
    }
    // The envelope is read leniently: a key of another type than a string reads as absent.
    const json& document = *read;
    foundation::JsonFields envelope(document);
    id = envelope.optionalString("id");
    if (!envelope.ok() || !id || id->empty()) {
        id.reset();
        return RequestError{std::nullopt, "The request has no string id."};
    }
    name = envelope.optionalString("command");
    if (!envelope.ok() || !name) return RequestError{id, "The request has no command."};

    auto parsed = command(*name, document);
    if (!parsed) return RequestError{id, message(*name, parsed.error())};
    return ExporterRequest{std::move(*id), std::move(parsed).value()};
}

}  // namespace

foundation::Expected<ExporterRequest, RequestError> RequestParser::parse(std::string_view line) {
    std::optional<std::string> id;
    std::optional<std::string> name;
    try {
        return parseInto(line, id, name);
    } catch (const std::bad_alloc&) {
        // The id may have been what did not fit: it is read again from the line's head, as a line
        // too large to keep is answered.
        if (!id)
            return unread(
                foundation::DroppedLine::of(line, foundation::DroppedLine::Reason::outOfMemory, "command"));
        return unreadRequest(std::move(id), name, foundation::kRequestOutOfMemory);
    }
}

foundation::Expected<ExporterRequest, RequestError> RequestParser::unread(
    const foundation::DroppedLine& line) {
    if (line.id && !line.id->empty() && line.name) {
        if (*line.name == "quit") return ExporterRequest{*line.id, Command::Quit{}};
        if (*line.name == "encode.cancel") return ExporterRequest{*line.id, Command::CancelEncode{}};
    }
    return unreadRequest(line.id, line.name, line.text());
}

}  // namespace kiv::exporter
