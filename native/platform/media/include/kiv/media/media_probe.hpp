#pragma once
// Container-level facts of a movie or audio file, without decoding: its tracks, their codecs,
// sizes, timing and transforms. QuickTime and MPEG-4 files (.mov, .mp4, .m4v, .m4a) are read with
// our own movie reader, which sees the track header's matrix, sample durations and edit lists as
// stored; other containers go through libavformat.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/media_time.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::media {

struct VideoTrackInfo {
    // The media subtype of the first sample description as a four-character code ('avc1',
    // 'hvc1', 'apcn', ...); nothing when the track has no description or the codec has no code.
    std::optional<uint32_t> codec;
    // The stored picture size before the transform (for movies, the track header's size, which
    // already holds the pixel aspect ratio).
    foundation::Size naturalSize;
    // Maps stored pixels to displayed ones (x' = a*x + c*y + tx, y' = b*x + d*y + ty).
    foundation::AffineTransform preferredTransform;
    int32_t naturalTimeScale = 0;
    // The shortest duration of a sample; invalid when unknown.
    foundation::MediaTime minFrameDuration;
    // Frames a second as single precision, the way a track header-derived rate is kept; 0 when
    // unknown.
    float nominalFrameRate = 0;
    // Start and duration of the track on the file's timeline; invalid times when unknown.
    foundation::MediaTimeRange timeRange;

    // naturalSize with the transform applied; components may be negative for a mirrored track.
    foundation::Size transformedSize() const { return preferredTransform.apply(naturalSize); }
};

struct AudioTrackInfo {
    std::optional<uint32_t> codec;  // 'aac ', 'lpcm', '.mp3', 'alac', 'opus', 'flac', ...
    // From the first sample description; 0 without one.
    uint32_t channels = 0;
    double sampleRate = 0;
    int32_t naturalTimeScale = 0;
    foundation::MediaTimeRange timeRange;
};

struct MediaInfo {
    // The file's duration; indefinite when the container does not say.
    foundation::MediaTime duration = foundation::MediaTime::indefinite();
    // Whether at least one video or audio track has a codec that we can decode.
    bool isPlayable = false;
    std::vector<VideoTrackInfo> videoTracks;  // in file order
    std::vector<AudioTrackInfo> audioTracks;
};

class MovieReader;

// Fails with a complete sentence when the file is missing, unreadable, damaged or not media.
foundation::Result<MediaInfo> probeMedia(const std::filesystem::path& path);
// The same for a movie at `path` that our movie reader has already read (for example to place its
// sound, see AudioReader::movie), without reading it again.
foundation::Result<MediaInfo> probeMedia(const MovieReader& movie, const std::filesystem::path& path);

// Whether every reader reads this file with the movie reader, by what its first bytes hold, never
// by its name: a file that begins with a movie's box, or one libavformat knows as a movie (a
// QuickTime movie may begin with a box of its own) or not at all (text, zeros) or only as a picture
// (the movie reader refuses those as no movie). Every other file is read by libavformat.
bool isIsoBmffFile(const std::filesystem::path& path);

// Where the media a file holds ends on its timeline, in seconds: the end of the latest sample of any
// of its tracks, as a movie's sample tables (or fragments) and edit lists place them, or as the
// packets of other containers are timed (all of them are read). Unlike MediaInfo::duration never
// a length that a header states alone, which a damaged file can get wrong, and never more than the
// samples and the headers agree on: a long picture, a gap between samples, a late start, a dwell or
// an empty edit counts in full as far as the length the headers state reaches (the shorter of the
// movie's and the track header's where both state one, the movie's being its movie header's or, in
// a fragmented movie, its movie extends header's where that is longer; the container's for other
// files), and beyond it, or where the headers state no length, for at most 10 s; so no sample
// timing (a sample lasting 2^32-1 units, a fragment that starts weeks late, an edit of weeks)
// carries it beyond what the samples that are there can fill unless the headers say the same.
// Nothing when no sample can be placed, or when the file cannot be read. Other containers count
// from the file's time 0, as every reader of them does: the file's start, the earliest start of
// its streams.
std::optional<double> heldMediaSeconds(const std::filesystem::path& path);
// The same for a movie at `path` that our movie reader has already read.
std::optional<double> heldMediaSeconds(const MovieReader& movie, const std::filesystem::path& path);

}  // namespace kiv::media
