#pragma once
// The raw records of request bodies: the keys and JSON types of each command's parameters, read
// from the request line's top-level object beside "id" and "command", before any check of
// their values. Keys a record does not name are ignored; for an optional key, absent and null
// both mean "not given". decode reads a parsed line.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/exporter/Protocol/decoding_error.hpp"

namespace kiv::exporter {

struct WireEffect {
    std::string key;
    std::optional<std::string> state;

    bool operator==(const WireEffect&) const = default;
};

struct WireEffectsEdit {
    WireEffect effect;

    static Decoded<WireEffectsEdit> decode(const nlohmann::json& line);
};

struct WireAudioProcess {
    std::string input;
    std::string output;
    std::optional<std::vector<WireEffect>> chain;
    std::optional<int64_t> channels;

    static Decoded<WireAudioProcess> decode(const nlohmann::json& line);
};

struct WireAudioCancel {
    std::string target;

    static Decoded<WireAudioCancel> decode(const nlohmann::json& line);
};

struct WireEncodeStart {
    struct Video {
        std::string codec;
        int64_t width = 0;
        int64_t height = 0;
        int64_t frameRateNumerator = 0;
        int64_t frameRateDenominator = 0;
        std::optional<double> bitrate;
        std::optional<double> keyFrameIntervalSeconds;
        std::optional<int64_t> frames;
    };
    struct Audio {
        std::string input;
        std::string codec;
        std::optional<double> bitrate;
    };

    std::string output;
    std::string container;
    Video video;
    std::optional<Audio> audio;

    static Decoded<WireEncodeStart> decode(const nlohmann::json& line);
};

struct WireEncodeFinish {
    int64_t frames = 0;

    static Decoded<WireEncodeFinish> decode(const nlohmann::json& line);
};

}  // namespace kiv::exporter
