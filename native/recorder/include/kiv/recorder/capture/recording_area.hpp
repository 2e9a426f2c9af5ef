#pragma once
// The rectangle of one display that the user chose to record instead of the whole display or a
// window, and its stored form under "recorder.area".
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/settings.hpp"

namespace kiv::recorder {

inline constexpr const char* kRecordingAreaKey = "recorder.area";

struct RecordingArea {
    uint32_t displayID = 0;
    // In points, relative to the display's top-left corner, y down.
    foundation::Rect rect;

    // One of the eight resize grips: horizontal -1 the left edge, 0 neither, +1 the right edge;
    // vertical -1 the top edge, 0 neither, +1 the bottom edge. (0, 0) is never a grip.
    struct Handle {
        int horizontal = 0;
        int vertical = 0;

        // The eight grips, horizontal -1, 0, +1 outside, vertical -1, 0, +1 inside, without (0, 0).
        static const std::array<Handle, 8>& all();
        bool operator==(const Handle&) const = default;
    };

    // The area made valid for a display of `display` points: whole points (halves away from
    // zero), each side at least 64 points and at most the display's, then moved inside the
    // display. A display smaller than 64 points gives an area as large as the display.
    RecordingArea fitted(foundation::Size display) const;

    // The size in pixels at a backing scale: "1280 × 720" (halves away from zero).
    std::string pixelLabel(double scale) const;

    // The grip a point grabs: within `reach` of an edge, and a corner within `reach` of one edge
    // and `cornerReach` of the other. None outside the area grown by `reach` or well inside it.
    std::optional<Handle> handle(foundation::Point at, double reach, double cornerReach) const;

    // Called on the area as it was when a drag began: the area that results from dragging `handle`
    // to `point` inside a display of `display` points. The grabbed edge follows the pointer (whole
    // points, inside the display) but never comes closer than 64 points to the opposite edge.
    // `keepingShape` keeps this area's width-to-height ratio. Not fitted; callers fit it.
    RecordingArea resized(Handle handle, foundation::Point point, foundation::Size display,
                          bool keepingShape) const;

    // Stores the area as JSON data ({"displayID": 1, "rect": [[x, y], [width, height]]}); when it
    // cannot be encoded (a value that is not a number) nothing is stored and nothing is reported.
    void save(foundation::SettingsStore& defaults) const;
    // The stored area; none when the key is missing, holds anything but data, or the data does
    // not decode as an area. Changes nothing.
    static std::optional<RecordingArea> read(const foundation::SettingsStore& defaults);

    bool operator==(const RecordingArea&) const = default;

  private:
    // `proposed` reshaped to this area's ratio, as large as the display leaves room for, anchored
    // on the edge opposite the grip (or the centre line for an edge grip).
    foundation::Rect keepingShape(const foundation::Rect& proposed, Handle handle,
                                  foundation::Size display) const;
};

}  // namespace kiv::recorder

template <>
struct std::hash<kiv::recorder::RecordingArea::Handle> {
    std::size_t operator()(const kiv::recorder::RecordingArea::Handle& handle) const noexcept {
        return static_cast<std::size_t>((handle.horizontal + 1) * 3 + (handle.vertical + 1));
    }
};
