// The settings file is one JSON object from key to value. JSON alone cannot tell a whole double
// from an integer, nor bytes from text, so each value is written as:
//   bool         true / false
//   integer      a JSON integer                                   42
//   double       {"double": <number>}, or the texts "nan", "inf", "-inf"   {"double": 1.0}
//   text         a JSON string                                    "hello"
//   bytes        {"bytes": "<standard base64, padded>"}           {"bytes": "AAE="}
//   array        a JSON array of values                           [1, "a", {"double": 2.5}]
//   dictionary   {"dictionary": {"<key>": <value>, ...}}          {"dictionary": {"a": true}}
// JSON objects appear only as these one-member tags, so no dictionary's keys can pass for a tag.
// A file that is missing or not such an object holds no values; an entry that does not decode is
// skipped on reading and dropped by the next write.
#include "kiv/foundation/settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "kiv/foundation/base64.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/foundation/unique_fd.hpp"
#include "posix_error.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace kiv::foundation {

namespace {

using detail::errnoText;
using Values = std::map<std::string, SettingValue>;

json encode(const SettingValue& value) {
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                          std::is_same_v<T, std::string>) {
                return json(v);
            } else if constexpr (std::is_same_v<T, double>) {
                if (std::isnan(v)) return json{{"double", "nan"}};
                if (std::isinf(v)) return json{{"double", v > 0 ? "inf" : "-inf"}};
                return json{{"double", v}};
            } else if constexpr (std::is_same_v<T, SettingBytes>) {
                return json{{"bytes", base64Encode(std::span<const uint8_t>(v))}};
            } else if constexpr (std::is_same_v<T, SettingArray>) {
                json array = json::array();
                for (const auto& element : v) array.push_back(encode(element));
                return array;
            } else {
                json members = json::object();
                for (const auto& [key, element] : v) members[key] = encode(element);
                return json{{"dictionary", std::move(members)}};
            }
        },
        value.value);
}

// Deeper values are treated as damage: decoding them would recurse past the stack.
constexpr int kMaxSettingDepth = 512;

std::optional<SettingValue> decode(const json& j, int depth = 0) {
    if (depth > kMaxSettingDepth) return std::nullopt;
    switch (j.type()) {
        case json::value_t::boolean:
            return SettingValue{j.get<bool>()};
        case json::value_t::number_integer:
            return SettingValue{j.get<int64_t>()};
        case json::value_t::number_unsigned: {
            const auto u = j.get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
            return SettingValue{static_cast<int64_t>(u)};
        }
        case json::value_t::string:
            return SettingValue{j.get<std::string>()};
        case json::value_t::array: {
            SettingArray array;
            for (const auto& element : j) {
                auto decoded = decode(element, depth + 1);
                if (!decoded) return std::nullopt;
                array.push_back(std::move(*decoded));
            }
            return SettingValue{std::move(array)};
        }
        case json::value_t::object: {
            if (j.size() != 1) return std::nullopt;
            const std::string& tag = j.begin().key();
            const json& inner = j.begin().value();
            if (tag == "double") {
                if (inner.is_number()) return SettingValue{inner.get<double>()};
                if (inner == "nan") return SettingValue{std::numeric_limits<double>::quiet_NaN()};
                if (inner == "inf") return SettingValue{std::numeric_limits<double>::infinity()};
                if (inner == "-inf") return SettingValue{-std::numeric_limits<double>::infinity()};
                return std::nullopt;
            }
            if (tag == "bytes") {
                if (!inner.is_string()) return std::nullopt;
                auto bytes = base64Decode(inner.get_ref<const std::string&>());
                if (!bytes) return std::nullopt;
                return SettingValue{std::move(*bytes)};
            }
            if (tag == "dictionary") {
                if (!inner.is_object()) return std::nullopt;
                SettingDictionary dictionary;
                for (const auto& [key, element] : inner.items()) {
                    auto decoded = decode(element, depth + 1);
                    if (!decoded) return std::nullopt;
                    dictionary.emplace(key, std::move(*decoded));
                }
                return SettingValue{std::move(dictionary)};
            }
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

Values load(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    const json document = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    Values values;
    if (!document.is_object()) return values;
    for (const auto& [key, entry] : document.items()) {
        if (auto decoded = decode(entry)) values.emplace(key, std::move(*decoded));
    }
    return values;
}

fs::path lockFileFor(const fs::path& file) {
    return fs::path(file).concat(".lock");
}

fs::path userConfigFolder() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') return config;
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return fs::path(home) / ".config";
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) {
        return fs::path(entry->pw_dir) / ".config";
    }
    return fs::temp_directory_path();
}

// Re-reads, changes and replaces the file while holding the lock file beside it. The data file is
// replaced by rename, so a lock on the data file itself would guard an inode that is gone.
// `change` answers whether it changed anything; an unchanged store is not rewritten.
Status update(const fs::path& file, const std::string& key, const std::function<bool(Values&)>& change) {
    std::error_code ec;
    if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), ec);
    if (ec) {
        return Error{"The settings folder \"" + file.parent_path().string() +
                     "\" could not be created: " + ec.message() + "."};
    }
    const fs::path lockPath = lockFileFor(file);
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) {
        return Error{"The settings lock file \"" + lockPath.string() +
                     "\" could not be opened: " + errnoText(errno) + "."};
    }
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return Error{"The settings lock file \"" + lockPath.string() +
                         "\" could not be locked: " + errnoText(errno) + "."};
        }
    }
    Values values = load(file);
    if (!change(values)) return {};
    json document = json::object();
    for (const auto& [k, v] : values) document[k] = encode(v);
    std::string text;
    try {
        text = document.dump(2) + "\n";
    } catch (const json::exception&) {
        return Error{"The setting \"" + key +
                     "\" could not be stored because a key or text in it is not UTF-8."};
    }
    if (auto written = atomicWriteFile(file, text); !written.ok()) {
        return Error{"The setting \"" + key + "\" could not be stored. " + written.error().message};
    }
    return {};  // closing the lock descriptor releases the lock
}

}  // namespace

