#include "kiv/exporter/audio/audio_source.hpp"

#include <algorithm>

#include "kiv/exporter/support/log.hpp"

namespace kiv::exporter {

std::string AudioSourceError::description() const {
    // A reader that ran out of memory, or of room for a thread, says only that.
    if (reason == foundation::kRequestOutOfMemory) return reason;
    switch (kind) {
        case Kind::unreadable:
            return "Could not read the audio in " + path + ": " + reason;
        case Kind::noAudioTrack:
            return path + " has no audio track.";
        case Kind::decodingFailed:
            return "Decoding the audio failed: " + reason;
    }
    return reason;
}

foundation::Result<uint32_t> readPlanarBlock(
    media::AudioReader& reader, const AudioFormat& format, AudioBuffer& buffer, uint32_t frames, bool& ended,
    foundation::Error (*describeReadError)(const foundation::Error&)) {
    buffer.setFrameLength(0);
    if (ended) return uint32_t{0};
    if (buffer.format().channels != format.channels || buffer.format().interleaved)
        return foundation::Error{"The audio buffer's format is not the source's."};
    const uint32_t want = std::min(frames, buffer.frameCapacity());
    if (want == 0) return uint32_t{0};
    // Every read failure is passed on, wherever it happens. Sound that simply ends before the
    // length its file declares (a recording cut short) is read as far as it goes, and said once.
    auto got = reader.read(buffer.buffers(), want);
    if (!got) return describeReadError ? describeReadError(got.error()) : got.error();
    buffer.setFrameLength(static_cast<uint32_t>(*got));
    if (*got == 0) {
        ended = true;
        if (const int64_t missing = reader.missingFrames(); missing > 0) {
            Log::info({"the audio input ends ", std::to_string(missing),
                       " frames before the length its file declares; it was read up to there"});
        }
    }
    return static_cast<uint32_t>(*got);
}

}  // namespace kiv::exporter
