/*
 * Converts the pointer samples of recorded segments into cursor positions and click events on the
 * timeline of the joined movie. For each segment add() settles on the geometries, then places
 * every point in time and in the picture, with coordinates as fractions of the picture's size. The
 * cursor, the events, the issues and the last motion carry over between calls, so segments must be
 * added in movie order.
 */
#include "kiv/recorder/capture/cursor_mapping.hpp"

#include <algorithm>
#include <cmath>

namespace kiv::recorder {

namespace {

double limited(double fraction) {
    if (std::isnan(fraction)) return 0;
    return std::clamp(fraction, 0.0, 1.0);
}

bool positive(double value) {
    return value > 0;  // false for a value that is not a number
}

}  // namespace

void CursorMapping::add(const Segment& s) {
    const auto& snapshot = s.snapshot;
    const double firstVideo = snapshot.firstVideo.value_or(0);
    // A stream-clock time to the take's timeline: the first captured frame lands where the
    // segment's first picture lies in the joined movie.
    const auto video = [&](double streamSeconds) {
        // With startMs 5000, fileVideoSeconds 0.1 and a first frame at stream time 20, stream time
        // 20.5 lands at 5000 + (0.1 + 0.5) × 1000 = 5600 ms.
        return s.startMs + (s.fileVideoSeconds + (streamSeconds - firstVideo)) * 1000;
    };
    // A host-clock time to the take's timeline. Without a frame, the file is taken to begin when
    // the collector started.
    const auto pointerTime = [&](double hostSeconds) -> std::optional<double> {
        if (!snapshot.firstVideo)
            return s.startMs + (s.fileVideoSeconds + (hostSeconds - s.startedHostSeconds)) * 1000;
        const auto stream = s.streamSeconds ? s.streamSeconds(hostSeconds) : std::nullopt;
        if (!stream) return std::nullopt;
        return video(*stream);
    };

    std::set<std::string> local(snapshot.issues.begin(), snapshot.issues.end());
    local.insert(s.collectorIssues.begin(), s.collectorIssues.end());
    if (!snapshot.firstVideo) local.emplace(issues::kPointerApproximate);

    std::vector<RecordingInputGeometry> converted;
    converted.reserve(snapshot.geometries.size());
    for (const auto& geometry : snapshot.geometries) {
        converted.push_back(
            {video(geometry.pts), geometry.screen, geometry.content, geometry.width, geometry.height});
    }

    std::vector<RecordingInputGeometry> geometries;
    if (snapshot.firstVideo && !converted.empty() && (!s.layout || !s.layout->overridesFrames)) {
        geometries = std::move(converted);
    } else {
        const auto& layout = s.layout;
        // These sizes are divisors further down, so zero, negative and not-a-number values are
        // turned away here. The segment is then left out altogether and only its issues are kept.
        if (!layout || !positive(static_cast<double>(layout->width)) ||
            !positive(static_cast<double>(layout->height)) || !positive(layout->screen.width()) ||
            !positive(layout->screen.height())) {
            issues_.insert(local.begin(), local.end());
            issues_.emplace(issues::kTimingUnavailable);
            return;
        }
        const foundation::Rect& screen = layout->screen;
        // One geometry stands for the whole segment: the layout's screen rect fills the whole
        // picture from the first picture on.
        geometries.push_back({s.startMs + s.fileVideoSeconds * 1000,
                              {screen.minX(), screen.minY(), screen.width(), screen.height()},
                              {0, 0, static_cast<double>(layout->width), static_cast<double>(layout->height)},
                              layout->width,
                              layout->height});
        if (!layout->exact) {
            local.emplace(issues::kPlacedByWindowStart);
        } else if (snapshot.firstVideo) {
            // The geometry now comes from an exact layout, so complaints about the captured
            // geometry no longer concern this segment.
            std::erase_if(local,
                          [](const std::string& issue) { return issue.starts_with("Capture geometry"); });
        }
    }
    issues_.insert(local.begin(), local.end());

    // Taken before the push, so it is the index of this segment's own entry; skipped segments use
    // up no number.
    const auto segmentNumber = static_cast<int64_t>(segments_.size());
    segments_.push_back({s.startMs, s.durationMs, firstVideo, s.fileVideoSeconds, geometries});

    // Starts are finite (the recorder never passes on a length that is not); a start that is not
    // would have no integer form.
    lastMotionMs_ = std::isfinite(s.startMs) ? static_cast<int64_t>(std::trunc(s.startMs)) : 0;

    std::vector<RecordedMousePoint> points = s.points;
    // The walk through the geometries only moves forward, so points must be in time order. The
    // stable sort keeps points of equal time in the order they were collected.
    std::stable_sort(points.begin(), points.end(),
                     [](const auto& a, const auto& b) { return a.hostSeconds < b.hostSeconds; });

    const double windowStart = s.startMs + s.fileVideoSeconds * 1000;
    const double windowEnd = s.startMs + s.durationMs;
    size_t current = 0;
    bool clockFailed = false;
    for (const auto& point : points) {
        const auto mapped = pointerTime(point.hostSeconds);
        if (!mapped || !std::isfinite(*mapped)) {
            clockFailed = true;
            continue;
        }
        const double t = *mapped;
        // The end is exclusive, so a point exactly on a boundary is not counted in two segments.
        // Points before the file's first picture are dropped.
        if (!(t >= windowStart && t < windowEnd)) continue;
        while (current + 1 < geometries.size() && geometries[current + 1].timeMs <= t) ++current;
        // The latest geometry that has begun by t applies; a point before the first one uses the
        // first.
        const RecordingInputGeometry& geometry = geometries[current];

        const double px = point.point.x;
        const double py = point.point.y;
        const bool visible = px >= geometry.screen.x && px < geometry.screen.x + geometry.screen.width &&
                             py >= geometry.screen.y && py < geometry.screen.y + geometry.screen.height;
        const auto timeMs = static_cast<int64_t>(std::llround(t));
        // Goes from screen to content rect to fraction of the picture: with a screen from 100 of
        // width 800, and content from 0 of width 1600 in a picture 1600 wide, a point at 300 gives
        // (0 + 200 / 800 × 1600) / 1600 = 0.25.
        const double x =
            (geometry.content.x + (px - geometry.screen.x) / geometry.screen.width * geometry.content.width) /
            static_cast<double>(geometry.width);
        const double y = (geometry.content.y +
                          (py - geometry.screen.y) / geometry.screen.height * geometry.content.height) /
                         static_cast<double>(geometry.height);

        // The last sample may be of an earlier segment; the very first sample of a take is no motion.
        if (!cursor_.empty()) {
            const RecorderCursorSample& last = cursor_.back();
            if (std::abs(x - last.x) > kMotionThreshold || std::abs(y - last.y) > kMotionThreshold) {
                lastMotionMs_ = timeMs;
            }
        }
        cursor_.push_back({timeMs, limited(x), limited(y), point.pressed, visible, lastMotionMs_});

        // Events need an unclamped position inside the picture, whereas cursor samples are clamped
        // and kept. An event earlier than the one before it is dropped, so event times never
        // decrease.
        if (point.kind && visible && x >= 0 && x <= 1 && y >= 0 && y <= 1 &&
            (events_.empty() || events_.back().timeMs <= t)) {
            events_.push_back({t, x, y, *point.kind, point.button, segmentNumber});
        }
    }
    if (clockFailed) issues_.emplace(issues::kMouseClockUnaligned);
}

}  // namespace kiv::recorder
