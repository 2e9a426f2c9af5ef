#pragma once
// Property lists: the dictionary in which a plugin's saved settings travel, and its binary encoding.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kiv/foundation/result.hpp"

namespace kiv::plugins {

struct PropertyValue;
using PropertyArray = std::vector<PropertyValue>;
using PropertyDictionary = std::map<std::string, PropertyValue>;
using PropertyData = std::vector<uint8_t>;

struct PropertyValue {
    // Dates read from a property list become seconds since 2001-01-01 as a real.
    std::variant<bool, int64_t, double, std::string, PropertyData, PropertyArray, PropertyDictionary> value;

    bool operator==(const PropertyValue&) const = default;
};

// A binary property list (format 1.0) of the dictionary.
foundation::Result<std::vector<uint8_t>> encodeBinaryPropertyList(const PropertyDictionary& dictionary);
// A property list in the binary or XML format; fails on bytes that are neither.
foundation::Result<PropertyValue> decodePropertyList(std::span<const uint8_t> bytes);

}  // namespace kiv::plugins
