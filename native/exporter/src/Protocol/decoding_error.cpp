/*
 * Turns a failure to decode a request into one sentence that names the field concerned. describe()
 * picks the sentence by the kind of failure and gets the field's name from codingPathText().
 */
#include "kiv/exporter/Protocol/decoding_error.hpp"

namespace kiv::exporter {

namespace {

const char* expectedWords(DecodingError::Expected expected) {
    switch (expected) {
        case DecodingError::Expected::wholeNumber:
            return "a whole number";
        case DecodingError::Expected::number:
            return "a number";
        case DecodingError::Expected::string:
            return "a string";
        case DecodingError::Expected::boolean:
            return "true or false";
        case DecodingError::Expected::objectOrList:
            break;
    }
    // objectOrList leaves the switch to end here, so the function returns words for a value
    // outside the enumeration too.
    return "an object or a list";
}

}  // namespace

// Keys are joined with dots, positions go in brackets without one: "chain", 2, "key" becomes
// "chain[2].key". An empty path gives an empty text.
std::string codingPathText(const CodingPath& path) {
    std::string text;
    for (const auto& element : path) {
        if (const auto* position = std::get_if<size_t>(&element)) {
            text += "[" + std::to_string(*position) + "]";
        } else {
            if (!text.empty()) text += ".";
            text += std::get<std::string>(element);
        }
    }
    return text;
}

std::string describe(const DecodingError& error) {
    std::string path = codingPathText(error.path);
    switch (error.kind) {
        case DecodingError::Kind::typeMismatch:
            return path + " has the wrong type; expected " + expectedWords(error.expected) + ".";
        case DecodingError::Kind::keyNotFound:
        case DecodingError::Kind::valueNotFound:
            return "missing " + path + ".";
        case DecodingError::Kind::dataCorrupted:
            // An empty path names no field, so the sentence speaks of the whole request.
            return path.empty() ? "the request is not valid JSON." : path + " is not valid.";
    }
    return "the request could not be read.";
}

}  // namespace kiv::exporter
