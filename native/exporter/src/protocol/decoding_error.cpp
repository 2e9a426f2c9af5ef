/*
 * Puts a JSON read error into one sentence that names the place in the request and, for a wrong
 * type, what was expected there.
 */
#include "kiv/exporter/protocol/decoding_error.hpp"

namespace kiv::exporter {

namespace {

using foundation::JsonReadError;
using foundation::JsonType;

const char* expectedWords(JsonType expected) {
    switch (expected) {
        case JsonType::integer:
            return "a whole number";
        case JsonType::number:
            return "a number";
        case JsonType::string:
            return "a string";
        case JsonType::boolean:
            return "true or false";
        case JsonType::object:
        case JsonType::array:
            // Both structured types leave the switch and share the wording at the end.
            break;
    }
    return "an object or a list";
}

}  // namespace

std::string describe(const JsonReadError& error) {
    std::string path = foundation::jsonPathText(error.path);
    switch (error.kind) {
        case JsonReadError::Kind::typeMismatch:
            return path + " has the wrong type; expected " + expectedWords(error.expected) + ".";
        case JsonReadError::Kind::keyNotFound:
        // The two kinds get the same message, so the reader of it cannot tell them apart.
        case JsonReadError::Kind::valueNotFound:
            return "missing " + path + ".";
        case JsonReadError::Kind::dataCorrupted:
            // An empty path ties the error to no particular field, so the message speaks of the
            // request as a whole.
            return path.empty() ? "the request is not valid JSON." : path + " is not valid.";
    }
    return "the request could not be read.";
}

}  // namespace kiv::exporter
