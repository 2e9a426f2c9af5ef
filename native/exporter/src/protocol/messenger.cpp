#include "kiv/exporter/protocol/messenger.hpp"

#include <cmath>
#include <utility>

#include "kiv/exporter/support/log.hpp"

namespace kiv::exporter {

using foundation::JsonValue;

namespace {

const foundation::JsonWriteOptions kLineForm{.pretty = false, .sortKeys = true, .escapeSlashes = false};

// Multiples of 0.001 in [0, 1]; NaN stays NaN so that the line is refused by the writer.
double boundedRatio(double x) {
    if (x <= 0) return 0.0;
    double y = x > 1 ? 1.0 : x;
    return std::round(y * 1000) / 1000;
}

}  // namespace

Messenger::Messenger(std::unique_ptr<LineSink> sink) : sink_(std::move(sink)) {}

void Messenger::ready(std::string_view version) {
    (void)send(JsonValue::object().set("event", "ready").set("version", version), "ReadyEvent");
}

void Messenger::succeedWith(std::string_view id, JsonValue result, std::string_view resultTypeName) {
    std::string typeName = "Success<" + std::string(resultTypeName) + ">";
    auto sent =
        send(JsonValue::object().set("id", id).set("ok", true).set("result", std::move(result)), typeName);
    if (!sent) fail(id, "The result could not be encoded: " + sent.error().message);
}

void Messenger::fail(std::string_view id, std::string_view message) {
    (void)send(JsonValue::object().set("error", message).set("id", id).set("ok", false), "Failure");
}

void Messenger::progress(std::string_view id, double ratio) {
    (void)send(JsonValue::object().set("event", "progress").set("id", id).set("ratio", boundedRatio(ratio)),
               "ProgressEvent");
}

void Messenger::encodeProgress(std::string_view id, int64_t frames) {
    (void)send(JsonValue::object().set("event", "encodeProgress").set("frames", frames).set("id", id),
               "EncodeProgressEvent");
}

foundation::Status Messenger::send(const JsonValue& line, std::string_view typeName) {
    // Encoding happens outside the lock, on the sender's thread.
    auto text = foundation::writeJson(line, kLineForm);
    if (!text) {
        Log::info({"could not encode a ", typeName});
        return text.error();
    }
    text->push_back('\n');

    foundation::Status written;
    {
        std::lock_guard guard(lock_);
        // Once a line failed to get out whole, writing more would glue a later line onto the
        // torn one; the host can no longer read us, so nothing more goes out.
        if (outputDead_) return {};
        written = sink_->write(*text);
        if (!written) outputDead_ = true;
    }
    if (!written)
        Log::info({"standard output failed; no further lines will be written: ", written.error().message});
    return {};
}

}  // namespace kiv::exporter
