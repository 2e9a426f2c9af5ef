#include "kiv/plugins/property_list.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "handles.hpp"

namespace kiv::plugins {
namespace {

using detail::PlistBinaryPtr;
using detail::PlistDictIterPtr;
using detail::PlistPtr;
using detail::PlistTextPtr;
using foundation::Error;
using foundation::Result;

PlistPtr toPlist(const PropertyValue& value);

PlistPtr toPlist(const PropertyDictionary& dictionary) {
    PlistPtr dict(plist_new_dict());
    for (const auto& [key, item] : dictionary) {
        // The dictionary takes ownership of the item.
        plist_dict_set_item(dict.get(), key.c_str(), toPlist(item).release());
    }
    return dict;
}

PlistPtr toPlist(const PropertyValue& value) {
    return std::visit(
        [](const auto& v) -> PlistPtr {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return PlistPtr(plist_new_bool(v ? 1 : 0));
            } else if constexpr (std::is_same_v<T, int64_t>) {
                // The library keeps integers unsigned; the bits of a negative value survive the trip.
                return PlistPtr(plist_new_uint(static_cast<uint64_t>(v)));
            } else if constexpr (std::is_same_v<T, double>) {
                return PlistPtr(plist_new_real(v));
            } else if constexpr (std::is_same_v<T, std::string>) {
                return PlistPtr(plist_new_string(v.c_str()));
            } else if constexpr (std::is_same_v<T, PropertyData>) {
                return PlistPtr(plist_new_data(reinterpret_cast<const char*>(v.data()), v.size()));
            } else if constexpr (std::is_same_v<T, PropertyArray>) {
                PlistPtr array(plist_new_array());
                for (const auto& item : v) plist_array_append_item(array.get(), toPlist(item).release());
                return array;
            } else {
                return toPlist(v);
            }
        },
        value.value);
}

Result<PropertyValue> fromPlist(plist_t node, int depth);

// Nesting this deep is never a saved state. The property-list library reads nesting by recursion,
// so a hostile file is measured before the library sees it, and the conversion checks again.
constexpr int kMaxDepth = 64;
// Containers inside containers: the top one counts 1, and a value inside it has depth 1.
constexpr size_t kMaxContainerLevels = kMaxDepth + 1;

std::string stringOf(plist_t node) {
    char* raw = nullptr;
    plist_get_string_val(node, &raw);
    const PlistTextPtr text(raw);
    return text ? std::string(text.get()) : std::string();
}

PropertyData dataOf(plist_t node) {
    char* raw = nullptr;
    uint64_t length = 0;
    plist_get_data_val(node, &raw, &length);
    const PlistTextPtr bytes(raw);
    if (!bytes) return {};
    const auto* first = reinterpret_cast<const uint8_t*>(bytes.get());
    return PropertyData(first, first + length);
}

Result<PropertyArray> arrayOf(plist_t node, int depth) {
    PropertyArray array;
    const uint32_t count = plist_array_get_size(node);
    for (uint32_t i = 0; i < count; ++i) {
        auto item = fromPlist(plist_array_get_item(node, i), depth + 1);
        if (!item) return item.error();
        array.push_back(std::move(item.value()));
    }
    return array;
}

Result<PropertyDictionary> dictionaryOf(plist_t node, int depth) {
    PropertyDictionary dictionary;
    plist_dict_iter raw = nullptr;
    plist_dict_new_iter(node, &raw);
    const PlistDictIterPtr iterator(raw);
    while (iterator) {
        char* rawKey = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator.get(), &rawKey, &item);
        const PlistTextPtr key(rawKey);
        if (!item) break;
        auto converted = fromPlist(item, depth + 1);
        if (!converted) return converted.error();
        dictionary[key ? key.get() : ""] = std::move(converted.value());
    }
    return dictionary;
}

Result<PropertyValue> fromPlist(plist_t node, int depth) {
    // Nesting this deep is never a saved state; refusing it keeps a hostile file from exhausting the stack.
    if (depth > kMaxDepth) return Error{"The property list is nested too deeply."};
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t v = 0;
            plist_get_bool_val(node, &v);
            return PropertyValue{v != 0};
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return PropertyValue{static_cast<int64_t>(v)};
        }
        case PLIST_UID: {
            uint64_t v = 0;
            plist_get_uid_val(node, &v);
            return PropertyValue{static_cast<int64_t>(v)};
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            return PropertyValue{v};
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            return PropertyValue{double(sec) + double(usec) / 1e6};
        }
        case PLIST_STRING:
        case PLIST_KEY:
            return PropertyValue{stringOf(node)};
        case PLIST_DATA:
            return PropertyValue{dataOf(node)};
        case PLIST_ARRAY: {
            auto array = arrayOf(node, depth);
            if (!array) return array.error();
            return PropertyValue{std::move(array.value())};
        }
        case PLIST_DICT: {
            auto dictionary = dictionaryOf(node, depth);
            if (!dictionary) return dictionary.error();
            return PropertyValue{std::move(dictionary.value())};
        }
        default:
            return Error{"The property list holds a value of an unknown kind."};
    }
}

