#pragma once
// A movie's sound read through our own movie reader: its header as libavformat reads it (the
// tracks and their codec parameters, without a sample or a fragment read), and its samples as
// the packets a decoder takes. The readers of one file's sound share the movie's index this way,
// where libavformat would read every fragment of the movie again for each of them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffmpeg.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/media/movie_reader.hpp"

namespace kiv::media::detail {

// A movie's 'ftyp' and 'moov' boxes, read by libavformat from memory.
struct MovieHeader {
    std::vector<uint8_t> bytes;
    int64_t position = 0;
    ffmpeg::IoContextPtr io;
    ffmpeg::InputFormatContextPtr format;  // last: closed before its I/O goes
};

// The file's 'ftyp' (which tells QuickTime from MPEG-4 movies) and 'moov' boxes as stored; nothing
// when it has no movie header. Only the boxes up to the movie header are looked at, so none of the
// fragments that may follow it is read.
std::optional<std::vector<uint8_t>> movieHeaderBytes(const std::filesystem::path& path);

// Whether a movie header (see movieHeaderBytes) holds a track of the handler type `handler`
// ('soun', 'vide'); nothing when its boxes cannot be read.
std::optional<bool> holdsTrack(const std::vector<uint8_t>& header, uint32_t handler);
inline std::optional<bool> holdsSound(const std::vector<uint8_t>& header) {
    return holdsTrack(header, foundation::fourCharCode("soun"));
}

// The movie header as libavformat reads it, with the edit lists left to the caller. Nothing when
// libavformat cannot read it.
std::unique_ptr<MovieHeader> openMovieHeader(std::vector<uint8_t> header);

// Whether our reader's samples of a sound track so described are the packets its decoder takes (a
// first look, by the sample entry's code), and so coded (libavformat's codec). Not so for
// uncompressed sound, which a movie stores as a sample for every frame, nor for the old QuickTime
// codecs whose samples are frames of their packets.
bool samplesArePackets(uint32_t sampleEntry);
bool samplesArePackets(AVCodecID codec);

// The samples of a sound track in decode order, one packet each, timed on the track's media
// timeline (its media time scale); the reading is the track's own, shared with every copy of it.
class MovieSamples {
  public:
    // `fileSize`: the size of the movie file when its reader opened it.
    MovieSamples(Track track, uint64_t fileSize);

    // The next sample into `packet`: 0, or AVERROR_EOF after the last sample and at a sample whose
    // bytes lie past the end of the file (a file cut short, as libavformat ends it), or another
    // negative code when a sample cannot be read, for which failure() has the reader's words.
    int read(AVPacket* packet);
    // Moves to the last sample shown at or before `time` (on the media timeline), or to the first
    // sample when all are shown later; false then.
    bool seek(int64_t time);
    const std::string& failure() const { return failure_; }
    // The decoder that takes the packets was made anew, with the track's first description (the
    // configuration libavformat reads from the header). A packet whose sample another description
    // configures carries that configuration for the decoder (AAC's), as libavformat gives it.
    void decoderMadeAnew();

  private:
    Track track_;
    uint64_t fileSize_ = 0;
    std::optional<SampleCursor> next_;  // nothing past the last sample
    std::string failure_;
    std::shared_ptr<const FormatDescription> configured_;  // the description the decoder decodes by
};

}  // namespace kiv::media::detail
