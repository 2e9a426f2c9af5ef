#include "kiv/plugins/property_list.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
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

// What a saved state may hold once read. The binary format lets many containers refer to one
// object, and the property-list library copies a shared object at every reference, so a few hundred
// bytes of references to references would grow into gigabytes: the size a file takes once read is
// measured before the library reads it. Saved states hold far fewer values than the bound.
constexpr uint64_t kMaxValues = 65536;  // dictionary keys count as values
// The texts and data a binary file may hold once its shared objects are copied, beyond its own size.
constexpr uint64_t kMaxSharedPayload = 16u << 20;
// The library's XML reader looks every dictionary key up among the keys read before it, which takes
// time of the square of a dictionary's size: the sum of those squares is bounded (a dictionary of
// about 8000 keys at most).
constexpr uint64_t kMaxXmlKeyComparisons = uint64_t{1} << 25;
// It also replaces each entity reference of a text by moving the rest of that text part, which
// takes time of the square of a long text's length; a comment ends a part without changing the
// text, so long texts are cut into parts of about this length before an entity reference.
constexpr size_t kXmlTextPart = 256;

// The offset table and trailer of a binary property list (format 1.0), read once.
class BinaryTable {
  public:
    static constexpr size_t kTrailer = 32;

    // Nothing when the trailer or the offset table does not hold together.
    static std::optional<BinaryTable> read(std::span<const uint8_t> bytes) {
        if (bytes.size() < 8 + kTrailer) return std::nullopt;
        BinaryTable table(bytes);
        const size_t trailer = table.end_;
        table.offsetWidth_ = bytes[trailer + 6];
        table.refWidth_ = bytes[trailer + 7];
        if (!table.uint(trailer + 8, 8, table.objects_) || !table.uint(trailer + 16, 8, table.top_) ||
            !table.uint(trailer + 24, 8, table.tableAt_)) {
            return std::nullopt;
        }
        if (table.offsetWidth_ == 0 || table.objects_ > bytes.size() || table.tableAt_ > trailer ||
            (trailer - table.tableAt_) / table.offsetWidth_ < table.objects_) {
            return std::nullopt;
        }
        return table;
    }

    uint64_t objects() const { return objects_; }
    uint64_t top() const { return top_; }
    size_t refWidth() const { return refWidth_; }
    std::span<const uint8_t> bytes() const { return bytes_; }
    // Where the objects end: the trailer.
    size_t end() const { return end_; }

    // A big-endian number of `width` bytes at `at`; false when it does not lie within the bytes.
    bool uint(size_t at, size_t width, uint64_t& value) const {
        if (width == 0 || width > 8 || at > bytes_.size() || bytes_.size() - at < width) return false;
        value = 0;
        for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes_[at + i];
        return true;
    }

    // Where an object starts; false when its offset lies outside the objects.
    bool objectAt(uint64_t object, size_t& at) const {
        uint64_t offset = 0;
        if (!uint(tableAt_ + object * offsetWidth_, offsetWidth_, offset) || offset >= end_) return false;
        at = size_t(offset);
        return true;
    }

    // An object's count (the low nibble of its marker, or the integer that follows it) and where
    // its contents start.
    bool countOf(size_t at, uint64_t& count, size_t& start) const {
        count = bytes_[at] & 0x0F;
        start = at + 1;
        if (count != 0x0F) return true;
        if (start >= end_ || (bytes_[start] >> 4) != 0x1) return false;
        const size_t width = size_t{1} << (bytes_[start] & 0x0F);
        if (!uint(start + 1, width, count)) return false;
        start += 1 + width;
        return true;
    }

  private:
    explicit BinaryTable(std::span<const uint8_t> bytes) : bytes_(bytes), end_(bytes.size() - kTrailer) {}

    std::span<const uint8_t> bytes_;
    size_t end_;
    size_t offsetWidth_ = 0;
    size_t refWidth_ = 0;
    uint64_t objects_ = 0, top_ = 0, tableAt_ = 0;
};

