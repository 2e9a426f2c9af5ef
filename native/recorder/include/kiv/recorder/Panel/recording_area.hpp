#pragma once
// The rectangle of one display that the user chose to record instead of the whole display or a
// window, and its stored form under "recorder.area".
#include <cstdint>
#include <optional>

#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/settings.hpp"

namespace kiv::recorder {

inline constexpr const char* kRecordingAreaKey = "recorder.area";

struct RecordingArea {
    uint32_t displayID = 0;
    // In points, relative to the display's top-left corner, y down.
    foundation::Rect rect;

    // The area made valid for a display of `display` points: whole points (halves away from
    // zero), each side at least 64 points and at most the display's, then moved inside the
    // display. A display smaller than 64 points gives an area as large as the display.
    RecordingArea fitted(foundation::Size display) const;

    // Stores the area as JSON data ({"displayID": 1, "rect": [[x, y], [width, height]]}); when it
    // cannot be encoded (a value that is not a number) nothing is stored and nothing is reported.
    void save(foundation::SettingsStore& defaults) const;
    // The stored area; none when the key is missing, holds anything but data, or the data does
    // not decode as an area. Changes nothing.
    static std::optional<RecordingArea> read(const foundation::SettingsStore& defaults);

    bool operator==(const RecordingArea&) const = default;
};

}  // namespace kiv::recorder
