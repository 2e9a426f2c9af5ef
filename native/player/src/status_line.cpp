/*
 * Turns a StatusLine into one line of JSON and writes it to a stream. The kind selects both the
 * "type" text and the fields that go with it. Formatting happens before the lock is taken, so that
 * only the output itself is serialised between threads.
 */
#include "kiv/player/status_line.hpp"

#include <mutex>

#include "kiv/foundation/json.hpp"

namespace kiv::player {

namespace {

const char* typeName(StatusLine::Kind kind) {
    switch (kind) {
        case StatusLine::Kind::ready:
            return "ready";
        case StatusLine::Kind::stats:
            return "stats";
        case StatusLine::Kind::ended:
            return "ended";
        case StatusLine::Kind::error:
            return "error";
    }
    // Reached only by a value outside the enumerators.
    return "error";
}

}  // namespace

std::string formatStatusLine(const StatusLine& line) {
    foundation::JsonValue object = foundation::JsonValue::object();
    object.set("type", typeName(line.kind));
    switch (line.kind) {
        case StatusLine::Kind::ready:
            object.set("backend", line.backend);
            break;
        case StatusLine::Kind::stats:
            object.set("displayed", line.displayed);
            object.set("dropped", line.dropped);
            break;
        case StatusLine::Kind::ended:
            break;
        case StatusLine::Kind::error:
            object.set("message", line.message);
            break;
    }
    // Compact, keys in the order set, "/" as is.
    auto text = foundation::writeJson(object, {});
    // Empty text marks a failed conversion, and writeStatus then writes nothing.
    if (!text.ok()) return {};
    return std::move(text).value() + "\n";
}

void writeStatus(const StatusLine& line, std::FILE* stream) {
    // One lock serves every stream, so lines from different threads cannot mix.
    static std::mutex outputLock;
    const std::string text = formatStatusLine(line);
    if (text.empty()) return;
    const std::lock_guard lock(outputLock);
    std::fwrite(text.data(), 1, text.size(), stream);
    // Without the flush, a line sent to a pipe could sit in the buffer while its reader waits.
    std::fflush(stream);
}

}  // namespace kiv::player
