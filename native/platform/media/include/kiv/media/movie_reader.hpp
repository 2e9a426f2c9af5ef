#pragma once
// Our own reader of QuickTime and MPEG-4 movies (.mov, .mp4, .m4v, .m4a). It exposes what a
// frame-accurate player needs and general demuxers hide: the edit list, every sample's decode and
// presentation time, sync and refresh information, the sample descriptions, and the sample bytes
// as stored, so that a decoder can be fed one sample at a time.
//
// Times of samples and cursors are on the track's media timeline (the media header's time scale),
// before the edit list; the edit segments map them onto the track's presentation timeline.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/media_time.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media/format_description.hpp"

namespace kiv::media {

namespace detail {
struct MovieFile;
struct TrackData;
}  // namespace detail

// A source range on the media timeline and the target range on the track's timeline it is shown in.
struct TimeMapping {
    foundation::MediaTimeRange source;
    foundation::MediaTimeRange target;
};

// One entry of a track's edit list. An empty segment (a gap) has an invalid source start and a
// source duration equal to its target duration. An edit shows its media at the media's own pace:
// its source lasts exactly as long as its target (a length the media's clock may hold in no whole
// ticks), except in a dwell (media rate 0), whose source lasts 0.
struct EditSegment {
    TimeMapping timeMapping;
    bool isEmpty = false;
};

// One stored sample with its bytes, as a decoder takes it.
struct CompressedSample {
    std::vector<uint8_t> data;
    foundation::MediaTime presentationTime;
    foundation::MediaTime decodeTime;
    foundation::MediaTime duration;
    bool isFullSync = false;
    int32_t samplesRequiredForDecoderRefresh = 0;
    std::shared_ptr<const FormatDescription> format;
    int64_t decodeIndex = 0;  // position of the sample in decode order, from 0
};

// A position on one sample of a track. Copies are independent positions; a cursor keeps what it
// needs of the movie alive, so it stays usable after the reader that made it is gone.
class SampleCursor {
  public:
    foundation::MediaTime presentationTimeStamp() const;
    foundation::MediaTime decodeTimeStamp() const;
    // The sample's duration in decode order (its time-to-sample delta).
    foundation::MediaTime currentSampleDuration() const;
    bool isFullSync() const;
    // Marked in the sample dependency table as a sample no other sample depends on.
    bool isDroppable() const;
    // Earlier samples in decode order that a decoder must see before this one decodes correctly,
    // from the track's 'roll' sample group; 0 without one.
    int32_t samplesRequiredForDecoderRefresh() const;
    const std::shared_ptr<const FormatDescription>& formatDescription() const;
    uint64_t storageOffset() const;
    uint32_t storageSize() const;
    int64_t decodeIndex() const { return decodeIndex_; }
    int64_t presentationIndex() const;

    // Move by `count` samples (negative moves back); return the steps actually taken, which are
    // fewer at either end of the track.
    int64_t stepInDecodeOrder(int64_t count);
    int64_t stepInPresentationOrder(int64_t count);

    // -1, 0 or 1 as this cursor's sample comes before, is, or comes after the other's in decode
    // order. Cursors of different tracks compare by track identifier first.
    int comparePositionInDecodeOrder(const SampleCursor& other) const;
    bool operator==(const SampleCursor& other) const { return comparePositionInDecodeOrder(other) == 0; }

    // The sample's stored bytes (pread; safe from any thread).
    foundation::Result<std::vector<uint8_t>> readData() const;
    // The sample's bytes with its times and description.
    foundation::Result<CompressedSample> readSample() const;

  private:
    friend class Track;
    SampleCursor(std::shared_ptr<const detail::TrackData> track, int64_t decodeIndex)
        : track_(std::move(track)), decodeIndex_(decodeIndex) {}
    std::shared_ptr<const detail::TrackData> track_;
    int64_t decodeIndex_ = 0;
};

class Track {
  public:
    uint32_t trackID() const;
    MediaType mediaType() const;
    uint32_t handlerType() const;  // 'vide', 'soun', ...
    bool isEnabled() const;
    // The track header's matrix: x' = a*x + c*y + tx, y' = b*x + d*y + ty, in top-left-origin pixels.
    foundation::AffineTransform preferredTransform() const;
    // The track header's width and height (before the transform).
    foundation::Size naturalSize() const;
    int32_t naturalTimeScale() const;
    foundation::MediaTime mediaDuration() const;
    // The length the track header states, on the movie's time scale; invalid where it states none
    // (0, or all ones: not known when it was written).
    foundation::MediaTime statedDuration() const;
    // The edit list; without one, a single segment showing the whole media at its own time.
    const std::vector<EditSegment>& segments() const;
    // Whether the segments come from an edit list in the file.
    bool hasEditList() const;
    // Start and duration of the track on its presentation timeline, from its first edit (empty or
    // not) to the end of its last.
    foundation::MediaTimeRange timeRange() const;
    // What the track shows: from the start of its first non-empty edit to the end of its last edit.
    // An empty range at the first edit's start when every edit is empty.
    foundation::MediaTimeRange contentTimeRange() const;
    // In sample-description order.
    const std::vector<std::shared_ptr<const FormatDescription>>& formatDescriptions() const;
    // Fails where the sample descriptions are damaged (a sound description whose decoder
    // configuration is empty, cut off or states no channel layout, an entry cut off): such a track
    // keeps the descriptions read, but has no samples and is refused to those who read it, while
    // the movie opens for the readers of its other tracks (a video track's damage fails the open).
    foundation::Status checkDescriptions() const;

