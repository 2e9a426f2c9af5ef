/*
 * Turns progress events into single lines of JSON and writes them straight to a file descriptor.
 * An event is turned into a JSON object, then into text, then pushed out in full by a write loop.
 * Per-frame reports first pass a throttle, and those let through gain a rate and a remaining time
 * measured from the report of frame 1. A failed write comes back to the caller as an error.
 */
#include "kiv/cutout/progress_emitter.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string_view>
#include <system_error>

namespace kiv::cutout {

using foundation::JsonValue;
using video_core::CutoutError;
using video_core::CutoutResult;

namespace {

constexpr double kProgressInterval = 0.25;
// The shortest span a rate is measured over, so frames finished together give a finite rate.
constexpr double kShortestSpan = 0.001;

CutoutResult<void> writeProgress(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may accept only part of the bytes, so the loop drops what was taken and goes on
        // with the rest.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // Copied at once, because a later call may overwrite errno.
            const int error = errno;
            if (error == EINTR) continue;
            return CutoutError::failed(
                "The progress line could not be written: " + std::system_category().message(error) + ".");
        }
        bytes.remove_prefix(size_t(n));
    }
    return {};
}

}  // namespace

JsonValue toJson(const ProgressEvent& e) {
    JsonValue json = JsonValue::object();
    json.set("type", e.type);
    // An unset field leaves its key out instead of writing null; a field set to 0 is still
    // written, since only presence is tested.
    auto put = [&json](const char* key, const auto& field) {
        if (field) json.set(key, *field);
    };
    put("model", e.model);
    put("frame", e.frame);
    put("frames", e.frames);
    put("fps", e.fps);
    put("etaSeconds", e.etaSeconds);
    put("phase", e.phase);
    put("message", e.message);
    put("manifest", e.manifest);
    put("output", e.output);
    put("seconds", e.seconds);
    put("width", e.width);
    put("height", e.height);
    return json;
}

CutoutResult<void> writeProgressLine(int fd, const ProgressEvent& event) {
    auto text = foundation::writeJson(toJson(event), kProgressJson);
    if (!text) return CutoutError::from(text.error());
    if (auto written = writeProgress(fd, *text); !written) return written;
    return writeProgress(fd, "\n");
}

ProgressEmitter::ProgressEmitter(const foundation::Clock& clock, int fd)
    : clock_(clock), fd_(fd), started_(clock.now()), throttle_(kProgressInterval, 0.0) {}

CutoutResult<void> ProgressEmitter::emit(const ProgressEvent& event) const {
    return writeProgressLine(fd_, event);
}

CutoutResult<void> ProgressEmitter::frame(int64_t frame, int64_t total) {
    const double now = elapsed();
    // Set before the throttle is asked, so the rate has its starting point even if the report of
    // frame 1 is held back.
    if (frame == 1) firstFrameElapsed_ = now;
    if (!throttle_.shouldSend(now, frame == total)) return {};

    ProgressEvent event{.type = "progress", .frame = frame, .frames = total};
    if (firstFrameElapsed_ && frame >= 2) {
        // Counts the steps since frame 1, not the frames: at frame 31 of 61, 2 s after frame 1, 30
        // / 2 gives 15 fps, and the 30 frames left take 2 s.
        const double rate = double(frame - 1) / std::max(now - *firstFrameElapsed_, kShortestSpan);
        const double remaining = std::ceil(double(total - frame) / std::max(rate, kShortestSpan));
        // Held below 2^63 so the whole-second count always fits.
        event.etaSeconds = int64_t(std::clamp(remaining, 0.0, 9.2e18));
        // std::round rounds halves away from zero.
        event.fps = std::round(rate * 100) / 100;
    }
    return emit(event);
}

}  // namespace kiv::cutout
