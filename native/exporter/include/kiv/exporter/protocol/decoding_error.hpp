#pragma once
// Why a request body could not be read as its record, worded for the host by the path of the
// offending value.
#include <string>

#include "kiv/foundation/json_fields.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::exporter {

template <class T>
using Decoded = foundation::Expected<T, foundation::JsonReadError>;

// The sentence for the host, such as "missing video.height." or
// "frames has the wrong type; expected a whole number.". A failure with an empty path that is not a
// type mismatch stands for a line that is not JSON at all.
std::string describe(const foundation::JsonReadError& error);

}  // namespace kiv::exporter
