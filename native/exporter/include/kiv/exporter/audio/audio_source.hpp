#pragma once
// Reading one input file as blocks of 32-bit float, non-interleaved samples at the input's own rate
// and channel count.
#include <cstdint>
#include <filesystem>
#include <string>

#include "kiv/exporter/audio/audio_buffer.hpp"
#include "kiv/exporter/audio/audio_formats.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media/audio_reader.hpp"

namespace kiv::exporter {

class AudioSource {
  public:
    virtual ~AudioSource() = default;

    // The format of every block: non-interleaved float at the input's rate and channel count.
    virtual const AudioFormat& format() const = 0;
    // The expected length in frames, only to scale progress; the true length is known at the end.
    virtual int64_t estimatedFrames() const = 0;
    // Fills `buffer` (in `format()`) from its first frame with at most min(frames, capacity) frames,
    // sets its frame length and returns it. 0 means the input has ended, and every later read returns
    // 0 too; a smaller count alone does not mean the end. Callers ask for at least 1 frame.
    virtual foundation::Result<uint32_t> read(AudioBuffer& buffer, uint32_t frames) = 0;
};

struct AudioSourceError {
    enum class Kind { unreadable, noAudioTrack, decodingFailed };

    Kind kind = Kind::unreadable;
    std::string path;    // the input's file-system path (unreadable, noAudioTrack)
    std::string reason;  // unreadable, decodingFailed

    static AudioSourceError unreadable(const std::filesystem::path& path, std::string reason) {
        return {Kind::unreadable, path.string(), std::move(reason)};
    }
    static AudioSourceError noAudioTrack(const std::filesystem::path& path) {
        return {Kind::noAudioTrack, path.string(), {}};
    }
    static AudioSourceError decodingFailed(std::string reason) {
        return {Kind::decodingFailed, {}, std::move(reason)};
    }

    std::string description() const;
    foundation::Error error() const { return {description()}; }
};

// The read both readers of the media module share: up to `frames` frames (at most the buffer's
// capacity) of a source of `format` into the caller's planar buffer, each frame copied once. Sets
// `ended` once the reader has nothing more; the reader's own error comes back as it is, or as
// `describeReadError` words it.
foundation::Result<uint32_t> readPlanarBlock(
    media::AudioReader& reader, const AudioFormat& format, AudioBuffer& buffer, uint32_t frames, bool& ended,
    foundation::Error (*describeReadError)(const foundation::Error&) = nullptr);

}  // namespace kiv::exporter
