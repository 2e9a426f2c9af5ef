#pragma once
// The settings store (user defaults): typed values in one JSON file per program domain.
// Every write re-reads the file, merges the change and atomically replaces the file under an
// exclusive flock, so two processes writing different keys at once lose nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kiv/foundation/property_value.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::foundation {

// A setting is a property value; the names say which use is meant.
using SettingValue = PropertyValue;
using SettingArray = PropertyArray;
using SettingDictionary = PropertyDictionary;
using SettingBytes = PropertyData;

class SettingsStore {
public:
    // "$XDG_CONFIG_HOME/kiv/<domain>.json" (or "~/.config/kiv/<domain>.json"); the folder
    // KIV_TEST_SETTINGS_DIR replaces "$XDG_CONFIG_HOME/kiv" when set.
    static SettingsStore forDomain(const std::string& domain);
    explicit SettingsStore(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // Keys are any text, "/" and ":" included.
    std::optional<SettingValue> value(const std::string& key) const;
    std::optional<bool> boolValue(const std::string& key) const;
    std::optional<int64_t> intValue(const std::string& key) const;  // integers, and doubles that are whole
    std::optional<double> doubleValue(const std::string& key) const;  // doubles and integers
    std::optional<std::string> stringValue(const std::string& key) const;
    std::optional<SettingBytes> bytesValue(const std::string& key) const;

    Status set(const std::string& key, const SettingValue& value);
    Status remove(const std::string& key);

private:
    std::filesystem::path file_;
};

}  // namespace kiv::foundation