// The property-list library aborts the process (an assertion) on a text holding a NUL character,
// so such texts are refused before it reads them. In the binary format every string object is
// found through the offset table.
bool binaryTextsAreSafe(const BinaryTable& table) {
    const std::span<const uint8_t> bytes = table.bytes();
    const size_t trailer = table.end();
    for (uint64_t i = 0; i < table.objects(); ++i) {
        size_t at = 0;
        if (!table.objectAt(i, at)) return false;
        const uint8_t kind = bytes[at] >> 4;
        if (kind != 0x5 && kind != 0x6) continue;  // ASCII and UTF-16 texts
        uint64_t count = 0;
        size_t start = 0;
        if (!table.countOf(at, count, start)) return false;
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

// Reads the XML format the way the property-list library does (markup, quoted attribute values,
// comments, CDATA sections, the document type) to refuse what the library would read too slowly or
// too deep, and returns the text with its long texts cut into short parts (see kXmlTextPart).
// Nothing when the document is refused.
std::optional<std::string> xmlPreparedForReading(std::span<const uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const size_t size = text.size();
    auto startsAt = [&](size_t at, std::string_view word) {
        return text.compare(at, word.size(), word) == 0;
    };
    // Just past the first `end` from `at`, or the end of the text; quoted values are skipped
    // when asked, as the library skips them inside tags.
    auto past = [&](size_t at, std::string_view end, bool skipQuotes) {
        for (; at < size; ++at) {
            if (startsAt(at, end)) return at + end.size();
            if (skipQuotes && text[at] == '"') {
                at = text.find('"', at + 1);
                if (at == std::string_view::npos) return size;
            }
        }
        return size;
    };
    // The first of `stops` from `at` outside quoted values, or the end of the text.
    auto skipToOneOf = [&](size_t at, std::string_view stops) {
        while (at < size && stops.find(text[at]) == std::string_view::npos) {
            if (text[at] == '"') {
                at = text.find('"', at + 1);
                if (at == std::string_view::npos) return size;
            }
            ++at;
        }
        return at;
    };

    std::string prepared;
    size_t copied = 0;
    uint64_t values = 0;
    uint64_t keyComparisons = 0;
    // The open arrays and dictionaries, innermost last, with the keys each dictionary has so far.
    std::vector<uint64_t> open;
    bool inText = false;  // in a <string> or <key>, whose entity references the library replaces
    size_t part = 0;      // characters of the text part read so far
    for (size_t at = 0; at < size;) {
        if (text[at] != '<') {
            if (inText && text[at] == '&' && part >= kXmlTextPart) {
                prepared.append(text.substr(copied, at - copied)).append("<!---->");
                copied = at;
                part = 0;
            }
            ++part;
            ++at;
            continue;
        }
        part = 0;
        // Comments and CDATA sections may stand inside a text and leave it open.
        if (startsAt(at, "<!--")) {
            at = past(at + 4, "-->", false);
            continue;
        }
        if (startsAt(at, "<![CDATA[")) {
            at = past(at + 9, "]]>", false);
            continue;
        }
        inText = false;
        if (startsAt(at, "<?")) {
            at = past(at + 2, "?>", true);
            continue;
        }
        if (startsAt(at, "<!DOCTYPE")) {
            // An internal subset runs to "]>"; entities it declares are not read by the library.
            size_t end = skipToOneOf(at + 9, "[>");
            at = end < size && text[end] == '[' ? past(end, "]>", true) : std::min(end + 1, size);
            continue;
        }
        size_t nameEnd = at + 1;
        while (nameEnd < size && std::string_view(" \r\n\t<>").find(text[nameEnd]) == std::string_view::npos)
            ++nameEnd;
        std::string_view name = text.substr(at + 1, nameEnd - at - 1);
        const size_t close = skipToOneOf(nameEnd, "<>");
        if (close >= size || text[close] != '>') break;  // the library refuses the rest
        const bool empty = text[close - 1] == '/';
        if (empty && !name.empty() && name.back() == '/') name.remove_suffix(1);
        at = close + 1;
        if (name.starts_with('/')) {
            if ((name == "/array" || name == "/dict") && !open.empty()) open.pop_back();
            continue;
        }
        if (name == "plist") continue;
        if (++values > kMaxValues) return std::nullopt;
        if (name == "key" && !open.empty()) {
            keyComparisons += open.back()++;
            if (keyComparisons > kMaxXmlKeyComparisons) return std::nullopt;
        }
        if (!empty && (name == "array" || name == "dict")) {
            open.push_back(0);
            if (open.size() > kMaxContainerLevels) return std::nullopt;
        }
        inText = !empty && (name == "string" || name == "key");
    }
    prepared.append(text.substr(copied));
    return prepared;
}

// The same for the binary format, where containers refer to their members through the object
// table: the height of every object, and the values and the texts and data it holds once every
// shared object is copied, are found once, without recursion; a reference cycle is refused as well.
// Only called on a table that binaryTextsAreSafe accepted.
bool binaryShapeIsBounded(const BinaryTable& table) {
    const std::span<const uint8_t> bytes = table.bytes();
    const size_t trailer = table.end();
    const size_t refWidth = table.refWidth();
    const uint64_t objects = table.objects();
    if (refWidth == 0 || refWidth > 8 || table.top() >= objects) return false;
    const uint64_t maxPayload = bytes.size() + kMaxSharedPayload;
    // Where an object's member references start and how many there are (none for a leaf), and the
    // bytes of text or data it holds itself.
    struct Members {
        size_t start = 0;
        uint64_t count = 0;
        uint64_t payload = 0;
    };
    auto membersOf = [&](uint64_t object, Members& members) {
        size_t at = 0;
        if (!table.objectAt(object, at)) return false;
        const uint8_t kind = bytes[at] >> 4;
        members = {};
        // Data, texts in ASCII and in UTF-16 (up to three bytes a unit in UTF-8), arrays, sets and
        // dictionaries carry a count.
        if (kind != 0x4 && kind != 0x5 && kind != 0x6 && kind != 0xA && kind != 0xC && kind != 0xD)
            return true;
        uint64_t count = 0;
        size_t start = 0;
        if (!table.countOf(at, count, start) || count > trailer) return false;
        if (kind == 0x4 || kind == 0x5 || kind == 0x6) {
            members.payload = kind == 0x6 ? 3 * count : count;
            return true;
        }
        if (kind == 0xD) count *= 2;  // keys, then values
        if (start > trailer || (trailer - start) / refWidth < count) return false;
        members.start = start;
        members.count = count;
        return true;
    };
    enum : uint8_t { unseen, open, done };
    std::vector<uint8_t> state(objects, unseen);
    std::vector<uint16_t> height(objects, 0);
    // What each finished object holds once read, itself included; never more than the bounds allow.
    std::vector<uint32_t> values(objects, 0);
    std::vector<uint64_t> payload(objects, 0);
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
        values[object] = 1;
        payload[object] = members.payload;
        path.push_back({object, members, 0});
        return path.size() <= kMaxContainerLevels + 1;
    };
    // Adds a finished member to the object that refers to it; false past a bound.
    auto addTo = [&](uint64_t parent, uint64_t member) {
        height[parent] = std::max<uint16_t>(height[parent], height[member] + 1);
        const uint64_t total = uint64_t(values[parent]) + values[member];
        if (total > kMaxValues) return false;
        values[parent] = uint32_t(total);
        payload[parent] += payload[member];
        return payload[parent] <= maxPayload;
    };
    if (!enter(table.top())) return false;
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next == frame.members.count) {
            state[frame.object] = done;
            const uint64_t finished = frame.object;
            path.pop_back();
            if (!path.empty() && !addTo(path.back().object, finished)) return false;
            continue;
        }
        uint64_t member = 0;
        if (!table.uint(frame.members.start + frame.next * refWidth, refWidth, member) || member >= objects) {
            return false;
        }
        ++frame.next;
        if (state[member] == open) return false;
        if (state[member] == done) {
            if (path.size() + 1 + height[member] > kMaxContainerLevels + 1) return false;
            if (!addTo(frame.object, member)) return false;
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
    const Error notAList{"The data is not a property list."};
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return notAList;
    plist_t raw = nullptr;
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0) {
        const auto table = BinaryTable::read(bytes);
        if (!table || !binaryTextsAreSafe(*table) || !binaryShapeIsBounded(*table)) return notAList;
        plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                          &raw);
    } else {
        if (!xmlTextsAreSafe(bytes)) return notAList;
        const auto prepared = xmlPreparedForReading(bytes);
        if (!prepared || prepared->size() > std::numeric_limits<uint32_t>::max()) return notAList;
        plist_from_memory(prepared->data(), static_cast<uint32_t>(prepared->size()), &raw);
    }
    PlistPtr root(raw);
    if (!root) return notAList;
    return fromPlist(root.get(), 0);
}

}  // namespace kiv::plugins
