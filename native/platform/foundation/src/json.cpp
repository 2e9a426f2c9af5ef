#include "kiv/foundation/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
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

// A document's text as read, copied only when something in it has to change: most documents are
// parsed where they lie, however long.
class EditableText {
  public:
    // The text must outlive this object.
    explicit EditableText(std::string_view text) : view_(text) {}
    explicit EditableText(std::string text) : owned_(std::move(text)), copied_(true) { view_ = owned_; }
    EditableText(const EditableText&) = delete;
    EditableText& operator=(const EditableText&) = delete;

    std::string_view view() const { return view_; }
    // Replaces `with.size()` bytes at `pos`, so byte positions stay as they were.
    void overwrite(size_t pos, std::string_view with) {
        if (!copied_) {
            owned_.assign(view_);
            copied_ = true;
        }
        owned_.replace(pos, with.size(), with);
        view_ = owned_;
    }

  private:
    std::string owned_;
    bool copied_ = false;
    std::string_view view_;
};

// Overwrites each number beyond the range of a double with "0" and spaces (so byte positions stay
// as they were) and lists them. Outside strings, a number is a whole token between whitespace and
// punctuation, as the parser reads it; in text that is not JSON the list may be wrong, but such
// text is refused anyway.
std::vector<HugeNumber> stubHugeNumbers(EditableText& editable) {
    std::vector<HugeNumber> huge;
    size_t ordinal = 0;
    const auto isDelimiter = [](char ch) {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '{' || ch == '}' || ch == '[' ||
               ch == ']' || ch == ':' || ch == ',' || ch == '"';
    };
    std::string_view text = editable.view();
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
        const std::string_view token = text.substr(pos, end - pos);
        if (isJsonNumber(token)) {
            if (isBeyondDouble(token)) {
                huge.push_back({ordinal, token.front() == '-'});
                std::string stub(end - pos, ' ');
                stub.front() = '0';
                editable.overwrite(pos, stub);
                text = editable.view();
            }
            ++ordinal;
        }
        pos = end;
    }
    return huge;
}

// A string of the text that holds a lone surrogate escape: the how-manieth string of the document
// it is (keys count), and its value with each lone surrogate in its three-byte form.
struct SurrogateString {
    size_t ordinal = 0;
    std::string value;
};

bool isHighSurrogate(int unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(int unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The code unit of the four hex digits at `pos`, or -1.
int hexUnit(std::string_view text, size_t pos) {
    if (pos + 4 > text.size()) return -1;
    int unit = 0;
    for (size_t i = pos; i < pos + 4; ++i) {
        const char ch = text[i];
        int digit = -1;
        if (ch >= '0' && ch <= '9') digit = ch - '0';
        if (ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// The code unit of the escape "\uXXXX" at `pos`, or -1.
int escapedUnit(std::string_view text, size_t pos) {
    if (pos + 1 >= text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
    return hexUnit(text, pos + 2);
}

// UTF-8 of a code point; a surrogate gets the same three-byte form, which is not UTF-8.
void appendCodePoint(std::string& out, uint32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// The value of a string's body (the text between its quotes), escapes decoded. Only called on a body
// whose escapes are well formed, or on text the parser refuses anyway.
std::string decodedBody(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\' || i + 1 >= body.size()) {
            out += body[i];
            continue;
        }
        const char escape = body[++i];
        switch (escape) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                const int unit = hexUnit(body, i + 1);
                if (unit < 0) break;
                i += 4;
                const int low = isHighSurrogate(unit) ? escapedUnit(body, i + 1) : -1;
                if (isLowSurrogate(low)) {
                    appendCodePoint(out, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                                             (static_cast<uint32_t>(low) - 0xDC00));
                    i += 6;
                } else {
                    appendCodePoint(out, static_cast<uint32_t>(unit));
                }
                break;
            }
            default:
                out += escape;  // '"', '\\', '/'
        }
    }
    return out;
}

// The parser refuses a lone surrogate escape. Each one is overwritten with "\ufffd" (the same length,
// so byte positions stay as they were), and each string that held one is listed with its value as
// written.
std::vector<SurrogateString> stubLoneSurrogates(EditableText& editable) {
    std::vector<SurrogateString> strings;
    size_t ordinal = 0;
    std::string_view text = editable.view();
    for (size_t pos = 0; pos < text.size(); ++pos) {
        if (text[pos] != '"') continue;
        const size_t start = pos + 1;
        size_t end = start;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        end = std::min(end, text.size());
        std::optional<std::string> value;
        for (size_t i = start; i < end;) {
            const int unit = escapedUnit(text, i);
            if (unit < 0) {
                i += text[i] == '\\' ? 2 : 1;
                continue;
            }
            if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, i + 6))) {
                i += 12;
                continue;
            }
            if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
                if (!value) value = decodedBody(text.substr(start, end - start));
                editable.overwrite(i + 2, "fffd");
                text = editable.view();
            }
            i += 6;
        }
        if (value) strings.push_back({ordinal, std::move(*value)});
        ++ordinal;
        pos = end;
    }
    return strings;
}

