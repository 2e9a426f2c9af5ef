/*
 * Turns a recorder event into a JSON object and then into text. The visitor picks the lambda for
 * the alternative held in event.value, and that lambda writes a "type" member first to tell
 * readers which other members follow.
 */
#include "kiv/recorder/session/recorder_event.hpp"

namespace kiv::recorder {

namespace {

// Joins the call operators of several lambdas into one overload set for std::visit. An event
// alternative that no lambda accepts fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

foundation::JsonValue toJson(const RecorderEvent& event) {
    using foundation::JsonValue;
    return std::visit(
        Overloaded{
            [](const RecorderEvent::State& e) {
                return JsonValue::object()
                    .set("type", "state")
                    .set("phase", e.phase)
                    .set("elapsedMs", e.elapsedMs);
            },
            [](const RecorderEvent::Finished& e) {
                return JsonValue::object().set("type", "finished").set("manifest", toJson(e.manifest));
            },
            [](const RecorderEvent::Failed& e) {
                return JsonValue::object().set("type", "failed").set("message", e.message);
            },
            [](const RecorderEvent::Setting& e) {
                return JsonValue::object().set("type", "setting").set("key", e.key).set("value", e.value);
            },
            [](const RecorderEvent::Ready&) { return JsonValue::object().set("type", "ready"); },
        },
        event.value);
}

foundation::Result<std::string> encodeEvent(const RecorderEvent& event) {
    // Members stay unsorted, and escaping slashes writes a path such as /a as \/a.
    return foundation::writeJson(
        toJson(event),
        foundation::JsonWriteOptions{.pretty = false, .sortKeys = false, .escapeSlashes = true});
}

}  // namespace kiv::recorder
