#pragma once
// Property lists: the dictionary in which a plugin's saved settings travel, and its binary encoding.
#include <cstdint>
#include <span>
#include <vector>

#include "kiv/foundation/property_value.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::plugins {

// Dates read from a property list become seconds since 2001-01-01 as a real.
using foundation::PropertyArray;
using foundation::PropertyData;
using foundation::PropertyDictionary;
using foundation::PropertyValue;

// A binary property list (format 1.0) of the dictionary.
foundation::Result<std::vector<uint8_t>> encodeBinaryPropertyList(const PropertyDictionary& dictionary);
// A property list in the binary or XML format; fails on bytes that are neither.
foundation::Result<PropertyValue> decodePropertyList(std::span<const uint8_t> bytes);

}  // namespace kiv::plugins