// Builds the document from the parser's events: refuses a document nested too deep, or (when
// answerable) cuts it there, and puts back what the text was stubbed for.
class Builder : public nlohmann::json_sax<nlohmann::json> {
  public:
    Builder(JsonReading reading, std::vector<HugeNumber> huge, std::vector<SurrogateString> strings)
        : reading_(reading), huge_(std::move(huge)), strings_(std::move(strings)) {}

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return number(value); }
    bool number_unsigned(number_unsigned_t value) override { return number(value); }
    bool number_float(number_float_t value, const string_t&) override { return number(value); }
    bool string(string_t& value) override {
        if (std::string* kept = nextString()) return add(std::move(*kept));
        return add(std::move(value));
    }
    bool binary(binary_t& value) override { return add(nlohmann::json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
    bool key(string_t& key) override {
        // A key keeps U+FFFD for a lone surrogate; it is only counted here.
        nextString();
        key_ = std::move(key);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception&) override {
        message_ = brokenAt(position);
        return false;
    }

    const std::string& message() const { return message_; }
    nlohmann::json& document() { return root_; }

  private:
    std::string* nextString() {
        std::string* kept = nullptr;
        if (nextString_ < strings_.size() && strings_[nextString_].ordinal == stringOrdinal_) {
            kept = &strings_[nextString_++].value;
        }
        ++stringOrdinal_;
        return kept;
    }

    bool number(auto value) {
        const bool huge = nextHuge_ < huge_.size() && huge_[nextHuge_].ordinal == numberOrdinal_;
        ++numberOrdinal_;
        if (!huge) return add(value);
        return add(huge_[nextHuge_++].negative ? -std::numeric_limits<double>::infinity()
                                               : std::numeric_limits<double>::infinity());
    }

    nlohmann::json* place(nlohmann::json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        // Only the innermost open container grows, so the pointers to the others stay valid.
        nlohmann::json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        nlohmann::json& member = parent[key_];
        member = std::move(value);
        return &member;
    }

    bool add(nlohmann::json value) {
        if (cut_ == 0) place(std::move(value));
        return true;
    }

    bool open(nlohmann::json container) {
        if (cut_ > 0) {
            ++cut_;
            return true;
        }
        if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
            if (reading_ == JsonReading::strict) {
                message_ = "The JSON text is nested more than 512 levels deep.";
                return false;
            }
            place(nlohmann::json::binary(std::vector<uint8_t>{}));
            cut_ = 1;
            return true;
        }
        open_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        if (cut_ > 0) {
            --cut_;
        } else {
            open_.pop_back();
        }
        return true;
    }

    JsonReading reading_;
    std::vector<HugeNumber> huge_;
    std::vector<SurrogateString> strings_;
    size_t nextHuge_ = 0;
    size_t numberOrdinal_ = 0;
    size_t nextString_ = 0;
    size_t stringOrdinal_ = 0;
    nlohmann::json root_;
    std::vector<nlohmann::json*> open_;
    std::string key_;
    // How many levels deep the reading is inside a container that was cut; nothing there is kept.
    size_t cut_ = 0;
    std::string message_;
};

