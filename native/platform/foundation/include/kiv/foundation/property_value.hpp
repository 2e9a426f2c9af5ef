#pragma once
// A recursive property value: what the settings store keeps under a key and what a plugin's saved
// settings hold, with the types a property list can carry.
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace kiv::foundation {

struct PropertyValue;
using PropertyArray = std::vector<PropertyValue>;
using PropertyDictionary = std::map<std::string, PropertyValue>;
using PropertyData = std::vector<uint8_t>;

struct PropertyValue {
    std::variant<bool, int64_t, double, std::string, PropertyData, PropertyArray, PropertyDictionary> value;

    bool operator==(const PropertyValue&) const = default;
};

}  // namespace kiv::foundation
