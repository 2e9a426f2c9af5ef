#pragma once
// The errors of the video-frames library. Its own failures are NativeFrameError sentences; errors of
// the decode core (CutoutError) and of the platform layer pass through unchanged, so that code which
// recovers from a lost hardware session can still look at the status code.
#include <string>
#include <utility>
#include <variant>

#include "kiv/foundation/result.hpp"
#include "kiv/video_core/cutout_error.hpp"

namespace kiv::video_frames {

// One kind, `failed`, carrying a complete sentence, which is also its description.
struct NativeFrameError {
    std::string message;
    const std::string& errorDescription() const { return message; }
    bool operator==(const NativeFrameError&) const = default;
};

class FramesError {
  public:
    FramesError(NativeFrameError error) : error_(std::move(error)) {}
    FramesError(video_core::CutoutError error) : error_(std::move(error)) {}
    FramesError(foundation::Error error) : error_(std::move(error)) {}
    static FramesError failed(std::string message) { return NativeFrameError{std::move(message)}; }

    // The text that reaches the caller of the library.
    std::string errorDescription() const;
    // The decode core's error, when this is one.
    const video_core::CutoutError* cutout() const { return std::get_if<video_core::CutoutError>(&error_); }
    const NativeFrameError* native() const { return std::get_if<NativeFrameError>(&error_); }

  private:
    std::variant<NativeFrameError, video_core::CutoutError, foundation::Error> error_;
};

// A value or a FramesError; any of the kinds FramesError wraps converts directly.
template <class T>
using FramesResult = foundation::Expected<T, FramesError>;

}  // namespace kiv::video_frames
