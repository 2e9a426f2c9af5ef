/*
 * Translates between lines of JSON and the helper's message structs. A request line can be decoded
 * in two steps: decodeRequestEnvelope takes only the id and method, and decodeRequest reads the
 * params as the type its caller names, which also selects the readParams and acceptable overloads.
 * Field errors are not handled one by one; they are gathered in JsonFields and checked once
 * through ok(). In the other direction, toJson overloads build a value tree, which encodeResponse
 * and encodeProgress write with the same options.
 */
#include "kiv/mediahelper/messages.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "kiv/foundation/json_fields.hpp"

namespace kiv::mediahelper {

using foundation::JsonFields;
using foundation::JsonText;
using foundation::JsonValue;
using foundation::Result;

namespace {

// ---- Reading --------------------------------------------------------------------------------

void readParams(JsonFields& p, ProbeParams& out) {
    out.path = p.string("path", JsonText::path);
}

void readParams(JsonFields& p, ThumbnailParams& out) {
    out.path = p.string("path", JsonText::path);
    out.ticks = p.integers("ticks");
    out.width = p.integer("width");
    out.height = p.integer("height");
    out.exact = p.boolean("exact");
}

void readParams(JsonFields& p, PhotoPickParams& out) {
    out.directory = p.string("directory", JsonText::path);
}

void readParams(JsonFields& p, EnvelopeParams& out) {
    out.path = p.string("path", JsonText::path);
    out.fromSeconds = p.optionalNumber("fromSeconds");
    out.toSeconds = p.optionalNumber("toSeconds");
    out.cachePath = p.string("cachePath", JsonText::path);
}

void readParams(JsonFields& p, CancelParams& out) {
    out.jobId = p.string("jobId");
}

// A negative box cannot be fitted into; it is refused like any other malformed field.
bool acceptable(const ThumbnailParams& params) {
    // Zero passes for either side; a single negative side refuses the whole request.
    return params.width >= 0 && params.height >= 0;
}

// Catches the parameter types that have no check of their own. Overload resolution prefers the
// exact, non-template version for ThumbnailParams.
bool acceptable(const auto&) {
    return true;
}

// ---- Writing --------------------------------------------------------------------------------

JsonValue toJson(const Capabilities& c) {
    return JsonValue::object()
        .set("probe", c.probe)
        .set("thumbnails", c.thumbnails)
        .set("exactFrames", c.exactFrames)
        .set("hevc", c.hevc)
        .set("prores", c.prores)
        .set("photos", c.photos)
        .set("loudness", c.loudness);
}

JsonValue toJson(const VideoStream& v) {
    return JsonValue::object()
        .set("width", v.width)
        .set("height", v.height)
        .set("frameRateNumerator", v.frameRateNumerator)
        .set("frameRateDenominator", v.frameRateDenominator)
        .set("nominalFrameRate", v.nominalFrameRate)
        .set("codec", v.codec)
        .set("rotationDegrees", v.rotationDegrees)
        .set("hasNonIdentityTransform", v.hasNonIdentityTransform);
}

JsonValue toJson(const AudioStream& a) {
    return JsonValue::object()
        .set("channels", a.channels)
        .set("sampleRate", a.sampleRate)
        .set("codec", a.codec);
}

// A null value still counts as a result, so a successful response without data carries "result":
// null rather than no result key.
JsonValue toJson(const EmptyResult&) {
    return JsonValue(nullptr);
}

}  // namespace

// Unreadable JSON, a bad field and an unacceptable value all give nullopt, so the caller learns
// that decoding failed but not why.
template <class Params>
std::optional<Request<Params>> decodeRequest(std::string_view line) {
    const auto document = foundation::readJson(line, foundation::JsonReading::answerable);
    if (!document) return std::nullopt;
    JsonFields fields(*document);
    Request<Params> request;
    request.id = fields.string("id");
    // The params are read through a JsonFields of their own. Nothing is checked inside, so a
    // partly filled struct may come back, to be discarded by the check below.
    request.params = fields.record("params", [](JsonFields& p) {
        Params params;
        readParams(p, params);
        return params;
    });
    // acceptable() runs only after ok(), so it judges values that were really read.
    if (!fields.ok() || !acceptable(request.params)) return std::nullopt;
    return request;
}

// The template body lives in this source file, so each parameter type needs an instantiation here;
// a new one without it fails at link time.
template std::optional<Request<ProbeParams>> decodeRequest<ProbeParams>(std::string_view);
template std::optional<Request<ThumbnailParams>> decodeRequest<ThumbnailParams>(std::string_view);
template std::optional<Request<PhotoPickParams>> decodeRequest<PhotoPickParams>(std::string_view);
template std::optional<Request<EnvelopeParams>> decodeRequest<EnvelopeParams>(std::string_view);
template std::optional<Request<CancelParams>> decodeRequest<CancelParams>(std::string_view);

// Does not look at params, so a request whose params are malformed still yields the id to answer
// with and the method to choose a type by.
std::optional<RequestEnvelope> decodeRequestEnvelope(std::string_view line) {
    const auto document = foundation::readJson(line, foundation::JsonReading::answerable);
    if (!document) return std::nullopt;
    JsonFields fields(*document);
    RequestEnvelope envelope;
    envelope.id = fields.string("id");
    envelope.method = fields.string("method");
    if (!fields.ok()) return std::nullopt;
    return envelope;
}

// success and failure each fill exactly one of result and error and set ok to match. The writer
// below goes by those two optionals, not by ok, so building responses here keeps the three
// consistent.
Response Response::success(std::string id, ResponseBody result) {
    Response response;
    response.id = std::move(id);
    response.ok = true;
    response.result = std::move(result);
    return response;
}

Response Response::failure(std::string id, std::string_view code, std::string message) {
    Response response;
    response.id = std::move(id);
    response.ok = false;
    response.error = ErrorBody{std::string(code), std::move(message)};
    return response;
}

JsonValue toJson(const Handshake& h) {
    return JsonValue::object()
        .set("protocolVersion", h.protocolVersion)
        .set("backend", h.backend)
        .set("capabilities", toJson(h.capabilities));
}

JsonValue toJson(const ProbeResult& p) {
    JsonValue out = JsonValue::object();
    out.set("durationTicks", p.durationTicks);
    // A missing stream leaves its key out instead of writing null.
    if (p.video) out.set("video", toJson(*p.video));
    if (p.audio) out.set("audio", toJson(*p.audio));
    out.set("isPlayable", p.isPlayable);
    return out;
}

JsonValue toJson(const ThumbnailsResult& t) {
    JsonValue list = JsonValue::array();
    for (const Thumbnail& thumbnail : t.thumbnails) {
        list.push(JsonValue::object()
                      .set("requestedTicks", thumbnail.requestedTicks)
                      .set("actualTicks", thumbnail.actualTicks)
                      .set("dataUrl", thumbnail.dataUrl));
    }
    return JsonValue::object().set("thumbnails", std::move(list));
}

JsonValue toJson(const FinderDragResult& f) {
    JsonValue list = JsonValue::array();
    for (const FinderDragItem& item : f.items) {
        JsonValue entry = JsonValue::object();
        entry.set("name", item.name).set("kind", item.kind).set("durationTicks", item.durationTicks);
        // As with the streams of a probe, no thumbnail means no key.
        if (item.thumbnail) entry.set("thumbnail", *item.thumbnail);
        list.push(std::move(entry));
    }
    return JsonValue::object().set("items", std::move(list));
}

JsonValue toJson(const PhotoExportResult& p) {
    JsonValue list = JsonValue::array();
    for (const PhotoExportedFile& file : p.files)
        list.push(
            JsonValue::object().set("id", file.id).set("path", file.path).set("filename", file.filename));
    return JsonValue::object().set("files", std::move(list));
}

JsonValue toJson(const EnvelopeResult& e) {
    return JsonValue::object()
        .set("window", e.window)
        .set("windows", e.windows)
        .set("durationSeconds", e.durationSeconds)
        .set("meanDb", e.meanDb)
        .set("suggestedThresholdDb", e.suggestedThresholdDb);
}

// Picks the overload for the alternative that body holds. A new alternative needs a toJson of its
// own: without one it could convert back to ResponseBody and make this function call itself
// endlessly.
JsonValue toJson(const ResponseBody& body) {
    return std::visit([](const auto& payload) { return toJson(payload); }, body);
}

JsonValue toJson(const Response& r) {
    JsonValue out = JsonValue::object();
    out.set("id", r.id).set("ok", r.ok);
    if (r.result) out.set("result", toJson(*r.result));
    if (r.error)
        out.set("error", JsonValue::object().set("code", r.error->code).set("message", r.error->message));
    return out;
}

// Without pretty printing a message stays on one line, as a reader that splits at newlines needs.
// Unsorted keys keep the order of the set() calls, so id comes first. An escaped slash reads back
// as the same character in any JSON parser.
foundation::JsonWriteOptions lineOptions() {
    foundation::JsonWriteOptions options;
    options.pretty = false;
    options.sortKeys = false;
    options.escapeSlashes = true;
    return options;
}

// A failure to write the JSON is passed on in the Result, so the caller has to check it before
// sending.
Result<std::string> encodeResponse(const Response& response) {
    return foundation::writeJson(toJson(response), lineOptions());
}

// Rounds to three decimals: 0.12345 becomes 123.45, then 123, then 0.123, while 0.9996 becomes 1.
// The value is not clamped, so keeping it between 0 and 1 is up to the caller.
Result<std::string> encodeProgress(std::string_view id, double fraction) {
    // Adding 0.0 turns a rounded -0 (from a tiny negative fraction) into 0.
    const double rounded = std::round(fraction * 1000) / 1000 + 0.0;
    return foundation::writeJson(JsonValue::object().set("id", id).set("progress", rounded), lineOptions());
}

}  // namespace kiv::mediahelper
