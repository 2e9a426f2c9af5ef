#pragma once
// Watches the screen frames of one segment's capture stream, beside the output that writes the
// movie, and keeps what the pointer mapping needs: the first frame's time on the stream clock and
// on the host clock, the capture geometry each time it changes, the issues met on the way, and
// the stream clock itself for converting host-clock times to stream-clock times.
//
// Frames arrive on the observer's own serial queue; the main thread reads through snapshot(),
// which waits behind the frames already queued, and streamSeconds(), which takes only the lock.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kiv/capture/capture_clock.hpp"
#include "kiv/capture/screen_frame.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/recorder/capture/recording_input.hpp"

namespace kiv::recorder {

class RecordingFrameObserver {
  public:
    // One capture layout.
    struct Geometry {
        double pts = 0;          // stream-clock seconds of the frame that brought the layout
        InputRectangle screen;   // the captured screen area, points of the global display space
        InputRectangle content;  // where that area lies in the frame, pixels
        int64_t width = 0;       // frame size in pixels
        int64_t height = 0;

        // Equal screen, content, width and height (doubles compared exactly); pts is not compared.
        bool sameLayout(const Geometry& other) const;
        bool operator==(const Geometry&) const = default;
    };

    struct Snapshot {
        std::optional<double> firstVideo;
        std::vector<Geometry> geometries;
        std::vector<std::string> issues;  // ascending code-point order
        std::optional<double> firstVideoHost;
        bool operator==(const Snapshot&) const = default;
    };

    RecordingFrameObserver();
    RecordingFrameObserver(const RecordingFrameObserver&) = delete;
    RecordingFrameObserver& operator=(const RecordingFrameObserver&) = delete;

    // The queue "works.recording.frame-metadata" the stream must deliver frames on.
    foundation::SerialQueue& queue() const { return queue_; }

    // The stream's output callback, called on queue() for every sample the stream delivers.
    void didOutput(const capture::ScreenFrame& frame, capture::CaptureOutputType type);

    // A copy of the state, taken after every frame handed to the queue before the call.
    Snapshot snapshot() const;

    // The stream-clock seconds of a host-clock time, through the clock of the last accepted
    // frame; none before the first one or when the time does not convert to a finite number.
    std::optional<double> streamSeconds(double hostSeconds) const;

  private:
    void accept(const capture::ScreenFrame& frame, const capture::FrameInfo& info, double pts);

    mutable std::mutex lock_;
    std::optional<double> firstVideo_;
    std::optional<double> firstVideoHost_;
    std::vector<Geometry> geometries_;
    std::set<std::string> issues_;  // std::string orders by unsigned bytes: code-point order for UTF-8
    std::shared_ptr<const capture::CaptureClock> clock_;
    // Declared last so that it is destroyed first: frames still queued are handled while the
    // fields above exist.
    mutable foundation::SerialQueue queue_{"works.recording.frame-metadata"};
};

}  // namespace kiv::recorder
