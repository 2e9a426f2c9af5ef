#include "kiv/foundation/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <type_traits>
#include <vector>

namespace kiv::foundation {

namespace {

// Deeper trees than this are refused when read and when written, so that recursion over a value
// never runs out of stack however hostile the input.
constexpr int kMaxDepth = 512;

// ---- UTF-8 ----

// Length of the well-formed UTF-8 sequence at `pos`, or 0 when it is ill-formed. When ill-formed,
// `consumed` is the maximal subpart to replace by one U+FFFD (at least one byte).
size_t wellFormedLength(std::string_view text, size_t pos, size_t& consumed) {
    const auto at = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = at(pos);
    consumed = 1;
    if (lead < 0x80) return 1;
    size_t length = 0;
    // The allowed range of the second byte excludes overlong forms, surrogates and values above
    // U+10FFFF at the first byte where they can be told apart.
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size()) return 0;
        const uint8_t b = at(pos + i);
        const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return 0;
        consumed = i + 1;
    }
    return length;
}

bool isValidUtf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        size_t consumed = 0;
        const size_t length = wellFormedLength(text, pos, consumed);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

// ---- Numbers ----

template <class Float>
std::string formatFloatingPoint(Float value) {
    if (value == 0) return std::signbit(value) ? "-0" : "0";
    // Plain decimals from 0.0001 up to the end of the exactly representable integers (2^53 for a
    // double, 2^24 for a float); beyond them a plain decimal would spell out digits the value does not
    // carry (1e15f is 999999986991104), so the exponent form takes over ("1e+16", "1e-05"). Both forms
    // are JSON numbers every reader accepts.
    constexpr Float kPlainLimit =
        std::is_same_v<Float, float> ? Float(16777216.0) : Float(9007199254740992.0);
    const Float magnitude = std::fabs(value);
    const bool plain = magnitude >= Float(1e-4) && magnitude < kPlainLimit;
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      plain ? std::chars_format::fixed : std::chars_format::scientific);
    return std::string(buffer, result.ptr);
}

