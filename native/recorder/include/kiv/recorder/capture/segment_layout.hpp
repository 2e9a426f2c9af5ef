#pragma once
// Where a screen segment's pointer is collected from: the captured rectangle in global points and
// the picture it is recorded into, by the kind of the source.
#include "kiv/recorder/capture/capture_source.hpp"
#include "kiv/recorder/capture/recording_mouse_collector.hpp"
#include "kiv/recorder/capture/screen_quality.hpp"

namespace kiv::recorder {

// A display: its frame, exact. A window: its frame, not exact (it may move). An area: its rectangle
// moved by its display's origin, exact and overriding the frames' own geometry. The picture size
// is the recording size of the content in pixels within the quality's maximum.
RecordingMouseCollector::Layout segmentLayout(const CaptureSource& source, ScreenQuality quality);

}  // namespace kiv::recorder