// The property-list library aborts the process (an assertion) on a text holding a NUL character,
// so such texts are refused before it reads them. In the binary format every string object is
// found through the offset table; a table that does not hold together is refused as well.
bool binaryTextsAreSafe(std::span<const uint8_t> bytes) {
    constexpr size_t kTrailer = 32;
    if (bytes.size() < 8 + kTrailer) return false;
    auto readUInt = [&](size_t at, size_t width, uint64_t& value) {
        if (width == 0 || width > 8 || at > bytes.size() || bytes.size() - at < width) return false;
        value = 0;
        for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
        return true;
    };
    const size_t trailer = bytes.size() - kTrailer;
    const size_t offsetWidth = bytes[trailer + 6];
    uint64_t objects = 0, tableAt = 0;
    if (!readUInt(trailer + 8, 8, objects) || !readUInt(trailer + 24, 8, tableAt)) return false;
    if (offsetWidth == 0 || objects > bytes.size() || tableAt > trailer ||
        (trailer - tableAt) / offsetWidth < objects) {
        return false;
    }
    for (uint64_t i = 0; i < objects; ++i) {
        uint64_t at = 0;
        if (!readUInt(tableAt + i * offsetWidth, offsetWidth, at) || at >= trailer) return false;
        const uint8_t marker = bytes[at];
        const uint8_t kind = marker >> 4;
        if (kind != 0x5 && kind != 0x6) continue;  // ASCII and UTF-16 texts
        uint64_t count = marker & 0x0F;
        size_t start = at + 1;
        if (count == 0x0F) {
            if (start >= trailer || (bytes[start] >> 4) != 0x1) return false;
            const size_t width = size_t{1} << (bytes[start] & 0x0F);
            if (!readUInt(start + 1, width, count)) return false;
            start += 1 + width;
        }
        const uint64_t unit = kind == 0x5 ? 1 : 2;
        if (count > trailer || start > trailer || (trailer - start) / unit < count) return false;
        for (uint64_t c = 0; c < count; ++c) {
            const size_t pos = start + c * unit;
            if (bytes[pos] == 0 && (unit == 1 || bytes[pos + 1] == 0)) return false;
        }
    }
    return true;
}

// In the XML format a NUL arrives as a raw byte or as a character reference such as &#0; or &#x00;.
bool xmlTextsAreSafe(std::span<const uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.find('\0') != std::string_view::npos) return false;
    for (size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 2)) {
        size_t i = at + 2;
        const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
        if (hex) ++i;
        bool digits = false, nonZero = false;
        for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
            if (!hex && !std::isdigit(static_cast<unsigned char>(text[i]))) break;
            digits = true;
            nonZero = nonZero || text[i] != '0';
        }
        if (digits && !nonZero) return false;
    }
    return true;
}

// The deepest nesting of arrays and dictionaries in the XML format, counted on the tags alone;
// comments, CDATA sections and processing instructions are skipped, as their text is no markup.
bool xmlNestingIsShallow(std::span<const uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    size_t level = 0;
    auto startsAt = [&](size_t at, std::string_view word) { return text.compare(at, word.size(), word) == 0; };
    // After an element's name: whitespace, '>' or '/' ends it, so <arrays> is no array.
    auto nameEndsAt = [&](size_t at) {
        return at >= text.size() || text[at] == '>' || text[at] == '/' ||
               std::isspace(static_cast<unsigned char>(text[at]));
    };
    for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        const auto skipTo = [&](std::string_view end) {
            const size_t found = text.find(end, at);
            return found == std::string_view::npos ? text.size() : found + end.size() - 1;
        };
        if (startsAt(at, "<!--")) {
            at = skipTo("-->");
        } else if (startsAt(at, "<![CDATA[")) {
            at = skipTo("]]>");
        } else if (startsAt(at, "<?") || startsAt(at, "<!")) {
            at = skipTo(">");
        } else if (startsAt(at, "</")) {
            const size_t name = at + 2;
            if (((startsAt(name, "array") && nameEndsAt(name + 5)) || (startsAt(name, "dict") && nameEndsAt(name + 4))) &&
                level > 0) {
                --level;
            }
        } else {
            const size_t name = at + 1;
            const size_t length = startsAt(name, "array") ? 5 : startsAt(name, "dict") ? 4 : 0;
            if (length == 0 || !nameEndsAt(name + length)) continue;
            const size_t close = text.find('>', name);
            if (close == std::string_view::npos) return true;  // unfinished: the library refuses it
            if (text[close - 1] == '/') continue;  // <array/> holds nothing
            if (++level > kMaxContainerLevels) return false;
        }
        if (at >= text.size()) break;
    }
    return true;
}

