#pragma once
// Places the pointer points of a take's segments on the timeline of the joined screen movie, in
// milliseconds and in fractions of the recorded picture, segment after segment: the take's pointer
// track and the segments, events and issues of its recording-input timeline. Pure code over the
// segments' snapshots, layouts and points.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kiv/recorder/capture/recording_frame_observer.hpp"
#include "kiv/recorder/capture/recording_input.hpp"
#include "kiv/recorder/capture/recording_mouse_collector.hpp"

namespace kiv::recorder {

class CursorMapping {
  public:
    // Everything the mapping needs of one segment.
    struct Segment {
        double startMs = 0;           // where the segment begins on the take's timeline
        double durationMs = 0;        // its length there
        double fileVideoSeconds = 0;  // when its first picture lies in its own movie file
        RecordingFrameObserver::Snapshot snapshot;
        std::optional<RecordingMouseCollector::Layout> layout;
        double startedHostSeconds = 0;  // when the collector started, host clock
        std::vector<RecordedMousePoint> points;
        std::vector<std::string> collectorIssues;
        // The frame observer's conversion of a host-clock time to its stream clock.
        std::function<std::optional<double>(double)> streamSeconds;
    };

    // Maps one segment and adds it to what was mapped before. A segment with neither a usable frame
    // geometry nor a usable layout adds only its issues.
    void add(const Segment& segment);

    const std::vector<RecorderCursorSample>& cursor() const { return cursor_; }
    const std::vector<RecordingInputEvent>& events() const { return events_; }
    const std::vector<RecordingInputSegment>& segments() const { return segments_; }
    const std::set<std::string>& issues() const { return issues_; }
    // The time of the latest movement of the pointer.
    int64_t lastMotionMs() const { return lastMotionMs_; }

    // A pointer that moves more than this fraction of the picture counts as moving.
    static constexpr double kMotionThreshold = 0.0005;

  private:
    std::vector<RecorderCursorSample> cursor_;
    std::vector<RecordingInputEvent> events_;
    std::vector<RecordingInputSegment> segments_;
    std::set<std::string> issues_;
    int64_t lastMotionMs_ = 0;
};

}  // namespace kiv::recorder
