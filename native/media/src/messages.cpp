#include "kiv/mediahelper/messages.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace kiv::mediahelper {

using foundation::JsonValue;
using foundation::Result;
using nlohmann::json;

namespace {

// ---- Reading --------------------------------------------------------------------------------

std::optional<json> parseObject(std::string_view line) {
    auto document = foundation::readJson(line);
    if (!document.ok() || !document->is_object()) return std::nullopt;
    return std::move(*document);
}

const json* member(const json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool readString(const json& object, const char* key, std::string& out) {
    const json* value = member(object, key);
    if (!value || !value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

bool integerOf(const json& value, int64_t& out) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        out = value.get<int64_t>();
        return true;
    }
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        if (u > uint64_t(INT64_MAX)) return false;
        out = int64_t(u);
        return true;
    }
    if (value.is_number_float()) {
        // A whole number written with a fraction or an exponent (160.0, 1e3) is still an integer.
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
            d >= 9223372036854775808.0)
            return false;
        out = int64_t(d);
        return true;
    }
    return false;
}

bool readInteger(const json& object, const char* key, int64_t& out) {
    const json* value = member(object, key);
    return value && integerOf(*value, out);
}

bool readBool(const json& object, const char* key, bool& out) {
    const json* value = member(object, key);
    if (!value || !value->is_boolean()) return false;
    out = value->get<bool>();
    return true;
}

bool readOptionalNumber(const json& object, const char* key, std::optional<double>& out) {
    const json* value = member(object, key);
    if (!value || value->is_null()) {
        out.reset();
        return true;
    }
    if (!value->is_number()) return false;
    out = value->get<double>();
    return true;
}

bool readParams(const json& p, ProbeParams& out) {
    return readString(p, "path", out.path);
}

bool readParams(const json& p, ThumbnailParams& out) {
    if (!readString(p, "path", out.path)) return false;
    const json* ticks = member(p, "ticks");
    if (!ticks || !ticks->is_array()) return false;
    out.ticks.clear();
    out.ticks.reserve(ticks->size());
    for (const json& tick : *ticks) {
        int64_t value = 0;
        if (!integerOf(tick, value)) return false;
        out.ticks.push_back(value);
    }
    // A negative box cannot be fitted into; it is refused like any other malformed field.
    return readInteger(p, "width", out.width) && out.width >= 0 && readInteger(p, "height", out.height) &&
           out.height >= 0 && readBool(p, "exact", out.exact);
}

bool readParams(const json& p, PhotoPickParams& out) {
    return readString(p, "directory", out.directory);
}

bool readParams(const json& p, EnvelopeParams& out) {
    return readString(p, "path", out.path) && readOptionalNumber(p, "fromSeconds", out.fromSeconds) &&
           readOptionalNumber(p, "toSeconds", out.toSeconds) && readString(p, "cachePath", out.cachePath);
}

bool readParams(const json& p, CancelParams& out) {
    return readString(p, "jobId", out.jobId);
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

JsonValue toJson(const EmptyResult&) {
    return JsonValue(nullptr);
}

}  // namespace

template <class Params>
std::optional<Request<Params>> decodeRequest(std::string_view line) {
    const auto object = parseObject(line);
    if (!object) return std::nullopt;
    Request<Params> request;
    if (!readString(*object, "id", request.id)) return std::nullopt;
    const json* params = member(*object, "params");
    if (!params || !params->is_object() || !readParams(*params, request.params)) return std::nullopt;
    return request;
}

template std::optional<Request<ProbeParams>> decodeRequest<ProbeParams>(std::string_view);
template std::optional<Request<ThumbnailParams>> decodeRequest<ThumbnailParams>(std::string_view);
template std::optional<Request<PhotoPickParams>> decodeRequest<PhotoPickParams>(std::string_view);
template std::optional<Request<EnvelopeParams>> decodeRequest<EnvelopeParams>(std::string_view);
template std::optional<Request<CancelParams>> decodeRequest<CancelParams>(std::string_view);

std::optional<RequestEnvelope> decodeRequestEnvelope(std::string_view line) {
    const auto object = parseObject(line);
    if (!object) return std::nullopt;
    RequestEnvelope envelope;
    if (!readString(*object, "id", envelope.id) || !readString(*object, "method", envelope.method))
        return std::nullopt;
    return envelope;
}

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

foundation::JsonWriteOptions lineOptions() {
    foundation::JsonWriteOptions options;
    options.pretty = false;
    options.sortKeys = false;
    options.escapeSlashes = true;
    return options;
}

Result<std::string> encodeResponse(const Response& response) {
    return foundation::writeJson(toJson(response), lineOptions());
}

Result<std::string> encodeProgress(std::string_view id, double fraction) {
    // Adding 0.0 turns a rounded -0 (from a tiny negative fraction) into 0.
    const double rounded = std::round(fraction * 1000) / 1000 + 0.0;
    return foundation::writeJson(JsonValue::object().set("id", id).set("progress", rounded), lineOptions());
}

}  // namespace kiv::mediahelper
