/*
 * Holds the geometry of a recorded part of a display: fitting it to the display, finding which
 * grip a point touches, resizing by that grip, and storing it as JSON. A grip is a pair of signs,
 * -1 for the left or top edge, 1 for the right or bottom, 0 for an axis that is not gripped.
 * handle produces such a pair and resized consumes it, passing through keepingShape when the
 * proportions must hold. Most geometry starts from the standardized rectangle, so the edge
 * arithmetic can rely on minimum and maximum being in order.
 */
#include "kiv/recorder/capture/recording_area.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "kiv/foundation/json.hpp"
#include "kiv/foundation/json_fields.hpp"

namespace kiv::recorder {
namespace {

// Shortest side, in the rectangle's own units, that fit and the resizing code aim for; a display
// with less room overrides it.
constexpr double kMinimumSide = 64;

struct Span {
    double origin = 0;
    double extent = 0;
};

// One axis: the size is fixed first, then the origin is pushed back inside the display.
Span fit(double minimum, double length, double displayLength) {
    double extent = std::round(length);
    if (extent <= kMinimumSide) extent = kMinimumSide;
    // Applied after the minimum so that the display wins: on a display 50 long, a length of 10
    // becomes 64 and then 50.
    if (extent > displayLength) extent = displayLength;
    double origin = std::round(minimum);
    if (origin <= 0) origin = 0;
    // The extent is at most displayLength by now, so this cannot push the origin below zero. For
    // minimum 1900, length 200 and display 1920, the origin moves to 1720 and the size stays 200.
    if (origin > displayLength - extent) origin = displayLength - extent;
    return {origin, extent};
}

// [a, b]: a list that starts with two numbers; what follows them is not looked at.
std::pair<double, double> pairOfNumbers(foundation::JsonFields& list) {
    return {list.number(0), list.number(1)};
}

}  // namespace

RecordingArea RecordingArea::fitted(foundation::Size display) const {
    const foundation::Rect edges = rect.standardized();
    const Span x = fit(edges.origin.x, edges.size.width, display.width);
    const Span y = fit(edges.origin.y, edges.size.height, display.height);
    return {displayID, foundation::Rect::make(x.origin, y.origin, x.extent, y.extent)};
}

// Lists the grips column by column, from (-1, -1) to (1, 1). Leaving out (0, 0), which would grip
// nothing, makes the nine combinations fill the eight places exactly. The list is built once, on
// first use.
const std::array<RecordingArea::Handle, 8>& RecordingArea::Handle::all() {
    static const std::array<Handle, 8> kHandles = [] {
        std::array<Handle, 8> list{};
        std::size_t next = 0;
        for (int horizontal = -1; horizontal <= 1; ++horizontal) {
            for (int vertical = -1; vertical <= 1; ++vertical) {
                if (horizontal != 0 || vertical != 0) list[next++] = {horizontal, vertical};
            }
        }
        return list;
    }();
    return kHandles;
}

std::string RecordingArea::pixelLabel(double scale) const {
    char label[96];
    // Rounding first sends halves away from zero: a width of 960.25 at scale 2 is 1920.5 and shows
    // as 1921, where the format alone could round to the even 1920.
    std::snprintf(label, sizeof label, "%.0f \u00D7 %.0f", std::round(rect.width() * scale),
                  std::round(rect.height() * scale));
    return label;
}

std::optional<RecordingArea::Handle> RecordingArea::handle(foundation::Point at, double reach,
                                                           double cornerReach) const {
    const foundation::Rect r = rect.standardized();
    // The distances below are measured to whole edge lines, so without this test a point far below
    // the area but in line with its left edge would still grip that edge.
    if (at.x < r.minX() - reach || at.x > r.maxX() + reach || at.y < r.minY() - reach ||
        at.y > r.maxY() + reach) {
        return std::nullopt;
    }
    const double left = std::abs(at.x - r.minX());
    const double right = std::abs(at.x - r.maxX());
    const double top = std::abs(at.y - r.minY());
    const double bottom = std::abs(at.y - r.maxY());
    const double nearestX = std::min(left, right);
    const double nearestY = std::min(top, bottom);
    const bool nearX = nearestX <= reach;
    const bool nearY = nearestY <= reach;
    // On a tie the left or top edge wins.
    const int h = left <= right ? -1 : 1;
    const int v = top <= bottom ? -1 : 1;
    if (nearX && nearY) return Handle{h, v};
    // Along an edge, cornerReach decides how early the corner takes over. For an area of 400 by
    // 300 at the origin, reach 6 and cornerReach 20, the point (15, 2) grips the top left corner,
    // while (100, 2) grips only the top edge.
    if (nearY) return Handle{nearestX <= cornerReach ? h : 0, v};
    if (nearX) return Handle{h, nearestY <= cornerReach ? v : 0};
    return std::nullopt;
}

RecordingArea RecordingArea::resized(Handle grip, foundation::Point point, foundation::Size display,
                                     bool keepShape) const {
    const foundation::Rect r = rect.standardized();
    // std::clamp requires its upper bound not to lie below the lower one, hence the floor of zero
    // for the display's size.
    const double px = std::clamp(std::round(point.x), 0.0, std::max(display.width, 0.0));
    const double py = std::clamp(std::round(point.y), 0.0, std::max(display.height, 0.0));
    // Only gripped edges move, and each stops 64 short of the opposite one instead of crossing it:
    // with edges at 100 and 300, dragging the left edge to 280 leaves it at 236.
    const double minX = grip.horizontal == -1 ? std::min(r.maxX() - kMinimumSide, px) : r.minX();
    const double maxX = grip.horizontal == 1 ? std::max(minX + kMinimumSide, px) : r.maxX();
    const double minY = grip.vertical == -1 ? std::min(r.maxY() - kMinimumSide, py) : r.minY();
    const double maxY = grip.vertical == 1 ? std::max(minY + kMinimumSide, py) : r.maxY();
    foundation::Rect proposed = foundation::Rect::make(minX, minY, maxX - minX, maxY - minY);
    if (keepShape) proposed = keepingShape(proposed, grip, display);
    return {displayID, proposed};
}

// Reworks a proposed rectangle to the proportions this area had before the drag. The width is
// settled first and the height derived from it; the edges opposite the grip stay where they were.
foundation::Rect RecordingArea::keepingShape(const foundation::Rect& proposed, Handle grip,
                                             foundation::Size display) const {
    const foundation::Rect r = rect.standardized();
    if (r.width() <= 0 || r.height() <= 0) return proposed;
    const double ratio = r.width() / r.height();
    // Room is measured from the fixed edge to the display's border in the direction of the drag;
    // an axis that is not gripped gets the whole display.
    const double availableW = grip.horizontal == -1  ? r.maxX()
                              : grip.horizontal == 1 ? display.width - r.minX()
                                                     : display.width;
    const double availableH = grip.vertical == -1  ? r.maxY()
                              : grip.vertical == 1 ? display.height - r.minY()
                                                   : display.height;
    double wanted = proposed.width();
    // A top or bottom grip derives the width from the height, a side grip keeps the proposed
    // width, and a corner follows whichever asks for more. An area of 200 by 100 dragged to 260 by
    // 160 wants max(260, 320), giving 320 by 160.
    if (grip.horizontal == 0) {
        wanted = ratio * proposed.height();
    } else if (grip.vertical != 0) {
        wanted = std::max(proposed.width(), ratio * proposed.height());
    }
    // Taking both 64 and 64 * ratio as floors keeps the height from falling short too: at ratio 2
    // the width is at least 128, so the height is at least 64. The available room is applied last
    // and overrides these floors.
    const double width =
        std::min({availableW, ratio * availableH, std::max({wanted, kMinimumSide, kMinimumSide * ratio})});
    const double height = width / ratio;
    // On an axis without a grip the area grows or shrinks evenly about its old centre.
    const double midX = r.minX() + r.width() / 2;
    const double midY = r.minY() + r.height() / 2;
    const double x = grip.horizontal == -1  ? r.maxX() - width
                     : grip.horizontal == 1 ? r.minX()
                                            : midX - width / 2;
    const double y = grip.vertical == -1  ? r.maxY() - height
                     : grip.vertical == 1 ? r.minY()
                                          : midY - height / 2;
    return foundation::Rect::make(x, y, width, height);
}

void RecordingArea::save(foundation::SettingsStore& defaults) const {
    using foundation::JsonValue;
    JsonValue encoded = JsonValue::object();
    encoded.set("displayID", displayID);
    // The layout is [[x, y], [width, height]], which read takes apart by position; the two must
    // change together.
    encoded.set("rect",
                JsonValue(JsonValue::Array{JsonValue(JsonValue::Array{rect.origin.x, rect.origin.y}),
                                           JsonValue(JsonValue::Array{rect.size.width, rect.size.height})}));
    const auto text = foundation::writeJson(encoded);
    if (!text) return;
    // Like any user-defaults write, a store that cannot be written keeps its previous value.
    (void)defaults.set(kRecordingAreaKey, {foundation::SettingBytes(text->begin(), text->end())});
}

// Gives nothing when the key is missing, the text does not parse or a field does not fit. The area
// is returned as stored, without being fitted to any display.
std::optional<RecordingArea> RecordingArea::read(const foundation::SettingsStore& defaults) {
    const auto data = defaults.bytesValue(kRecordingAreaKey);
    if (!data) return std::nullopt;
    const auto parsed =
        foundation::readJson(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!parsed) return std::nullopt;
    foundation::JsonFields fields(*parsed);
    // A whole number written with a fraction part ("1.0") still names the display.
    const auto displayID =
        static_cast<uint32_t>(fields.unsignedInteger("displayID", std::numeric_limits<uint32_t>::max()));
    const foundation::Rect rect = fields.list("rect", [](foundation::JsonFields& stored) {
        const auto [x, y] = stored.list(0, pairOfNumbers);
        const auto [width, height] = stored.list(1, pairOfNumbers);
        return foundation::Rect::make(x, y, width, height);
    });
    if (!fields.ok()) return std::nullopt;
    return RecordingArea{displayID, rect};
}

}  // namespace kiv::recorder
