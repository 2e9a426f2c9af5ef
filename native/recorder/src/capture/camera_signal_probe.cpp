/*
 * Judges from a sparse sample of pixels whether a camera gives a live picture, a black one, an
 * unchanging one or none. receive() reduces a frame to a fingerprint and a black flag, and the
 * tracker keeps the times at which blackness and sameness began. result() turns those times into a
 * verdict, and cameraStartupIssue() turns a bad verdict into an issue with a message. The tracker
 * and the deadline are guarded by mutex_, so frames may arrive on one thread while another asks
 * for the verdict.
 */
#include "kiv/recorder/capture/camera_signal_probe.hpp"

#include <algorithm>

#include "kiv/foundation/fourcc.hpp"

namespace kiv::recorder {
namespace {

constexpr int kRows = 16;
constexpr int kColumns = 24;

constexpr uint32_t kBGRA = foundation::fourCharCode("BGRA");
constexpr uint32_t k420v = foundation::fourCharCode("420v");
constexpr uint32_t k420f = foundation::fourCharCode("420f");

// The grid's row j and column i: the centre of the sixteenth and the twenty-fourth.
size_t gridRow(int j, int32_t height) {
    // The centres lie at odd multiples of 1/32 of the height: for 1080 rows the first is 33 and
    // the last 1046, so the result stays below the height. The product is 64-bit so that a large
    // height cannot overflow it.
    return static_cast<size_t>((2 * int64_t{j} + 1) * height / (2 * kRows));
}
size_t gridColumn(int i, int32_t width) {
    return static_cast<size_t>((2 * int64_t{i} + 1) * width / (2 * kColumns));
}

// Whether the grid can be read from the plane: `cellBytes` bytes at `columnBytes` × column in each
// sampled row, all inside the plane's rows and inside its memory.
bool gridFits(const capture::FramePlane& plane, size_t columnBytes, size_t cellBytes) {
    if (!plane.base || plane.width <= 0 || plane.height <= 0) return false;
    const auto width = static_cast<size_t>(plane.width);
    size_t rowBytes = 0;
    if (__builtin_mul_overflow(width, columnBytes, &rowBytes) || plane.bytesPerRow < rowBytes) return false;
    size_t last = 0;
    // Finds the last byte the sampling will read; earlier cells lie at lower offsets, so checking
    // this one covers the grid. For BGRA at 1920 × 1080 with 7680 bytes per row it is 1046 × 7680
    // + 4 × 1880 + 2 = 8040802.
    if (__builtin_mul_overflow(gridRow(kRows - 1, plane.height), plane.bytesPerRow, &last) ||
        __builtin_add_overflow(last, columnBytes * gridColumn(kColumns - 1, plane.width) + cellBytes - 1,
                               &last)) {
        return false;
    }
    return last < plane.byteSize;
}

}  // namespace

CameraStartupIssue CameraStartupIssue::unavailable(std::string sentence) {
    CameraStartupIssue issue(Kind::unavailable);
    issue.sentence_ = std::move(sentence);
    return issue;
}

std::string CameraStartupIssue::message(std::string_view camera) const {
    const std::string name(camera);
    switch (kind_) {
        case Kind::unavailable:
            return sentence_;
        case Kind::black:
            return name + " is showing a black image.";
        case Kind::frozen:
            return "The image from " + name + " hasn\u2019t changed.";
        case Kind::noFrames:
            return "No video from " + name + ".";
        case Kind::unverified:
            return "Couldn\u2019t check the video from " + name + ".";
    }
    return {};
}

void CameraSignalTracker::observe(const std::vector<uint8_t>& fingerprint, bool black, double at) {
    // After a gap of kPause or more the history starts afresh, so a black or still spell from
    // before the gap is not joined to one after it.
    if (lastFrameAt && at - *lastFrameAt >= kPause) *this = {};
    if (!firstFrameAt) firstFrameAt = at;
    if (black) {
        if (!blackSince) blackSince = at;
    } else {
        blackSince.reset();
    }
    // Holds the time of the first frame of the current run of equal fingerprints; any difference
    // in a sampled byte starts a new run.
    if (fingerprint != previous) unchangedSince = at;
    previous = fingerprint;
    lastFrameAt = at;
}

CameraSignalTracker::Result CameraSignalTracker::result(double now) const {
    if (!lastFrameAt) return Result::pending;
    if (now - *lastFrameAt >= kPause) return Result::noFrames;
    // Spells are measured up to the last frame, not to now, so time in which nothing arrived does
    // not count as black or frozen.
    if (!firstFrameAt || *lastFrameAt - *firstFrameAt < kJudged) return Result::pending;
    // Black comes before frozen because a steadily black picture is unchanged as well and would
    // otherwise be reported as frozen.
    if (blackSince && *lastFrameAt - *blackSince >= kJudged) return Result::black;
    if (unchangedSince && *lastFrameAt - *unchangedSince >= kJudged) return Result::frozen;
    return Result::live;
}

std::optional<CameraStartupIssue> cameraStartupIssue(CameraSignalTracker::Result result) {
    switch (result) {
        case CameraSignalTracker::Result::black:
            return CameraStartupIssue::black();
        case CameraSignalTracker::Result::frozen:
            return CameraStartupIssue::frozen();
        case CameraSignalTracker::Result::noFrames:
            return CameraStartupIssue::noFrames();
        case CameraSignalTracker::Result::unverified:
            return CameraStartupIssue::unverified();
        case CameraSignalTracker::Result::pending:
        case CameraSignalTracker::Result::live:
            break;
    }
    return std::nullopt;
}

CameraSignalProbe::CameraSignalProbe(const foundation::Clock& uptime) : uptime_(uptime) {}

void CameraSignalProbe::receive(const capture::VideoFrameView& frame) {
    const double now = uptime_.now();
    {
        std::lock_guard lock(mutex_);
        if (tracker_.lastFrameAt && now - *tracker_.lastFrameAt < kFrameInterval) return;
    }
    auto sampled = sample(frame);
    // A frame that cannot be sampled leaves the tracker untouched and so does not count as an
    // arrival. The sampling itself runs without the lock, so result() does not wait for the pixels
    // to be read.
    if (!sampled) return;
    std::lock_guard lock(mutex_);
    tracker_.observe(sampled->fingerprint, sampled->black, now);
}

CameraSignalTracker::Result CameraSignalProbe::result(bool checkingFinalFrame) {
    const double now = uptime_.now();
    std::lock_guard lock(mutex_);
    // The deadline runs from the first call of result(), not from construction or the first frame,
    // and later calls do not move it.
    if (!initialDeadline_) initialDeadline_ = now + kDeadline;
    auto verdict = tracker_.result(now);
    if (verdict == CameraSignalTracker::Result::pending && now >= *initialDeadline_) {
        verdict = tracker_.lastFrameAt ? CameraSignalTracker::Result::unverified
                                       : CameraSignalTracker::Result::noFrames;
    }
    // A final check is stricter than the running one: a picture that is black at the moment, or
    // still for kFinalUnchanged, goes back to pending. This follows the deadline step, so such a
    // verdict stays pending and does not become unverified.
    if (verdict == CameraSignalTracker::Result::live && checkingFinalFrame && tracker_.lastFrameAt) {
        const bool stillFor =
            tracker_.unchangedSince && *tracker_.lastFrameAt - *tracker_.unchangedSince >= kFinalUnchanged;
        if (tracker_.blackSince || stillFor) verdict = CameraSignalTracker::Result::pending;
    }
    return verdict;
}

CameraSignalTracker CameraSignalProbe::tracker() const {
    std::lock_guard lock(mutex_);
    return tracker_;
}

std::optional<CameraSignalProbe::Sample> CameraSignalProbe::sample(const capture::VideoFrameView& frame) {
    const bool bgra = frame.pixelFormat == kBGRA;
    if (!bgra && frame.pixelFormat != k420v && frame.pixelFormat != k420f) return std::nullopt;
    if (frame.planes.empty()) return std::nullopt;
    const auto& plane = frame.planes[0];
    if (!gridFits(plane, bgra ? 4 : 1, bgra ? 3 : 1)) return std::nullopt;

    // Video-range 420v puts black at luma 16 rather than 0, so it needs a higher threshold than
    // the full-range formats.
    const int threshold = frame.pixelFormat == k420v ? 26 : 12;
    Sample result;
    result.fingerprint.reserve(kRows * kColumns * 3);
    int bright = 0;
    for (int j = 0; j < kRows; ++j) {
        const uint8_t* row = plane.base + gridRow(j, plane.height) * plane.bytesPerRow;
        for (int i = 0; i < kColumns; ++i) {
            const size_t x = gridColumn(i, plane.width);
            if (bgra) {
                const uint8_t* pixel = row + 4 * x;
                result.fingerprint.insert(result.fingerprint.end(), pixel, pixel + 3);
                if (std::max({pixel[0], pixel[1], pixel[2]}) > threshold) ++bright;
            } else {
                result.fingerprint.push_back(row[x]);
                if (row[x] > threshold) ++bright;
            }
        }
    }
    // Chroma only adds to the fingerprint, so a change of colour at equal brightness still counts
    // as a change. Without a readable second plane the fingerprint is luma alone, 384 bytes
    // instead of 1152.
    if (!bgra && frame.planes.size() > 1 && gridFits(frame.planes[1], 2, 2)) {
        const auto& chroma = frame.planes[1];
        for (int j = 0; j < kRows; ++j) {
            const uint8_t* row = chroma.base + gridRow(j, chroma.height) * chroma.bytesPerRow;
            for (int i = 0; i < kColumns; ++i) {
                const uint8_t* pair = row + 2 * gridColumn(i, chroma.width);
                result.fingerprint.insert(result.fingerprint.end(), pair, pair + 2);
            }
        }
    }
    // Up to two bright samples of the 384 are tolerated, so a stray lit pixel does not hide a
    // black picture.
    result.black = bright < 3;
    return result;
}

}  // namespace kiv::recorder
