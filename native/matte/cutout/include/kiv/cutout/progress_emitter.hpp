#pragma once
// The bake's progress lines on standard output: one compact JSON object a line, and the emitter
// that turns the render's per-frame callback into throttled "progress" lines with a processing
// rate and the time still to go.
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/json.hpp"
#include "kiv/foundation/progress_throttle.hpp"
#include "kiv/video_core/cutout_error.hpp"

namespace kiv::cutout {

// One line; only `type` is always there ("start", "model", "progress", "done" or "error").
struct ProgressEvent {
    std::string type;
    std::optional<std::string> model{};
    std::optional<int64_t> frame{};  // frames finished, counted from 1
    std::optional<int64_t> frames{};
    std::optional<double> fps{};
    std::optional<int64_t> etaSeconds{};
    std::optional<std::string> phase{};
    std::optional<std::string> message{};
    std::optional<std::string> manifest{};
    std::optional<std::string> output{};
    std::optional<double> seconds{};
    std::optional<int64_t> width{};
    std::optional<int64_t> height{};
    bool operator==(const ProgressEvent&) const = default;
};

// `type` first, then the present fields in declaration order.
foundation::JsonValue toJson(const ProgressEvent& event);

// Lines are compact, keys in field order, "/" escaped.
inline constexpr foundation::JsonWriteOptions kProgressJson{
    .pretty = false, .sortKeys = false, .escapeSlashes = true};

// Encodes the event and writes it to `fd` as the object, then a line feed, in two writes. Nothing
// is written when the event cannot be encoded (a number that is not finite). A write that fails (a
// reader that has gone, with SIGPIPE ignored) fails with "The progress line could not be written:
// <reason>.".
video_core::CutoutResult<void> writeProgressLine(int fd, const ProgressEvent& event);

class ProgressEmitter {
  public:
    // The emitter's start is the clock's reading now; it is also the base of the "done" line's
    // seconds.
    explicit ProgressEmitter(const foundation::Clock& clock = foundation::WallClock::shared(),
                             int fd = STDOUT_FILENO);

    video_core::CutoutResult<void> emit(const ProgressEvent& event) const;
    // The render's callback: frame `frame` of `total` is written. Lets a line through at most every
    // quarter second, and always the last frame's.
    video_core::CutoutResult<void> frame(int64_t frame, int64_t total);
    // Seconds since the emitter was created.
    double elapsed() const { return clock_.now() - started_; }

  private:
    const foundation::Clock& clock_;
    int fd_;
    double started_;
    foundation::ProgressThrottle throttle_;
    std::optional<double> firstFrameElapsed_;
};

}  // namespace kiv::cutout