    // The sample tables are read on first use: at open for video tracks (so a damaged one fails
    // the open), otherwise by the first call that needs samples. A track whose tables or
    // descriptions are damaged has no samples; this says why.
    foundation::Status loadSamples() const;
    int64_t sampleCount() const;
    // Samples per second of media time; 0 for an empty track.
    double nominalFrameRate() const;

    // Nothing when the track has no samples.
    std::optional<SampleCursor> makeCursorAtFirstSampleInDecodeOrder() const;
    std::optional<SampleCursor> makeCursorAtLastSampleInDecodeOrder() const;
    // The last sample in presentation order shown at or before `time` (media timeline), or the
    // first sample when every sample is shown later. Nothing for an empty track or an invalid time.
    std::optional<SampleCursor> makeCursor(const foundation::MediaTime& presentationTime) const;

  private:
    friend class MovieReader;
    friend class SampleIterator;
    explicit Track(std::shared_ptr<const detail::TrackData> data) : data_(std::move(data)) {}
    std::shared_ptr<const detail::TrackData> data_;
};

// An open movie file. Copies share the open file; it closes when the last copy, track or cursor
// goes.
class MovieReader {
  public:
    // Fails with a complete sentence when the file cannot be opened, is not a movie, or is damaged.
    static foundation::Result<MovieReader> open(const std::filesystem::path& path);

    int32_t timeScale() const { return timeScale_; }
    foundation::MediaTime duration() const { return duration_; }
    // The length the movie's headers state for it: the movie header's, or in a fragmented movie the
    // movie extends header's ('mehd') where that is longer; invalid where they state none (0, or all
    // ones). Unlike duration(), never taken from the tracks.
    foundation::MediaTime statedDuration() const { return statedDuration_; }
    const std::vector<Track>& tracks() const { return tracks_; }
    // The tracks of one media type, in file order.
    std::vector<Track> tracks(MediaType type) const;
    // The movie's metadata keys in the 'mdta' namespace with text values, in file order.
    const std::vector<std::pair<std::string, std::string>>& metadata() const { return metadata_; }
    // The text of one such key; nothing when the movie has no such key.
    std::optional<std::string> metadataValue(const std::string& key) const;
    // Whether the movie was written in fragments (its header announces them).
    bool isFragmented() const { return fragmented_; }

  private:
    MovieReader() = default;
    std::shared_ptr<const detail::MovieFile> file_;
    bool fragmented_ = false;
    int32_t timeScale_ = 0;
    foundation::MediaTime duration_;
    foundation::MediaTime statedDuration_;
    std::vector<Track> tracks_;
    std::vector<std::pair<std::string, std::string>> metadata_;
};

// Whether the movie file at `path` holds a track of `type` (video or audio), told from its movie
// header alone, before any of its fragments is read; nothing where it has no movie header that can
// be read (MovieReader::open then says why).
std::optional<bool> movieHoldsTrack(const std::filesystem::path& path, MediaType type);

// Whether a failure of MovieReader::open is damage that every reader of the movie refuses alike, in
// these words: timing that no clock can hold (an edit list whose lengths overflow, an edit that
// starts before its media, sample times that overflow) and more samples than the file can hold.
// (Every reader refuses whatever this reader refuses, in its words; these are the refusals that
// concern the movie's timing and size rather than the layout of its boxes.)
bool isRefusedByEveryReader(const foundation::Error& error);

struct SampleIteratorOptions {
    // A time on the movie timeline (from 0): the iterator delivers the decode-order prefix that
    // ends before the first sample whose presentation time, mapped through the track's first
    // non-empty edit, is not before it. Every sample delivered is shown before the limit; with
    // reordered pictures, a picture shown before the limit that needs a later one to decode is left
    // out with it. Nothing: every sample.
    std::optional<foundation::MediaTime> limit;
    // Test hook: next() fails after this many samples as if the file could not be read.
    int64_t failAfterSamples = -1;
};

// Reads a track's samples front to back in decode order, each sample's bytes read from the file
// once when it is asked for. It can be cancelled from another thread; after the end, a cancel or a
// failure, next() keeps answering the same way and reads nothing more.
class SampleIterator {
  public:
    explicit SampleIterator(Track track, const SampleIteratorOptions& options = {});

    // The next sample, or nothing at the end of the track (or of the limit, or after cancel()).
    foundation::Result<std::optional<CompressedSample>> next();
    void cancel();
    // Samples the iterator will deliver in all (before a cancel or failure).
    int64_t sampleCount() const { return end_; }

  private:
    std::mutex mutex_;
    std::optional<SampleCursor> cursor_;
    int64_t end_ = 0;  // decode index past the last sample delivered
    int64_t delivered_ = 0;
    int64_t failAfter_ = -1;
    bool cancelled_ = false;
    std::optional<foundation::Error> failure_;
};

}  // namespace kiv::media