template <class Int>
std::string formatInteger(Int value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// ---- Writing ----

class Writer {
  public:
    explicit Writer(const JsonWriteOptions& options) : options_(options) {}

    bool write(const JsonValue& value, int depth) {
        if (depth > kMaxDepth) return fail("The JSON value is nested more than 512 levels deep.");
        switch (value.kind()) {
            case JsonValue::Kind::null:
                out_ += "null";
                return true;
            case JsonValue::Kind::boolean:
                out_ += value.asBool() ? "true" : "false";
                return true;
            case JsonValue::Kind::integer:
                out_ += formatInteger(value.asInt());
                return true;
            case JsonValue::Kind::unsignedInteger:
                out_ += formatInteger(value.asUInt());
                return true;
            case JsonValue::Kind::float64:
                return writeNumber(value.asDouble());
            case JsonValue::Kind::float32:
                return writeNumber(value.asFloat());
            case JsonValue::Kind::string:
                writeString(value.asString());
                return true;
            case JsonValue::Kind::array:
                return writeArray(value.asArray(), depth);
            case JsonValue::Kind::object:
                return writeObject(value.asObject(), depth);
        }
        return fail("The JSON value has an unknown kind.");
    }

    std::string& output() { return out_; }
    const std::string& error() const { return error_; }

  private:
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    template <class Float>
    bool writeNumber(Float number) {
        if (std::isnan(number)) return fail("The number NaN cannot be written as JSON.");
        if (std::isinf(number)) {
            return fail(number > 0 ? "The number +infinity cannot be written as JSON."
                                   : "The number -infinity cannot be written as JSON.");
        }
        out_ += formatFloatingPoint(number);
        return true;
    }

    void writeString(std::string_view text) {
        // Text that is not UTF-8 would make the whole document unreadable; it is repaired instead.
        if (!isValidUtf8(text)) {
            const std::string repaired = repairUtf8(text);
            writeString(repaired);
            return;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        out_ += '"';
        for (const char ch : text) {
            const auto byte = static_cast<uint8_t>(ch);
            switch (ch) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '/':
                    out_ += options_.escapeSlashes ? "\\/" : "/";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default:
                    if (byte < 0x20) {
                        out_ += "\\u00";
                        out_ += kHex[byte >> 4];
                        out_ += kHex[byte & 0x0F];
                    } else {
                        out_ += ch;
                    }
            }
        }
        out_ += '"';
    }

    void newlineAndIndent(int level) {
        out_ += '\n';
        out_.append(static_cast<size_t>(level) * 2, ' ');
    }

    // In the pretty form an empty container still opens and closes on lines of its own ("[", a blank
    // line, "]"), as the reports have always been printed.
    bool writeArray(const JsonValue::Array& array, int depth) {
        out_ += '[';
        if (options_.pretty) out_ += '\n';
        bool first = true;
        for (const JsonValue& element : array) {
            if (!first) out_ += ',';
            if (!first && options_.pretty) out_ += '\n';
            first = false;
            if (options_.pretty) out_.append(static_cast<size_t>(depth + 1) * 2, ' ');
            if (!write(element, depth + 1)) return false;
        }
        if (options_.pretty) newlineAndIndent(depth);
        out_ += ']';
        return true;
    }

    bool writeObject(const JsonValue::Object& object, int depth) {
        std::vector<const std::pair<std::string, JsonValue>*> members;
        members.reserve(object.size());
        for (const auto& member : object) members.push_back(&member);
        if (options_.sortKeys) {
            // std::string compares as unsigned bytes, which is the UTF-8 byte order.
            std::stable_sort(members.begin(), members.end(),
                             [](const auto* x, const auto* y) { return x->first < y->first; });
        }
        out_ += '{';
        if (options_.pretty) out_ += '\n';
        bool first = true;
        for (const auto* member : members) {
            if (!first) out_ += ',';
            if (!first && options_.pretty) out_ += '\n';
            first = false;
            if (options_.pretty) out_.append(static_cast<size_t>(depth + 1) * 2, ' ');
            writeString(member->first);
            out_ += options_.pretty ? " : " : ":";
            if (!write(member->second, depth + 1)) return false;
        }
        if (options_.pretty) newlineAndIndent(depth);
        out_ += '}';
        return true;
    }

    const JsonWriteOptions& options_;
    std::string out_;
    std::string error_;
};

// ---- Reading ----

std::string brokenAt(size_t position) {
    return "The text is not valid JSON: it breaks off or goes wrong at byte " + std::to_string(position) + ".";
}

bool isDigit(char ch) {
    return ch >= '0' && ch <= '9';
}

// Whether `token` is a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view token) {
    size_t i = 0;
    const auto digits = [&] {
        const size_t start = i;
        while (i < token.size() && isDigit(token[i])) ++i;
        return i > start;
    };
    if (i < token.size() && token[i] == '-') ++i;
    if (i < token.size() && token[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == token.size();
}

// Whether a JSON number lies beyond the range of a double (as opposed to too small to tell from 0,
// which reads as 0 like everywhere else).
bool isBeyondDouble(std::string_view token) {
    double value = 0;
    const char* const end = token.data() + token.size();
    const auto [ptr, ec] = std::from_chars(token.data(), end, value);
    if (ec != std::errc::result_out_of_range) return false;
    // Out of range either way: the decimal exponent of the first significant digit tells which.
    const size_t exponentAt = token.find_first_of("eE");
    const std::string_view mantissa = token.substr(0, exponentAt);
    long long exponent = 0;
    if (exponentAt != std::string_view::npos) {
        std::string_view digits = token.substr(exponentAt + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        // An exponent too long for 64 bits is certainly beyond either end.
        if (std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc()) {
            return !negative;
        }
        if (negative) exponent = -exponent;
    }
    constexpr long long kFar = 1'000'000'000'000;
    if (exponent > kFar || exponent < -kFar) return exponent > 0;
    std::string_view magnitude = mantissa;
    if (!magnitude.empty() && magnitude.front() == '-') magnitude.remove_prefix(1);
    const size_t point = magnitude.find('.');
    const size_t integerDigits = point == std::string_view::npos ? magnitude.size() : point;
    long long firstSignificant = 0;  // power of ten of the first nonzero digit
    bool seen = false;
    long long power = static_cast<long long>(integerDigits) - 1;
    for (const char ch : magnitude) {
        if (!isDigit(ch)) continue;
        if (ch != '0') {
            firstSignificant = power;
            seen = true;
            break;
        }
        --power;
    }
    return seen && firstSignificant + exponent > 0;
}

// A number of the text beyond the range of a double: the how-manieth number of the document it
// is, and its sign.
struct HugeNumber {
    size_t ordinal = 0;
    bool negative = false;
};

// Overwrites each number beyond the range of a double with "0" and spaces (so byte positions stay
// as they were) and lists them. Outside strings, a number is a whole token between whitespace and
// punctuation, as the parser reads it; in text that is not JSON the list may be wrong, but such
// text is refused anyway.
std::vector<HugeNumber> stubHugeNumbers(std::string& text) {
    std::vector<HugeNumber> huge;
    size_t ordinal = 0;
    const auto isDelimiter = [](char ch) {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '{' || ch == '}' || ch == '[' ||
               ch == ']' || ch == ':' || ch == ',' || ch == '"';
    };
    for (size_t pos = 0; pos < text.size();) {
        const char ch = text[pos];
        if (ch == '"') {
            for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
                if (text[pos] == '\\') ++pos;
            }
            ++pos;
            continue;
        }
        if (isDelimiter(ch)) {
            ++pos;
            continue;
        }
        size_t end = pos;
        while (end < text.size() && !isDelimiter(text[end])) ++end;
        const std::string_view token(text.data() + pos, end - pos);
        if (isJsonNumber(token)) {
            if (isBeyondDouble(token)) {
                huge.push_back({ordinal, token.front() == '-'});
                text.replace(pos, end - pos, std::string(end - pos, ' '));
                text[pos] = '0';
            }
            ++ordinal;
        }
        pos = end;
    }
    return huge;
}

// Validates a document without building it, recording where it breaks and how deep it nests, so the
// real parse that follows can neither fail nor build a tree too deep to walk.
class Checker : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception&) override {
        message_ = brokenAt(position);
        return false;
    }

    const std::string& message() const { return message_; }

  private:
    bool enter() {
        if (++depth_ > kMaxDepth) {
            message_ = "The JSON text is nested more than 512 levels deep.";
            return false;
        }
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    std::string message_;
};

}  // namespace

