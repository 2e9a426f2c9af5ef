#include "kiv/recorder/capture/recording_frame_observer.hpp"

#include <cmath>

#include "kiv/recorder/audio/camera_alignment.hpp"

namespace kiv::recorder {

namespace {

// A rectangle is usable when its normalised minimum corner and size are all finite.
std::optional<foundation::Rect> usable(const std::optional<foundation::Rect>& rect) {
    if (!rect) return std::nullopt;
    const foundation::Rect r = rect->standardized();
    if (!std::isfinite(r.origin.x) || !std::isfinite(r.origin.y) || !std::isfinite(r.size.width) ||
        !std::isfinite(r.size.height)) {
        return std::nullopt;
    }
    return r;
}

InputRectangle inputRectangle(const foundation::Rect& r) {
    return {r.minX(), r.minY(), r.width(), r.height()};
}

}  // namespace

bool RecordingFrameObserver::Geometry::sameLayout(const Geometry& other) const {
    return screen == other.screen && content == other.content && width == other.width &&
           height == other.height;
}

RecordingFrameObserver::RecordingFrameObserver() = default;

void RecordingFrameObserver::didOutput(const capture::ScreenFrame& frame, capture::CaptureOutputType type) {
    if (type != capture::CaptureOutputType::screen) return;
    if (!frame.isValid || !frame.image) return;
    if (!frame.info || !frame.info->status) return;
    // Only new pictures count: complete, and started for the stream's first frame. Idle, blank,
    // suspended and stopped frames repeat or lack a picture and would misplace the first frame.
    if (!capture::carriesNewPicture(*frame.info->status)) return;
    if (!frame.presentationTime.isNumeric()) return;
    const double pts = frame.presentationTime.seconds();
    if (!std::isfinite(pts)) return;

    std::lock_guard guard(lock_);
    accept(frame, *frame.info, pts);
}

void RecordingFrameObserver::accept(const capture::ScreenFrame& frame, const capture::FrameInfo& info,
                                    double pts) {
    clock_ = frame.streamClock;
    if (!firstVideo_) {
        firstVideo_ = pts;
        firstVideoHost_ = CameraAlignment::hostSeconds(frame.presentationTime, clock_.get());
    }

    const auto screen = usable(info.screenRect);
    const auto content = usable(info.contentRect);
    const bool scaleUsable = info.scaleFactor && std::isfinite(*info.scaleFactor) && *info.scaleFactor > 0;
    if (!screen || !content || !scaleUsable) {
        issues_.emplace(issues::kGeometryUnavailable);
        return;
    }

    const double width = static_cast<double>(frame.image->width);
    const double height = static_cast<double>(frame.image->height);
    const double scale = *info.scaleFactor;
    const foundation::Rect pixels =
        foundation::Rect::make(content->origin.x * scale, content->origin.y * scale,
                               content->size.width * scale, content->size.height * scale);
    // The content may overhang the picture by at most one pixel on each side (rounding of the
    // scaled rectangle). Every comparison must hold, so a value that is not a number (reached by
    // overflow) fails.
    const bool fits = screen->width() > 0 && screen->height() > 0 && pixels.width() > 0 &&
                      pixels.height() > 0 && pixels.minX() >= -1 && pixels.minY() >= -1 &&
                      pixels.maxX() <= width + 1 && pixels.maxY() <= height + 1;
    if (!fits) {
        issues_.emplace(issues::kGeometryMismatch);
        return;
    }

    Geometry geometry{pts, inputRectangle(*screen), inputRectangle(pixels), frame.image->width,
                      frame.image->height};
    // An unchanged layout keeps its earlier entry, whose pts says since when it holds.
    if (geometries_.empty() || !geometry.sameLayout(geometries_.back())) geometries_.push_back(geometry);
}

RecordingFrameObserver::Snapshot RecordingFrameObserver::snapshot() const {
    Snapshot snapshot;
    queue_.sync([&] {
        std::lock_guard guard(lock_);
        snapshot.firstVideo = firstVideo_;
        snapshot.geometries = geometries_;
        snapshot.issues.assign(issues_.begin(), issues_.end());
        snapshot.firstVideoHost = firstVideoHost_;
    });
    return snapshot;
}

std::optional<double> RecordingFrameObserver::streamSeconds(double hostSeconds) const {
    std::lock_guard guard(lock_);
    if (!clock_) return std::nullopt;
    const auto hostTime = foundation::MediaTime::fromSeconds(hostSeconds, 1'000'000'000);
    const auto streamTime = capture::convertTime(hostTime, *capture::CaptureClock::host(), *clock_);
    if (!streamTime.isNumeric()) return std::nullopt;
    const double seconds = streamTime.seconds();
    if (!std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

}  // namespace kiv::recorder
