#pragma once
// Pictures from a V4L2 camera: the node opened through a V4l2Io, set to one format and frame
// duration, and streamed through memory-mapped buffers. Each picture is converted once, into the
// layout the movie writer and the frame outputs take (4:2:0 bi-planar, or BGRA).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "kiv/capture/camera_list.hpp"
#include "kiv/capture/v4l2_camera_list.hpp"
#include "kiv/foundation/media_time.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media/pixel_buffer.hpp"

namespace kiv::capture {

// How a camera's pixel format becomes a recorded picture.
enum class V4l2Conversion {
    copy,     // already in the recorded layout: rows copied
    convert,  // another raw layout: converted by the scaler
    decode,   // JPEG pictures: decoded, then converted
};

struct V4l2RecordedLayout {
    media::PixelFormat layout;
    V4l2Conversion conversion;
    bool operator==(const V4l2RecordedLayout&) const = default;
};

// The recorded layout of a camera pixel format (a media subtype, as the camera list gives it); none
// for a format that cannot be recorded. Raw YUV becomes video-range 4:2:0; JPEG, which is full
// range, full-range 4:2:0.
std::optional<V4l2RecordedLayout> v4l2RecordedLayout(uint32_t mediaSubtype);

// Whether `node` can be opened and captures video; the error says why not.
foundation::Status checkV4l2Camera(V4l2Io& io, const std::filesystem::path& node);

struct V4l2Picture {
    media::PixelBuffer picture;
    // When the camera took it, on the host clock (CLOCK_MONOTONIC); none when the driver stamps
    // another clock.
    std::optional<foundation::MediaTime> hostTime;
};

class V4l2CameraCapture {
  public:
    // Opens the node and starts streaming `format` at one picture every `frameDuration` seconds.
    static foundation::Result<std::unique_ptr<V4l2CameraCapture>> open(std::shared_ptr<V4l2Io> io,
                                                                      const std::filesystem::path& node,
                                                                      const CameraFormat& format,
                                                                      double frameDuration);
    ~V4l2CameraCapture();
    V4l2CameraCapture(const V4l2CameraCapture&) = delete;
    V4l2CameraCapture& operator=(const V4l2CameraCapture&) = delete;

    // Waits up to `timeoutMilliseconds` for the next picture and sets `picture` to it (or to none
    // when none came, or when every recorded picture is still in use downstream). An error means the
    // camera stopped delivering: it went, or its driver failed.
    foundation::Status next(int timeoutMilliseconds, std::optional<V4l2Picture>& picture);

    const CameraFormat& format() const;

  private:
    struct State;
    explicit V4l2CameraCapture(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kiv::capture
