#pragma once
// The loudness envelope of the first audio track of a media file over a time range, fast enough for
// hour-long recordings: the range is cut into slices of whole windows that are decoded in parallel
// at 8 kHz mono, each by its own reader, measured as the samples stream in, and joined.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "kiv/audio/envelope.hpp"
#include "kiv/audio/loudness_error.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::audio {

struct LoudnessCallbacks {
    // The overall fraction done, 0 to 1; called from the decoding threads, possibly several at once.
    std::function<void(double)> progress;
    // After each slice, the whole envelope so far with unmeasured windows unknown (-1); called from
    // the slices' threads, possibly several at once.
    std::function<void(const Envelope&)> partial;
    // Asked at the start and then every 0.2 s while the analysis runs.
    std::function<bool()> isCancelled;
};

// One slice of a range: where it starts and how long it is in seconds, and the windows of the
// range's envelope it fills.
struct LoudnessSlice {
    double start = 0;
    double length = 0;
    int64_t firstWindow = 0;
    int64_t windows = 0;
};

class LoudnessAnalyzer {
  public:
    static constexpr double kSampleRate = 8000;
    static constexpr double kSecondsPerSlice = 30;
    static constexpr unsigned kMaxSlices = 12;
    static constexpr int kProgressSteps = 50;  // a reader reports about every 1/50 of its samples
    static constexpr double kPollSeconds = 0.2;

    // `processors` caps the number of slices; 0 means the machine's processor count.
    explicit LoudnessAnalyzer(unsigned processors = 0);

    // The envelope of the range from `from` (negative counts as 0) to `to` (absent or past the end:
    // the end of the file), in windows of Envelope::defaultWindow. Fails with the media module's
    // sentence when the file cannot be opened, or with a LoudnessError. A slice that runs out of
    // memory, or of room for a thread, throws that (std::bad_alloc, std::system_error) once every
    // slice has ended.
    foundation::Result<Envelope> envelope(const std::filesystem::path& path, double from,
                                          std::optional<double> to,
                                          const LoudnessCallbacks& callbacks = {}) const;

    // One slice per 30 s of range, at most one per processor and at most 12.
    unsigned sliceCount(double seconds) const;
    // The slices of a range: an even share rounded up to whole windows each, the last one shorter.
    std::vector<LoudnessSlice> slices(double start, double duration) const;

    // The windows that cover `seconds`: seconds ÷ window rounded up, ignoring the rounding noise of
    // binary fractions (33.34 ÷ 0.01 is 3334.0000000000005, which is 3334 windows).
    static int64_t windowCount(double seconds);

  private:
    unsigned processors_;
};

}  // namespace kiv::audio