SettingsStore SettingsStore::forDomain(const std::string& domain) {
    const char* testFolder = std::getenv("KIV_TEST_SETTINGS_DIR");
    const fs::path folder =
        testFolder && testFolder[0] != '\0' ? fs::path(testFolder) : userConfigFolder() / "kiv";
    return SettingsStore(folder / (domain + ".json"));
}

SettingsStore::SettingsStore(fs::path file) : file_(std::move(file)) {}

std::optional<SettingValue> SettingsStore::value(const std::string& key) const {
    // No lock: the file is only ever replaced whole, so a reader sees the old or the new one.
    auto values = load(file_);
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return std::move(found->second);
}

std::optional<bool> SettingsStore::boolValue(const std::string& key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    if (const auto* b = std::get_if<bool>(&v->value)) return *b;
    return std::nullopt;
}

std::optional<int64_t> SettingsStore::intValue(const std::string& key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    if (const auto* i = std::get_if<int64_t>(&v->value)) return *i;
    if (const auto* d = std::get_if<double>(&v->value)) {
        // 2^63 is exactly representable and already out of range, hence the strict upper bound.
        if (std::trunc(*d) == *d && *d >= -0x1p63 && *d < 0x1p63) return static_cast<int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<double> SettingsStore::doubleValue(const std::string& key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    if (const auto* d = std::get_if<double>(&v->value)) return *d;
    if (const auto* i = std::get_if<int64_t>(&v->value)) return static_cast<double>(*i);
    return std::nullopt;
}

std::optional<std::string> SettingsStore::stringValue(const std::string& key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&v->value)) return std::move(*s);
    return std::nullopt;
}

std::optional<SettingBytes> SettingsStore::bytesValue(const std::string& key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (auto* b = std::get_if<SettingBytes>(&v->value)) return std::move(*b);
    return std::nullopt;
}

Status SettingsStore::set(const std::string& key, const SettingValue& value) {
    return update(file_, key, [&](Values& values) {
        values.insert_or_assign(key, value);
        return true;
    });
}

Status SettingsStore::remove(const std::string& key) {
    return update(file_, key, [&](Values& values) { return values.erase(key) > 0; });
}

}  // namespace kiv::foundation