// Collects the members at the start of an object whose values are strings; any other event (a
// value of another type, a nested container, bad or cut-off text) ends the reading. A member counts
// once the text goes on after it as JSON does (the next key, or the object's end).
class LeadingStrings : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool string(string_t& value) override {
        if (!opened_) return false;  // a text that is a string alone
        pending_.emplace(std::move(key_), std::move(value));
        return true;
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        // Only the outer object is read: a nested one ends the reading.
        if (opened_) return false;
        opened_ = true;
        return true;
    }
    bool key(string_t& key) override {
        commit();
        key_ = std::move(key);
        return true;
    }
    bool end_object() override {
        commit();
        return false;
    }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
        return false;
    }

    std::vector<std::pair<std::string, std::string>>& members() { return members_; }

  private:
    void commit() {
        if (pending_) members_.push_back(std::move(*pending_));
        pending_.reset();
    }

    bool opened_ = false;
    std::string key_;
    std::optional<std::pair<std::string, std::string>> pending_;
    std::vector<std::pair<std::string, std::string>> members_;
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

Result<nlohmann::json> readJson(std::string_view text, JsonReading reading) {
    // The parser takes a NUL byte for the end of the input, which would read "{...}\0anything" as
    // the document before it.
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos) return Error{brokenAt(nul + 1)};
    // The text is parsed where it lies unless it has to be repaired or stubbed: a request line may
    // be tens of megabytes.
    EditableText editable = isValidUtf8(text) ? EditableText(text) : EditableText(repairUtf8(text));
    std::vector<HugeNumber> huge;
    std::vector<SurrogateString> strings;
    if (reading == JsonReading::answerable) {
        huge = stubHugeNumbers(editable);
        strings = stubLoneSurrogates(editable);
    }
    Builder builder(reading, std::move(huge), std::move(strings));
    if (!nlohmann::json::sax_parse(editable.view(), &builder)) return Error{builder.message()};
    return std::move(builder.document());
}

std::vector<std::pair<std::string, std::string>> leadingStringMembers(std::string_view text) {
    // A NUL byte is no JSON: the text is read as ending there, which the parser would do anyway.
    const std::string repaired = repairUtf8(text.substr(0, text.find('\0')));
    LeadingStrings reader;
    nlohmann::json::sax_parse(repaired, &reader);
    return std::move(reader.members());
}

bool holdsLoneSurrogate(std::string_view text) noexcept {
    // Everything else of a string read is UTF-8, where ED is never followed by A0..BF.
    for (size_t pos = text.find('\xED'); pos != std::string_view::npos; pos = text.find('\xED', pos + 1)) {
        if (pos + 1 < text.size() && static_cast<uint8_t>(text[pos + 1]) >= 0xA0) return true;
    }
    return false;
}

std::string withoutLoneSurrogates(std::string text) {
    if (!holdsLoneSurrogate(text)) return text;
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size(); ++pos) {
        if (text[pos] == '\xED' && pos + 2 < text.size() && static_cast<uint8_t>(text[pos + 1]) >= 0xA0) {
            out += "\xEF\xBF\xBD";
            pos += 2;
        } else {
            out += text[pos];
        }
    }
    return out;
}

size_t wellFormedUtf8Length(std::string_view text, size_t pos) noexcept {
    size_t consumed = 0;
    return wellFormedLength(text, pos, consumed);
}

void makeValidUtf8(std::string& text) {
    if (!isValidUtf8(text)) text = repairUtf8(text);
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
