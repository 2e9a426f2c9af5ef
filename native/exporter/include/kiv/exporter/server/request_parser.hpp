#pragma once
// Turns one request line into a typed command, or into the exact text the host is told about why
// the line could not be taken. Stateless: each call reads its line on its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/exporter/audio/audio_process_job.hpp"
#include "kiv/exporter/effects/effect_reference.hpp"
#include "kiv/exporter/protocol/encode_settings.hpp"
#include "kiv/foundation/line_reader.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::exporter {

struct Command {
    Command() = delete;

    struct EditEffect {
        EffectReference effect;
    };
    struct ProcessAudio {
        AudioProcessJob job;
    };
    struct CancelAudio {
        std::string target;  // never empty
    };
    struct StartEncode {
        EncodeSettings settings;
    };
    struct FinishEncode {
        int64_t frames = 0;  // 1...2147483646
    };
    struct ListEffects {};
    struct CancelEncode {};
    struct Quit {};
};

using ExporterCommand =
    std::variant<Command::EditEffect, Command::ProcessAudio, Command::CancelAudio, Command::StartEncode,
                 Command::FinishEncode, Command::ListEffects, Command::CancelEncode, Command::Quit>;

struct ExporterRequest {
    std::string id;  // never empty
    ExporterCommand command;
};

struct RequestError {
    std::optional<std::string> id;  // none when the line had no usable id: nobody can be answered
    std::string message;

    bool operator==(const RequestError&) const = default;
};

struct RequestParser {
    RequestParser() = delete;

    // One line of UTF-8 JSON without its line end. Reads the envelope ("id", "command") leniently,
    // then the command's body from the same top-level object. A line too large to read in the
    // memory left fails as that request, with its id and command name when they were read.
    static foundation::Expected<ExporterRequest, RequestError> parse(std::string_view line);

    // A line the reader did not keep fails as the request its head names, in the words of parse:
    // "<command>: " and the reason, or the reason alone without a command; without an id (or with
    // an empty one) nobody is answered. A quit and an encode.cancel, which read nothing more of
    // their line, are those commands all the same.
    static foundation::Expected<ExporterRequest, RequestError> unread(const foundation::DroppedLine& line);
};

}  // namespace kiv::exporter
