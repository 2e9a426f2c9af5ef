/*
 * Reads the JSON bodies of requests into plain records, field by field. Each decode() passes a
 * reader to decodeRecord(), which runs it over the line and lets JsonFields::finish() make the
 * result. The readers do not test for failure between fields, and they check no ranges, codec
 * names or path rules; for audio jobs AudioProcessJob::fromWire() does such checks afterwards.
 */
#include "kiv/exporter/Protocol/wire_records.hpp"

#include <utility>

namespace kiv::exporter {

using foundation::JsonFields;
using foundation::JsonText;

namespace {

// Used for the single effect of an edit and for each entry of an audio chain, so both accept the
// same shape.
WireEffect readEffect(JsonFields& f) {
    WireEffect effect;
    effect.key = f.string("key");
    effect.state = f.optionalString("state");
    return effect;
}

WireEncodeStart::Video readVideo(JsonFields& f) {
    WireEncodeStart::Video video;
    video.codec = f.string("codec");
    video.width = f.integer("width");
    video.height = f.integer("height");
    // The rate stays a fraction of two whole numbers, so one such as 30000/1001 is carried without
    // rounding.
    video.frameRateNumerator = f.integer("frameRateNumerator");
    video.frameRateDenominator = f.integer("frameRateDenominator");
    video.bitrate = f.optionalNumber("bitrate");
    video.keyFrameIntervalSeconds = f.optionalNumber("keyFrameIntervalSeconds");
    video.frames = f.optionalInteger("frames");
    return video;
}

WireEncodeStart::Audio readAudio(JsonFields& f) {
    WireEncodeStart::Audio audio;
    audio.input = f.string("input", JsonText::path);
    audio.codec = f.string("codec");
    audio.bitrate = f.optionalNumber("bitrate");
    return audio;
}

// A body is read from the request line's top-level object.
template <class Read>
auto decodeRecord(const nlohmann::json& line, Read read) {
    // The reader and finish() must work on the same JsonFields, and finish() comes last because it
    // takes the completed record.
    JsonFields fields(line);
    auto record = read(fields);
    return fields.finish(std::move(record));
}

}  // namespace

Decoded<WireEffectsEdit> WireEffectsEdit::decode(const nlohmann::json& line) {
    // The effect sits one level down, under its own key, as in {"effect": {"key": "..."}}.
    return decodeRecord(line, [](JsonFields& f) { return WireEffectsEdit{f.record("effect", readEffect)}; });
}

Decoded<WireAudioProcess> WireAudioProcess::decode(const nlohmann::json& line) {
    return decodeRecord(line, [](JsonFields& f) {
        WireAudioProcess wire;
        wire.input = f.string("input", JsonText::path);
        wire.output = f.string("output", JsonText::path);
        // A missing chain stays distinct from an empty list here; AudioProcessJob::fromWire() then
        // treats both as no effects.
        wire.chain = f.optionalRecords("chain", readEffect);
        wire.channels = f.optionalInteger("channels");
        return wire;
    });
}

Decoded<WireAudioCancel> WireAudioCancel::decode(const nlohmann::json& line) {
    return decodeRecord(line, [](JsonFields& f) { return WireAudioCancel{f.string("target")}; });
}

Decoded<WireEncodeStart> WireEncodeStart::decode(const nlohmann::json& line) {
    return decodeRecord(line, [](JsonFields& f) {
        WireEncodeStart wire;
        wire.output = f.string("output", JsonText::path);
        wire.container = f.string("container");
        wire.video = f.record("video", readVideo);
        // A request may leave out the audio record, while the video record above is read as a
        // required one.
        wire.audio = f.optionalRecord("audio", readAudio);
        return wire;
    });
}

Decoded<WireEncodeFinish> WireEncodeFinish::decode(const nlohmann::json& line) {
    return decodeRecord(line, [](JsonFields& f) { return WireEncodeFinish{f.integer("frames")}; });
}

}  // namespace kiv::exporter
