/*
 * Turns request lines into typed records, and responses and progress into JSON text. Decoding
 * parses the line, reads the record and then asks the acceptable() overload for its type; a
 * failure at any of these steps gives nullopt without a reason. On the way out, encodeResponse()
 * writes what toJson() builds, while encodeProgress() builds its own small object, both with
 * lineOptions().
 */
#include "kiv/media_helper/messages.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <type_traits>

namespace kiv::media_helper {

using foundation::JsonValue;
using foundation::Result;

namespace {

// A negative box cannot be fitted into; it is refused like any other malformed field.
bool acceptable(const Request<ThumbnailParams>& request) {
    return request.params.width >= 0 && request.params.height >= 0;
}

// Overload resolution prefers the non-template version above for thumbnail requests, so this one
// takes the other records.
bool acceptable(const auto&) {
    return true;
}

// The record a request line holds, or nothing when the line is not one.
template <class Record>
std::optional<Record> decodeLine(std::string_view line) {
    const auto document = foundation::readJson(line, foundation::JsonReading::answerable);
    if (!document) return std::nullopt;
    auto record = foundation::readRecord<Record>(*document);
    if (!record || !acceptable(*record)) return std::nullopt;
    return std::move(*record);
}

}  // namespace

template <class Params>
std::optional<Request<Params>> decodeRequest(std::string_view line) {
    return decodeLine<Request<Params>>(line);
}

// The template's body is in this source file, so a params type used elsewhere needs its own
// instantiation here or its callers fail to link.
template std::optional<Request<ProbeParams>> decodeRequest<ProbeParams>(std::string_view);
template std::optional<Request<ThumbnailParams>> decodeRequest<ThumbnailParams>(std::string_view);
template std::optional<Request<PhotoPickParams>> decodeRequest<PhotoPickParams>(std::string_view);
template std::optional<Request<EnvelopeParams>> decodeRequest<EnvelopeParams>(std::string_view);
template std::optional<Request<CancelParams>> decodeRequest<CancelParams>(std::string_view);

std::optional<RequestEnvelope> decodeRequestEnvelope(std::string_view line) {
    return decodeLine<RequestEnvelope>(line);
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

JsonValue toJson(const ResponseBody& body) {
    return std::visit(
        [](const auto& payload) {
            // EmptyResult becomes JSON null instead of going through writeRecord().
            if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, EmptyResult>) {
                return JsonValue(nullptr);
            } else {
                return foundation::writeRecord(payload);
            }
        },
        body);
}

JsonValue toJson(const Response& r) {
    JsonValue out = JsonValue::object();
    out.set("id", r.id).set("ok", r.ok);
    // success() fills only result and failure() only error, so a response built by either passes
    // just one of these two tests.
    if (r.result) out.set("result", toJson(*r.result));
    if (r.error) out.set("error", foundation::writeRecord(*r.error));
    return out;
}

foundation::JsonWriteOptions lineOptions() {
    foundation::JsonWriteOptions options;
    // Replies and progress are sent as lines, so the JSON must not be spread over several.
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

}  // namespace kiv::media_helper
