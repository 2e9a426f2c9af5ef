#pragma once
// Reading a recorded file's sound back for analysis: the first sound track as 48000 Hz stereo 32-bit
// float interleaved samples, from the file's time zero, with the holes between buffers filled with
// silence so that every delivered frame sits at its place on the file's timeline.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "kiv/foundation/result.hpp"
#include "kiv/media/audio_sample_buffer.hpp"

namespace kiv::recorder {

struct PCMReader {
    PCMReader() = delete;

    static constexpr int32_t kSampleRate = 48000;
    static constexpr int kChannels = 2;
    // Silence before a late buffer is handed out in chunks of at most this many frames.
    static constexpr int64_t kSilenceChunkFrames = 4096;

    // Takes interleaved samples and their channel count, in file order; answers false to stop.
    using Consumer = std::function<bool(std::span<const float> samples, int channels)>;

    // Where the reading loop takes its decoded buffers from.
    class Source {
      public:
        virtual ~Source() = default;
        // The next decoded buffer, or nothing at the end or once reading has failed.
        virtual std::optional<media::AudioSampleBuffer> next() = 0;
        // Whether reading ended in failure, and the error it gave, if any.
        virtual bool failed() const = 0;
        virtual std::optional<foundation::Error> error() const = 0;
        // Stops decoding; no buffer follows.
        virtual void cancel() = 0;
    };

    // Hands the first `seconds` of the file's first sound track to `consumer`. A file without a sound
    // track calls nothing and succeeds. Fails when the file cannot be opened, when its sound track
    // cannot be decoded ("The sound track of <name> cannot be decoded.") or when decoding fails on the
    // way ("The recording could not be assembled." when the decoder gives no reason). Blocks while it
    // decodes; the consumer runs on the calling thread.
    static foundation::Status read(const std::filesystem::path& file, double seconds,
                                   const Consumer& consumer);

    // The reading loop over any source, for `totalFrames` frames from time zero.
    static foundation::Status read(Source& source, int64_t totalFrames, const Consumer& consumer);

    // round(seconds × 48000), halves away from zero; 0 for a span that is not a positive finite number.
    static int64_t frameCount(double seconds);
};

}  // namespace kiv::recorder
