#pragma once
// Checks that a camera delivers a real, moving picture: frames that arrive, are not black and do
// not stand still. The probe samples a few of the frames into small fingerprints; the tracker
// turns the timing of the fingerprints into a verdict.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/capture/camera_session.hpp"
#include "kiv/foundation/clock.hpp"

namespace kiv::recorder {

// What is wrong with the camera at start-up.
class CameraStartupIssue {
  public:
    enum class Kind { unavailable, black, frozen, noFrames, unverified };

    // `sentence` is shown as it is.
    static CameraStartupIssue unavailable(std::string sentence);
    static CameraStartupIssue black() { return CameraStartupIssue(Kind::black); }
    static CameraStartupIssue frozen() { return CameraStartupIssue(Kind::frozen); }
    static CameraStartupIssue noFrames() { return CameraStartupIssue(Kind::noFrames); }
    static CameraStartupIssue unverified() { return CameraStartupIssue(Kind::unverified); }

    Kind kind() const { return kind_; }
    // The sentence the user reads about the camera of this name.
    std::string message(std::string_view camera) const;

    bool operator==(const CameraStartupIssue&) const = default;

  private:
    explicit CameraStartupIssue(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string sentence_;
};

// Times are seconds of the monotonic clock.
struct CameraSignalTracker {
    // The four bad verdicts are the start-up issues of the same name.
    enum class Result { pending, live, black, frozen, noFrames, unverified };

    // A run of frames ends after a pause this long.
    static constexpr double kPause = 1.0;
    // How long a run must last before it is judged, and how long a picture may stay black or
    // unchanged before it is.
    static constexpr double kJudged = 1.2;

    std::optional<double> lastFrameAt;
    // The first frame of the current run.
    std::optional<double> firstFrameAt;
    // The start of the current run of black frames.
    std::optional<double> blackSince;
    // Since when the picture has stayed the same.
    std::optional<double> unchangedSince;
    std::vector<uint8_t> previous;

    void observe(const std::vector<uint8_t>& fingerprint, bool black, double at);
    Result result(double now) const;
};

// The start-up issue of a bad verdict; none for pending and live.
std::optional<CameraStartupIssue> cameraStartupIssue(CameraSignalTracker::Result result);

class CameraSignalProbe {
  public:
    // At most one frame in this many seconds is examined.
    static constexpr double kFrameInterval = 0.09;
    // How long after the first verdict request a verdict must exist.
    static constexpr double kDeadline = 3.0;
    // With the final-frame check, a picture unchanged this long is not yet live.
    static constexpr double kFinalUnchanged = 0.25;

    struct Sample {
        std::vector<uint8_t> fingerprint;
        bool black = false;
    };

    // `uptime` is where the probe reads the time (the monotonic clock unless a test hands in a
    // virtual one, which must outlive the probe).
    explicit CameraSignalProbe(const foundation::Clock& uptime = foundation::HostClock::shared());

    // Takes one frame of the camera (on the camera's queue). Frames closer than kFrameInterval to
    // the last examined one, and frames that cannot be sampled, are passed over.
    void receive(const capture::VideoFrameView& frame);

    // The verdict now. The first request fixes the deadline by which frames must have formed a run;
    // `checkingFinalFrame` asks for the stricter verdict given just before recording.
    CameraSignalTracker::Result result(bool checkingFinalFrame);

    // A copy of the tracker's state.
    CameraSignalTracker tracker() const;

    // The fingerprint of a BGRA, '420v' or '420f' frame: 16 × 24 cells, three bytes a cell for BGRA,
    // the luma byte then two chroma bytes a cell for 4:2:0 (the luma only when the chroma plane is
    // unusable). None for other formats and for frames whose first plane is empty or does not hold
    // the rows it claims; only bytes inside the planes are read.
    static std::optional<Sample> sample(const capture::VideoFrameView& frame);

  private:
    const foundation::Clock& uptime_;
    mutable std::mutex mutex_;
    CameraSignalTracker tracker_;
    std::optional<double> initialDeadline_;
};

}  // namespace kiv::recorder
