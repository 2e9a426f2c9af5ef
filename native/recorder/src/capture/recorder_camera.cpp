/*
 * Remembers the recorder's camera choices in the settings store: the preferred camera, the keys
 * for a delay per camera and microphone, and the modes each camera supports. Stored values are
 * checked when read, and one that does not fit counts as absent. The mode cache scans the camera
 * only when it has no usable entry or a reload is asked for, and writes only when the result
 * differs. Typed delays are parsed here too, with Unicode white space trimmed off.
 */
#include "kiv/recorder/capture/recorder_camera.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "kiv/foundation/base64.hpp"
#include "kiv/foundation/json_fields.hpp"

namespace kiv::recorder {
namespace {

using foundation::SettingDictionary;
using foundation::SettingValue;

// A missing key, a value of another type and an empty text all give none, so callers need only one
// check.
std::optional<std::string> nonEmptyText(const SettingDictionary& dictionary, const std::string& key) {
    const auto entry = dictionary.find(key);
    if (entry == dictionary.end()) return std::nullopt;
    const auto* text = std::get_if<std::string>(&entry->second.value);
    if (!text || text->empty()) return std::nullopt;
    return *text;
}

// White space and line breaks of Unicode (tab to carriage return, the spaces of every width, the
// next-line, line and paragraph separators).
bool isWhiteSpaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point of the UTF-8 sequence starting at `at`, and its length; none for a byte that
// starts no valid sequence (such bytes are never white space, so the trimming stops there).
std::optional<std::pair<char32_t, size_t>> codePointAt(std::string_view text, size_t at) {
    // The bytes go through unsigned char because a plain char may be negative, which would spoil
    // the comparisons and shifts. The caller must pass an `at` inside the text.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) return std::pair<char32_t, size_t>{lead, 1};
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size()) return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E2 80 89 gives 2, then 2 × 64 + 0 = 128, then 128
        // × 64 + 9 = 8201, which is U+2009, a thin space.
        value = value << 6 | (byte(at + i) & 0x3F);
    }
    return std::pair<char32_t, size_t>{value, length};
}

