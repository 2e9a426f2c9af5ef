#pragma once
// Sound read as PCM for assembling takes: one sound track, or several pieces of sound tracks summed
// sample by sample without scaling, as 48000 Hz float32 interleaved buffers stamped with their
// presentation time.
//
// The read applies each track's edit list itself: it decodes the stored media and delivers only the
// frames inside the edits, stamped on the presentation timeline, so the encoder priming and trailing
// padding of coded sound never appear. Gaps are not filled: where no piece has sound there is no
// buffer (a track behind a 0.5 s empty edit gives its first buffer at 0.5 s).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "kiv/foundation/media_time.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media/audio_sample_buffer.hpp"

namespace kiv::media {

// One piece of a mixed read: a sound track of a file, either whole as it lies in its file or, when
// `source` is present, only that stretch of the track's presentation timeline, playing from `at` on
// the read's timeline.
struct AudioPiece {
    std::filesystem::path file;
    int audioTrack = 0;  // which of the file's sound tracks, counting from 0 in file order
    std::optional<foundation::MediaTimeRange> source;
    foundation::MediaTime at = foundation::MediaTime::zero();
};

struct AudioMixOptions {
    int channels = 2;  // delivered channels; other counts are remixed with the resampler's default matrix
    // Only this stretch of the read's timeline, cut to the frame.
    std::optional<foundation::MediaTimeRange> range;
    int64_t framesPerBuffer = 4800;  // at most, per delivered buffer
};

class AudioMixReader {
  public:
    static constexpr int32_t kSampleRate = 48000;

    // A reader, or null when none of the pieces' files holds the sound track it names ("no track";
    // a piece whose file lacks its track adds nothing). Errors, as complete sentences: a file that
    // cannot be opened, and "The sound track of <file name> cannot be decoded." for a track that
    // exists but cannot be decoded or converted.
    static foundation::Result<std::unique_ptr<AudioMixReader>> open(const std::vector<AudioPiece>& pieces,
                                                                    const AudioMixOptions& options = {});
    static foundation::Result<std::unique_ptr<AudioMixReader>> open(const std::filesystem::path& file,
                                                                    const AudioMixOptions& options = {});

    ~AudioMixReader();
    AudioMixReader(const AudioMixReader&) = delete;
    AudioMixReader& operator=(const AudioMixReader&) = delete;

    int channels() const;

    // The next buffer in presentation order, or nothing at the end. A read failure before the end is
    // an error, returned again by every later call, never a short success.
    foundation::Result<std::optional<AudioSampleBuffer>> next();

    // Reads everything left into one interleaved block starting at the first buffer's time, with
    // silence where no piece has sound; the start is invalid when nothing is left.
    struct Block {
        std::vector<float> samples;
        foundation::MediaTime start = foundation::MediaTime::invalid();
    };
    foundation::Result<Block> readAll();

  private:
    struct State;
    explicit AudioMixReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kiv::media
