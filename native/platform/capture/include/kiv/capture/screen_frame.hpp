#pragma once
// What a screen capture stream tells its outputs about one frame: the frame's status, the
// captured screen area and where it lies in the picture, the picture's pixel size, and the
// frame's time on the stream's synchronisation clock. Synthetic streams fill it in the same way
// as real ones, so everything that watches frames can be driven without a display.
#include <cstdint>
#include <memory>
#include <optional>

#include "kiv/capture/capture_clock.hpp"
#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/media_time.hpp"
#include "kiv/media/pixel_buffer.hpp"

namespace kiv::capture {

// Which kind of output a stream delivers a sample to.
enum class CaptureOutputType { screen, audio, microphone };

// The stream's verdict on a frame. The values are fixed: watchers test bits of them, and a stream
// may report a value outside this list, which then counts as no new picture.
enum class FrameStatus : int64_t {
    complete = 0,   // a new picture
    idle = 1,       // nothing changed since the last picture
    blank = 2,      // no picture
    suspended = 3,  // capture is suspended
    started = 4,    // the stream's first picture
    stopped = 5,    // the stream has stopped
};

// True for the statuses that carry a new picture: complete and started.
constexpr bool carriesNewPicture(FrameStatus status) {
    return (static_cast<int64_t>(status) & ~int64_t{4}) == 0;
}

// The information a stream attaches to a frame. Each entry is absent when the stream did not
// provide it; rectangles are passed on as received, so they may be unnormalised or hold values
// that are not finite.
struct FrameInfo {
    std::optional<FrameStatus> status;
    // The captured area in points of the global display space (origin at the top-left corner of
    // the main display, y down).
    std::optional<foundation::Rect> screenRect;
    // Where the captured area lies in the frame, in points; times scaleFactor gives pixels.
    std::optional<foundation::Rect> contentRect;
    std::optional<double> scaleFactor;
};

struct PixelSize {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

struct ScreenFrame {
    // False when the stream delivered a frame whose data is not ready.
    bool isValid = true;
    // The picture's size in pixels; absent when the frame carries no picture.
    std::optional<PixelSize> image;
    // Absent when the frame came without any information attached.
    std::optional<FrameInfo> info;
    // On the stream's synchronisation clock.
    foundation::MediaTime presentationTime;
    // The synchronisation clock of the stream that delivered the frame.
    std::shared_ptr<const CaptureClock> streamClock;
    // The picture itself (BGRA of the image's size), when the stream hands its pixels out.
    std::optional<media::PixelBuffer> pixels;
};

}  // namespace kiv::capture