JsonValue JsonValue::fromNlohmann(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            return JsonValue();
        case nlohmann::json::value_t::boolean:
            return JsonValue(j.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return JsonValue(static_cast<long long>(j.get<int64_t>()));
        case nlohmann::json::value_t::number_unsigned: {
            // The parser reads every non-negative integer as unsigned; those that fit a signed 64-bit
            // integer come back as Int, so a parsed 30 equals JsonValue(30).
            const auto u = j.get<uint64_t>();
            if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                return JsonValue(static_cast<long long>(u));
            }
            return JsonValue(static_cast<unsigned long long>(u));
        }
        case nlohmann::json::value_t::number_float:
            return JsonValue(j.get<double>());
        case nlohmann::json::value_t::string:
            return JsonValue(j.get_ref<const std::string&>());
        case nlohmann::json::value_t::binary: {
            Array bytes;
            for (const uint8_t b : j.get_binary()) bytes.emplace_back(static_cast<int>(b));
            return JsonValue(std::move(bytes));
        }
        case nlohmann::json::value_t::array: {
            Array array;
            array.reserve(j.size());
            for (const auto& element : j) array.push_back(fromNlohmann(element));
            return JsonValue(std::move(array));
        }
        case nlohmann::json::value_t::object: {
            Object object;
            object.reserve(j.size());
            for (const auto& [key, value] : j.items()) object.emplace_back(key, fromNlohmann(value));
            return JsonValue(std::move(object));
        }
    }
    return JsonValue();
}

JsonValue& JsonValue::set(std::string key, JsonValue value) {
    if (isNull()) v_ = Object{};
    Object& object = asObject();
    for (auto& member : object) {
        if (member.first == key) {
            member.second = std::move(value);
            return *this;
        }
    }
    object.emplace_back(std::move(key), std::move(value));
    return *this;
}

JsonValue& JsonValue::push(JsonValue value) {
    if (isNull()) v_ = Array{};
    asArray().push_back(std::move(value));
    return *this;
}

const JsonValue* JsonValue::find(std::string_view key) const {
    if (!isObject()) return nullptr;
    for (const auto& member : asObject()) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

Result<std::string> writeJson(const JsonValue& value, const JsonWriteOptions& options) {
    Writer writer(options);
    if (!writer.write(value, 0)) return Error{writer.error()};
    return std::move(writer.output());
}

Result<nlohmann::json> readJson(std::string_view text, JsonOutOfRange outOfRange) {
    // The parser takes a NUL byte for the end of the input, which would read "{...}\0anything" as
    // the document before it.
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos) return Error{brokenAt(nul + 1)};
    std::string repaired = repairUtf8(text);
    std::vector<HugeNumber> huge;
    if (outOfRange == JsonOutOfRange::keepAsInfinity) huge = stubHugeNumbers(repaired);
    Checker checker;
    if (!nlohmann::json::sax_parse(repaired, &checker)) return Error{checker.message()};
    size_t ordinal = 0;
    auto next = huge.begin();
    const nlohmann::json::parser_callback_t restoreHuge = [&](int, nlohmann::json::parse_event_t event,
                                                                nlohmann::json& parsed) {
        if (event != nlohmann::json::parse_event_t::value || !parsed.is_number()) return true;
        if (next != huge.end() && next->ordinal == ordinal) {
            parsed = next->negative ? -std::numeric_limits<double>::infinity()
                                    : std::numeric_limits<double>::infinity();
            ++next;
        }
        ++ordinal;
        return true;
    };
    nlohmann::json document =
        nlohmann::json::parse(repaired, huge.empty() ? nullptr : restoreHuge, /*allow_exceptions=*/false);
    if (document.is_discarded()) return Error{"The text is not valid JSON."};
    return document;
}

size_t wellFormedUtf8Length(std::string_view text, size_t pos) noexcept {
    size_t consumed = 0;
    return wellFormedLength(text, pos, consumed);
}

std::string repairUtf8(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        size_t consumed = 0;
        const size_t length = wellFormedLength(text, pos, consumed);
        if (length == 0) {
            out += kReplacement;
            pos += consumed;
        } else {
            out.append(text.substr(pos, length));
            pos += length;
        }
    }
    return out;
}

}  // namespace kiv::foundation