// The result is a view into the caller's text and must not outlive it. Text made only of white
// space gives an empty view.
std::string_view trimmed(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const auto point = codePointAt(text, begin);
        if (!point || !isWhiteSpaceOrNewline(point->first)) break;
        begin += point->second;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last sequence.
        size_t start = end - 1;
        // Goes back over at most three continuation bytes, as a UTF-8 sequence has no more than
        // four bytes.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        const auto point = codePointAt(text, start);
        // The sequence must end exactly at `end`. In a space followed by a stray 0x80 the step
        // back reaches the space, whose length of 1 falls short of the end, so trimming stops and
        // the stray byte stays.
        if (!point || start + point->second != end || !isWhiteSpaceOrNewline(point->first)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool isRecorderFrameRate(int64_t rate) {
    return std::find(CameraRecordingSettings::kFrameRates.begin(), CameraRecordingSettings::kFrameRates.end(),
                     rate) != CameraRecordingSettings::kFrameRates.end();
}

}  // namespace

RecorderCamera RecorderCamera::of(const capture::CameraDevice& device) {
    return {device.uniqueID(), device.localizedName()};
}

foundation::JsonValue RecorderCamera::json() const {
    foundation::JsonValue value = foundation::JsonValue::object();
    value.set("id", id);
    value.set("name", name);
    return value;
}

std::vector<std::shared_ptr<capture::CameraDevice>> RecorderCamera::devices(
    const capture::CameraList& cameras) {
    return cameras.devices();
}

std::optional<RecorderCamera> RecorderCameraPreference::read(const foundation::SettingsStore& defaults) {
    const auto stored = defaults.value(std::string(kKey));
    if (!stored) return std::nullopt;
    const auto* dictionary = std::get_if<SettingDictionary>(&stored->value);
    if (!dictionary) return std::nullopt;
    auto id = nonEmptyText(*dictionary, "id");
    auto name = nonEmptyText(*dictionary, "name");
    // Both parts are required, so an entry with only an identifier or only a name counts as no
    // preference.
    if (!id || !name) return std::nullopt;
    return RecorderCamera{std::move(*id), std::move(*name)};
}

void RecorderCameraPreference::save(const std::optional<RecorderCamera>& camera,
                                    foundation::SettingsStore& defaults) {
    // Like any settings write, one that fails leaves the stored value as it was.
    if (!camera) {
        (void)defaults.remove(std::string(kKey));
        return;
    }
    SettingDictionary dictionary{{"id", SettingValue{camera->id}}, {"name", SettingValue{camera->name}}};
    (void)defaults.set(std::string(kKey), SettingValue{std::move(dictionary)});
}

std::optional<std::string> RecorderCameraPreference::selectionID(const std::vector<std::string>& available,
                                                                 const std::optional<std::string>& current,
                                                                 const std::optional<std::string>& preferred,
                                                                 const std::optional<std::string>& system) {
    // The order is the rule: the current camera wins over the preferred one, and that over the
    // system's. A candidate that is not available is passed over, and the first available camera
    // is the last resort.
    for (const auto* candidate : {&current, &preferred, &system}) {
        if (*candidate && std::find(available.begin(), available.end(), **candidate) != available.end())
            return **candidate;
    }
    if (available.empty()) return std::nullopt;
    return available.front();
}

std::optional<int64_t> RecorderCameraDelay::parse(std::string_view text) {
    const std::string_view digits = trimmed(text);
    if (digits.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : digits) {
        // Signs, decimal points and inner spaces are refused, so "+5" and "1 0" give none, while "
        // 007 " gives 7 if the maximum allows it.
        if (c < '0' || c > '9') return std::nullopt;
        // Anything above the maximum is refused anyway, so the value never needs to grow past it
        // (and cannot overflow on a long run of digits).
        value = std::min<int64_t>(value * 10 + (c - '0'), kMaximum + 1);
    }
    if (value > kMaximum) return std::nullopt;
    return value;
}

std::string RecorderCameraDelay::key(std::string_view cameraID,
                                     const std::optional<std::string>& microphoneID) {
    // Standard base64 contains no dot, so the separator stays unambiguous whatever characters the
    // identifiers hold. No microphone and an empty microphone identifier give the same key.
    return "recorder.cameraDelay.v1." + foundation::base64Encode(cameraID) + "." +
           foundation::base64Encode(std::string_view(microphoneID.value_or(std::string())));
}

std::string RecorderCameraFormatCache::key(std::string_view cameraID) {
    return "recorder.cameraFormats.v1." + std::string(cameraID);
}

// Writes a flat list in which each quality's name is followed by the list of its rates, the form
// decode() expects. If the JSON cannot be written the result is empty, which modes() takes as
// nothing to store.
std::string RecorderCameraFormatCache::encode(const CameraSupportedModes& modes) {
    foundation::JsonValue array = foundation::JsonValue::array();
    for (const auto& [quality, rates] : modes) {
        array.push(cameraQualityRawValue(quality));
        foundation::JsonValue list = foundation::JsonValue::array();
        for (int rate : rates) list.push(rate);
        array.push(std::move(list));
    }
    const auto text = foundation::writeJson(array);
    return text ? *text : std::string();
}

std::optional<CameraSupportedModes> RecorderCameraFormatCache::decode(std::string_view data) {
    const auto parsed = foundation::readJson(data);
    if (!parsed) return std::nullopt;
    // Each quality's name, then the list of its rates.
    foundation::JsonFields stored = foundation::JsonFields::ofList(*parsed);
    if (!stored.ok() || stored.count() % 2 != 0) return std::nullopt;
    CameraSupportedModes modes;
    // Indexing creates an empty list for each quality, so one absent from the stored data reads
    // back as having no rates, and decoded values have the same set of keys.
    for (CameraQuality quality : kAllCameraQualities) modes[quality];
    for (size_t i = 0; i < stored.count(); i += 2) {
        const std::string name = stored.string(i);
        const std::vector<int64_t> listed = stored.integers(i + 1, foundation::JsonIntegers::literalsOnly);
        if (!stored.ok()) return std::nullopt;
        const auto quality = cameraQualityFromRawValue(name);
        // One unknown quality rejects the whole entry rather than that pair alone, so modes()
        // scans the camera again instead of working from a partial list.
        if (!quality) return std::nullopt;
        std::vector<int> rates;
        for (const int64_t rate : listed) {
            // A rate the recorder does not offer (an edited or stale entry) would drive the camera
            // to a rate it cannot record: such an entry is scanned again.
            if (!isRecorderFrameRate(rate)) return std::nullopt;
            rates.push_back(static_cast<int>(rate));
        }
        modes[*quality] = std::move(rates);
    }
    return modes;
}

CameraSupportedModes RecorderCameraFormatCache::modes(std::string_view cameraID, bool reload,
                                                      foundation::SettingsStore& defaults,
                                                      const std::function<CameraSupportedModes()>& scan) {
    const std::string storeKey = key(cameraID);
    std::optional<CameraSupportedModes> stored;
    if (const auto data = defaults.bytesValue(storeKey)) {
        // Decoded even on a reload, because the comparison with the fresh scan needs it. An entry
        // that cannot be decoded is treated as missing.
        stored = decode(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    }
    if (!reload && stored && hasModes(*stored)) return *stored;

    CameraSupportedModes scanned = scan();
    // A scan that finds no modes also clears the stored entry, so old modes are not offered the
    // next time.
    if (!hasModes(scanned)) {
        (void)defaults.remove(storeKey);
        return scanned;
    }
    // Compare as the stored form reads back: a scan may leave out a quality the stored value has
    // as an empty list.
    CameraSupportedModes complete = scanned;
    for (CameraQuality quality : kAllCameraQualities) complete[quality];
    // If the stored value has one quality with 30 and another with an empty list, and the scan
    // reports only the first, filling in the gap makes the two equal and the write is skipped.
    if (stored && *stored == complete) return scanned;
    const std::string text = encode(scanned);
    if (!text.empty())
        (void)defaults.set(storeKey, SettingValue{foundation::SettingBytes(text.begin(), text.end())});
    return scanned;
}

}  // namespace kiv::recorder