// The same for the binary format, where containers refer to their members through the object
// table: the height of every object is found once, without recursion, and a reference cycle is
// refused as well. Only called on a table that binaryTextsAreSafe accepted.
bool binaryNestingIsShallow(std::span<const uint8_t> bytes) {
    constexpr size_t kTrailer = 32;
    const size_t trailer = bytes.size() - kTrailer;
    auto readUInt = [&](size_t at, size_t width, uint64_t& value) {
        if (width == 0 || width > 8 || at > bytes.size() || bytes.size() - at < width) return false;
        value = 0;
        for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
        return true;
    };
    const size_t offsetWidth = bytes[trailer + 6];
    const size_t refWidth = bytes[trailer + 7];
    uint64_t objects = 0, top = 0, tableAt = 0;
    if (!readUInt(trailer + 8, 8, objects) || !readUInt(trailer + 16, 8, top) ||
        !readUInt(trailer + 24, 8, tableAt) || refWidth == 0 || refWidth > 8) {
        return false;
    }
    if (top >= objects) return false;
    // Where an object's member references start and how many there are; none for a leaf.
    struct Members {
        size_t start = 0;
        uint64_t count = 0;
    };
    auto membersOf = [&](uint64_t object, Members& members) {
        uint64_t at = 0;
        if (!readUInt(tableAt + object * offsetWidth, offsetWidth, at) || at >= trailer) return false;
        const uint8_t kind = bytes[at] >> 4;
        members = {};
        if (kind != 0xA && kind != 0xC && kind != 0xD) return true;
        uint64_t count = bytes[at] & 0x0F;
        size_t start = at + 1;
        if (count == 0x0F) {
            if (start >= trailer || (bytes[start] >> 4) != 0x1) return false;
            const size_t width = size_t{1} << (bytes[start] & 0x0F);
            if (!readUInt(start + 1, width, count)) return false;
            start += 1 + width;
        }
        if (kind == 0xD) {
            if (count > trailer) return false;
            count *= 2;  // keys, then values
        }
        if (count > trailer || start > trailer || (trailer - start) / refWidth < count) return false;
        members = {start, count};
        return true;
    };
    enum : uint8_t { unseen, open, done };
    std::vector<uint8_t> state(objects, unseen);
    std::vector<uint16_t> height(objects, 0);
    struct Frame {
        uint64_t object;
        Members members;
        uint64_t next = 0;
    };
    std::vector<Frame> path;
    auto enter = [&](uint64_t object) {
        Members members;
        if (!membersOf(object, members)) return false;
        state[object] = open;
        path.push_back({object, members, 0});
        return path.size() <= kMaxContainerLevels + 1;
    };
    if (!enter(top)) return false;
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next == frame.members.count) {
            state[frame.object] = done;
            const uint16_t own = height[frame.object];
            path.pop_back();
            if (!path.empty()) {
                uint16_t& parent = height[path.back().object];
                parent = std::max<uint16_t>(parent, own + 1);
            }
            continue;
        }
        uint64_t member = 0;
        if (!readUInt(frame.members.start + frame.next * refWidth, refWidth, member) || member >= objects) {
            return false;
        }
        ++frame.next;
        if (state[member] == open) return false;
        if (state[member] == done) {
            if (path.size() + 1 + height[member] > kMaxContainerLevels + 1) return false;
            uint16_t& parent = height[frame.object];
            parent = std::max<uint16_t>(parent, height[member] + 1);
            continue;
        }
        if (!enter(member)) return false;
    }
    return true;
}

}  // namespace

Result<std::vector<uint8_t>> encodeBinaryPropertyList(const PropertyDictionary& dictionary) {
    PlistPtr root = toPlist(dictionary);
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &raw, &length);
    PlistBinaryPtr bytes(raw);
    if (!bytes || length == 0) return Error{"The settings could not be written as a property list."};
    return std::vector<uint8_t>(bytes.get(), bytes.get() + length);
}

Result<PropertyValue> decodePropertyList(std::span<const uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) {
        return Error{"The data is not a property list."};
    }
    const bool binary = bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0;
    if (!(binary ? binaryTextsAreSafe(bytes) && binaryNestingIsShallow(bytes)
                 : xmlTextsAreSafe(bytes) && xmlNestingIsShallow(bytes))) {
        return Error{"The data is not a property list."};
    }
    plist_t raw = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &raw);
    PlistPtr root(raw);
    if (!root) return Error{"The data is not a property list."};
    return fromPlist(root.get(), 0);
}

}  // namespace kiv::plugins
