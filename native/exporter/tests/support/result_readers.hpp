/*
 * Turns the exporter's JSON result records into their C++ structs, so tests can compare fields
 * instead of text. Each reader passes readRecord a lambda that fetches its fields from one
 * JsonFields. A bad field does not stop the lambda; the verdict on the whole record is taken once,
 * after all fetches.
 */
#pragma once
// Reading back the result records the exporter writes, as the host does: every key is required with
// its type, else nothing.
#include <nlohmann/json.hpp>

#include <optional>
#include <type_traits>

#include "kiv/exporter/audio/audio_processor.hpp"
#include "kiv/exporter/effects/effect_catalogue.hpp"
#include "kiv/exporter/encode/encode_error.hpp"
#include "kiv/foundation/json_fields.hpp"

namespace kiv::exporter {

// The record type follows from what the lambda returns, so a new reader only has to list its
// fields.
template <class Read>
auto readRecord(const nlohmann::json& json, Read read)
    -> std::optional<std::invoke_result_t<Read, foundation::JsonFields&>> {
    foundation::JsonFields fields(json);
    auto record = read(fields);
    // Must come after read, since the fetches are what can fail. A record with any bad field is
    // dropped whole, so callers never see one that is half filled.
    if (!fields.ok()) return std::nullopt;
    return record;
}

inline std::optional<AudioProcessResult> readAudioProcessResult(const nlohmann::json& json) {
    return readRecord(json, [](foundation::JsonFields& f) {
        AudioProcessResult result;
        result.output = f.string("output");
        result.durationSeconds = f.number("durationSeconds");
        result.sampleRate = f.number("sampleRate");
        result.latencySeconds = f.number("latencySeconds");
        return result;
    });
}

inline std::optional<EffectInfo> readEffectInfo(const nlohmann::json& json) {
    return readRecord(json, [](foundation::JsonFields& f) {
        EffectInfo info;
        info.key = f.string("key");
        info.name = f.string("name");
        info.manufacturer = f.string("manufacturer");
        info.version = f.string("version");
        info.hasEditor = f.boolean("hasEditor");
        info.outOfProcess = f.boolean("outOfProcess");
        return info;
    });
}

// "frames" takes only an integer written as one.
inline std::optional<EncodeResult> readEncodeResult(const nlohmann::json& json) {
    return readRecord(json, [](foundation::JsonFields& f) {
        EncodeResult result;
        result.output = f.string("output");
        result.frames = f.integer("frames", foundation::JsonIntegers::literalsOnly);
        result.durationSeconds = f.number("durationSeconds");
        return result;
    });
}

}  // namespace kiv::exporter
