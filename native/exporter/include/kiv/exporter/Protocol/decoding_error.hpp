#pragma once
// Why a request body could not be read as its record, by the path of the offending value.
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "kiv/foundation/result.hpp"

namespace kiv::exporter {

// An object key or a zero-based array position.
using CodingPathElement = std::variant<std::string, size_t>;
using CodingPath = std::vector<CodingPathElement>;

struct DecodingError {
    enum class Kind {
        keyNotFound,    // path: the object's path followed by the missing key
        valueNotFound,  // a required value is null; path: the value's
        typeMismatch,   // path: the value's; see expected
        dataCorrupted,  // right JSON type, value not representable; empty path: not JSON at all
    };
    enum class Expected { wholeNumber, number, string, boolean, objectOrList };

    Kind kind = Kind::dataCorrupted;
    CodingPath path;
    Expected expected = Expected::objectOrList;  // for typeMismatch only

    bool operator==(const DecodingError&) const = default;
};

template <class T>
using Decoded = foundation::Expected<T, DecodingError>;

// video, codec -> video.codec; chain, 1, key -> chain[1].key; a leading position reads "[0]".
std::string codingPathText(const CodingPath& path);

// The sentence for the host, such as "missing video.height." or
// "frames has the wrong type; expected a whole number.".
std::string describe(const DecodingError& error);

}  // namespace kiv::exporter
