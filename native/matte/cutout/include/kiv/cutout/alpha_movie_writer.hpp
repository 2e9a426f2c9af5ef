#pragma once
// The cut-out movie: one video track of premultiplied BGRA pictures with their alpha, tagged
// BT.709, in a QuickTime movie. The track is ProRes 4444 with alpha (sample description depth 32),
// which codes alpha losslessly; the movie's 'mdta' key "works.kiv.video.alpha-mode" says
// "PremultipliedAlpha". Times are kept as given: a first picture after zero keeps its time (no
// edit list), so players show the gap before it.
//
// One writer belongs to one render and one output file: create, then any number of (buffer(),
// fill, append()), then finish() once. Nothing here removes a file once writing has started: a
// writer dropped before finish() leaves what it wrote, unfinished.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/media_time.hpp"
#include "kiv/media/movie_writer.hpp"
#include "kiv/media/pixel_buffer.hpp"
#include "kiv/video_core/cutout_error.hpp"

namespace kiv::cutout {

using video_core::CutoutResult;

// The compression settings a hardware alpha encoder would take. ProRes is intra-only and has no
// bit-rate or alpha-quality knob, so the writer keeps these as data only.
struct AlphaCompressionProfile {
    bool allowsFrameReordering = false;
    bool allowsOpenGOP = false;
    int64_t maxKeyFrameInterval = 30;
    bool operator==(const AlphaCompressionProfile&) const = default;
};

// The profile the writer declares.
inline constexpr AlphaCompressionProfile kAlphaCompressionProfile{false, false, 30};

// Switches for tests: each makes one refusal happen on a machine where it would not.
struct AlphaWriterTestHooks {
    std::optional<int32_t> probeCreationStatus;  // the probe's encoder fails to open with this code
    bool probeWithoutHardware = false;           // the probe's encoder does not report hardware use
    bool refuseSettings = false;
    bool refuseInput = false;
    bool refuseStart = false;  // writing does not start, without an error of the writer
    bool noBufferPool = false;
    std::optional<int32_t> bufferAllocationStatus;  // buffer() fails with this status
    bool neverReady = false;                        // the input never becomes ready
    bool failWhileWaiting = false;                  // the writer fails, without error, during the wait
    bool refuseFrame = false;                       // append() is refused without an error of the writer
    bool finishIncomplete = false;                  // finish() ends without completing, without error
    media::MovieWriterTestHooks movieWriter;        // refusals of the movie writer underneath
};

struct AlphaMovieWriterOptions {
    // How long append() waits for the input to become ready before it gives up.
    double readinessLimitSeconds = 60;
    // The path the writer's failures name, where the movie is written under another path for its
    // caller's (a bake's, in its hidden staging folder); empty names the movie's own path.
    std::filesystem::path namedAs;
    AlphaWriterTestHooks testHooks;
};

// Proves that an alpha encoder opens for pictures of this size; true or a failure, never false.
// Keeps nothing.
CutoutResult<bool> requireHardwareAlphaEncoder(int64_t width, int64_t height,
                                               const AlphaWriterTestHooks& hooks = {});

class AlphaMovieWriter {
  public:
    // On return the file exists and the writer is ready for buffers. An existing file or folder
    // at `url` is refused and left as it is. A time scale of 0 or less keeps the default (600).
    static CutoutResult<std::unique_ptr<AlphaMovieWriter>> create(
        const std::filesystem::path& url, int64_t width, int64_t height,
        const foundation::AffineTransform& transform, int32_t timeScale,
        const AlphaMovieWriterOptions& options = {});

    // A new BGRA buffer of the movie's size, tagged BT.709; the first call starts the session at
    // zero. The time is not used.
    CutoutResult<media::PixelBuffer> buffer(
        const foundation::MediaTime& time = foundation::MediaTime::zero());
    // Waits (1 ms polls, up to the readiness limit) until the track takes a picture, then appends
    // `picture` shown from `presentationTime`. With a `duration` its sample lasts that long in the
    // track, as the source's did, also when the next picture comes later (a gap in the source).
    CutoutResult<void> append(const media::PixelBuffer& picture,
                              const foundation::MediaTime& presentationTime,
                              const std::optional<foundation::MediaTime>& duration = std::nullopt);
    // Completes the movie; the last picture lasts until `end` when given (and a buffer was taken).
    CutoutResult<void> finish(const std::optional<foundation::MediaTime>& end);

  private:
    AlphaMovieWriter() = default;
    // The writer's sentence, or `fallback` when it has none.
    std::string writerError(const std::string& fallback) const;

    // Counts the writer's readiness changes, so that append() waits for the next one. Before the
    // writer: its handler may still run while the writer goes.
    std::mutex readinessMutex_;
    std::condition_variable readinessChanged_;
    uint64_t readinessChanges_ = 0;
    std::unique_ptr<media::MovieWriter> writer_;
    media::MovieVideoInput* input_ = nullptr;
    AlphaMovieWriterOptions options_;
    bool sessionStarted_ = false;
};

}  // namespace kiv::cutout
