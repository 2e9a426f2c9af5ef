/*
 * Declares plain structs that hold a request's parameters as typed but unjudged values. Each
 * struct pairs its members with a static jsonFields() tuple that ties a JSON key to a member
 * pointer, and the field-list reader walks that tuple to fill the struct. Records nest, so an
 * inner struct's own list describes its part of the object. A member left out of the tuple still
 * compiles but is not filled from the line, so a new key needs both.
 */
#pragma once
// The raw records of request bodies: the keys and JSON types of each command's parameters, read
// from the request line's top-level object beside "id" and "command", before any check of
// their values. Keys a record does not name are ignored; for an optional key, absent and null
// both mean "not given". foundation::readRecord reads a parsed line by the record's field list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/exporter/protocol/decoding_error.hpp"
#include "kiv/foundation/json_record.hpp"

namespace kiv::exporter {

using foundation::jsonField;

struct WireEffect {
    std::string key;
    std::optional<std::string> state;

    bool operator==(const WireEffect&) const = default;

    // Static and constexpr because the list belongs to the type: it holds member pointers, not
    // values, so no record is needed to ask for it.
    static constexpr auto jsonFields() {
        return std::tuple{jsonField("key", &WireEffect::key), jsonField("state", &WireEffect::state)};
    }
};

struct WireEffectsEdit {
    WireEffect effect;

    bool operator==(const WireEffectsEdit&) const = default;
    static constexpr auto jsonFields() { return std::tuple{jsonField("effect", &WireEffectsEdit::effect)}; }
};

struct WireAudioProcess {
    std::string input;
    std::string output;
    // Not given and an empty list stay distinct: `[]` yields an engaged optional with no elements,
    // which compares unequal to nullopt. Elements keep their order, and equality depends on it.
    std::optional<std::vector<WireEffect>> chain;
    std::optional<int64_t> channels;

    bool operator==(const WireAudioProcess&) const = default;
    static constexpr auto jsonFields() {
        using foundation::JsonText;
        return std::tuple{jsonField("input", &WireAudioProcess::input, JsonText::path),
                          jsonField("output", &WireAudioProcess::output, JsonText::path),
                          jsonField("chain", &WireAudioProcess::chain),
                          jsonField("channels", &WireAudioProcess::channels)};
    }
};

struct WireAudioCancel {
    // May still be empty here, while Command::CancelAudio promises a target that is not, so
    // emptiness has to be ruled out between the two.
    std::string target;

    bool operator==(const WireAudioCancel&) const = default;
    static constexpr auto jsonFields() { return std::tuple{jsonField("target", &WireAudioCancel::target)}; }
};

struct WireEncodeStart {
    struct Video {
        std::string codec;
        int64_t width = 0;
        int64_t height = 0;
        // Two integers keep the rate exact: 30000 over 1001 stands for about 29.97 without
        // rounding. Nothing here excludes a zero denominator, so check before dividing.
        int64_t frameRateNumerator = 0;
        int64_t frameRateDenominator = 0;
        std::optional<double> bitrate;
        std::optional<double> keyFrameIntervalSeconds;
        std::optional<int64_t> frames;

        bool operator==(const Video&) const = default;
        static constexpr auto jsonFields() {
            return std::tuple{jsonField("codec", &Video::codec),
                              jsonField("width", &Video::width),
                              jsonField("height", &Video::height),
                              jsonField("frameRateNumerator", &Video::frameRateNumerator),
                              jsonField("frameRateDenominator", &Video::frameRateDenominator),
                              jsonField("bitrate", &Video::bitrate),
                              jsonField("keyFrameIntervalSeconds", &Video::keyFrameIntervalSeconds),
                              jsonField("frames", &Video::frames)};
        }
    };
    struct Audio {
        std::string input;
        std::string codec;
        std::optional<double> bitrate;

        bool operator==(const Audio&) const = default;
        static constexpr auto jsonFields() {
            return std::tuple{jsonField("input", &Audio::input, foundation::JsonText::path),
                              jsonField("codec", &Audio::codec), jsonField("bitrate", &Audio::bitrate)};
        }
    };

    std::string output;
    std::string container;
    Video video;
    // Disengaged means the request gave no audio object, which differs from an Audio whose strings
    // are empty.
    std::optional<Audio> audio;

    bool operator==(const WireEncodeStart&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{jsonField("output", &WireEncodeStart::output, foundation::JsonText::path),
                          jsonField("container", &WireEncodeStart::container),
                          jsonField("video", &WireEncodeStart::video),
                          jsonField("audio", &WireEncodeStart::audio)};
    }
};

struct WireEncodeFinish {
    // Wider than the 1...2147483646 that Command::FinishEncode allows: 0 or 3000000000 fits here
    // and must be refused by a later check.
    int64_t frames = 0;

    bool operator==(const WireEncodeFinish&) const = default;
    static constexpr auto jsonFields() { return std::tuple{jsonField("frames", &WireEncodeFinish::frames)}; }
};

}  // namespace kiv::exporter
