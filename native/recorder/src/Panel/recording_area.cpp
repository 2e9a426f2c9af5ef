/*
 * Fits a chosen screen area to a display and keeps it in the settings store as JSON. Saving and
 * reading leave the rectangle as it is, so an area read back may not suit the present display
 * until it is fitted to that display's size. Reading checks the shape and number types of the
 * stored data and yields nothing when a required part does not match.
 */
#include "kiv/recorder/Panel/recording_area.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "kiv/foundation/json.hpp"

namespace kiv::recorder {
namespace {

constexpr double kMinimumSide = 64;

struct Span {
    double origin = 0;
    double extent = 0;
};

// One axis: the size is fixed first, then the origin is pushed back inside the display.
Span fit(double minimum, double length, double displayLength) {
    // On a display 1000 long, a length of 40.4 rounds to 40 and is raised to 64; an origin of 980
    // then moves back to 936.
    double extent = std::round(length);
    if (extent <= kMinimumSide) extent = kMinimumSide;
    // This comes after the minimum, so a display shorter than kMinimumSide wins and the area fills
    // it.
    if (extent > displayLength) extent = displayLength;
    double origin = std::round(minimum);
    // Including zero in the test also turns the negative zero that rounding -0.3 gives into plain
    // zero.
    if (origin <= 0) origin = 0;
    // The extent is already no longer than the display, so the origin cannot become negative here.
    if (origin > displayLength - extent) origin = displayLength - extent;
    return {origin, extent};
}

std::optional<double> number(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

// [a, b]: an array that starts with two numbers.
std::optional<std::pair<double, double>> pairOfNumbers(const nlohmann::json& value) {
    if (!value.is_array() || value.size() < 2) return std::nullopt;
    const auto first = number(value[0]);
    const auto second = number(value[1]);
    if (!first || !second) return std::nullopt;
    return std::pair{*first, *second};
}

std::optional<uint32_t> displayIdentifier(const nlohmann::json& value) {
    // The unsigned case goes first because is_number_integer is also true for unsigned values, and
    // a very large one would not fit the int64_t used there.
    if (value.is_number_unsigned()) {
        const auto id = value.get<uint64_t>();
        if (id <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(id);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto id = value.get<int64_t>();
        if (id >= 0 && id <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(id);
        return std::nullopt;
    }
    // A whole number written with a fraction part ("1.0") still names the display.
    if (value.is_number_float()) {
        const double id = value.get<double>();
        // The range is checked before the cast, since converting an out-of-range double to an
        // integer is undefined. A fraction such as 1.5 is refused.
        if (id >= 0 && id <= std::numeric_limits<uint32_t>::max() && std::trunc(id) == id) {
            return static_cast<uint32_t>(id);
        }
    }
    return std::nullopt;
}

}  // namespace

// Standardizing first makes negative widths or heights positive, so both axes are fitted from
// their lower edge.
RecordingArea RecordingArea::fitted(foundation::Size display) const {
    const foundation::Rect edges = rect.standardized();
    const Span x = fit(edges.origin.x, edges.size.width, display.width);
    const Span y = fit(edges.origin.y, edges.size.height, display.height);
    return {displayID, foundation::Rect::make(x.origin, y.origin, x.extent, y.extent)};
}

// The rectangle is stored as two pairs, [[x, y], [width, height]], which is the layout that read
// expects.
void RecordingArea::save(foundation::SettingsStore& defaults) const {
    using foundation::JsonValue;
    JsonValue encoded = JsonValue::object();
    encoded.set("displayID", displayID);
    encoded.set("rect",
                JsonValue(JsonValue::Array{JsonValue(JsonValue::Array{rect.origin.x, rect.origin.y}),
                                           JsonValue(JsonValue::Array{rect.size.width, rect.size.height})}));
    const auto text = foundation::writeJson(encoded);
    // An area that cannot be encoded leaves the stored value untouched.
    if (!text) return;
    // Like any user-defaults write, a store that cannot be written keeps its previous value.
    (void)defaults.set(kRecordingAreaKey, {foundation::SettingBytes(text->begin(), text->end())});
}

std::optional<RecordingArea> RecordingArea::read(const foundation::SettingsStore& defaults) {
    const auto data = defaults.bytesValue(kRecordingAreaKey);
    if (!data) return std::nullopt;
    // The parser gets a view of the stored bytes, not a copy, so data has to stay alive through
    // this call.
    const auto parsed =
        foundation::readJson(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto id = parsed->find("displayID");
    const auto stored = parsed->find("rect");
    if (id == parsed->end() || stored == parsed->end()) return std::nullopt;
    const auto displayID = displayIdentifier(*id);
    if (!displayID || !stored->is_array() || stored->size() < 2) return std::nullopt;
    const auto origin = pairOfNumbers((*stored)[0]);
    const auto size = pairOfNumbers((*stored)[1]);
    if (!origin || !size) return std::nullopt;
    // Elements after the first two in the outer array or in either pair are ignored.
    return RecordingArea{*displayID,
                         foundation::Rect::make(origin->first, origin->second, size->first, size->second)};
}

}  // namespace kiv::recorder
