#pragma once
// The parsed state behind MovieReader, Track and SampleCursor, shared by the reader's sources.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kiv/foundation/unique_fd.hpp"
#include "kiv/media/iso_bmff.hpp"
#include "kiv/media/movie_reader.hpp"

namespace kiv::media::detail {

struct MovieFile {
    foundation::UniqueFd fd;
    uint64_t size = 0;

    // Takes `count` samples of `size` bytes each whose size no entry of their own states (a sample
    // table's uniform size, a fragment run's default) from what the file holds; false when they do
    // not fit beside those taken before. Such a claim costs a few bytes of the file whatever its
    // count, while every sample costs memory: bounded a run or a table at a time, a file of a few
    // kilobytes could claim a billion samples in a thousand runs. Every sample takes at least a
    // byte, so samples of size 0 are held to as many as the file has bytes.
    bool claimSamples(uint64_t count, uint32_t size) const;

  private:
    mutable std::atomic<uint64_t> claimed_{0};  // bytes, never more than `size`
};

// One sample, in decode order. Times are in the track's media time scale.
struct SampleEntry {
    uint64_t offset = 0;
    int64_t decodeTime = 0;
    int64_t presentationTime = 0;
    uint32_t size = 0;
    uint32_t duration = 0;
    uint32_t descriptionIndex = 0;  // into TrackData::formats, from 0
    int32_t refreshCount = 0;
    int64_t presentationRank = 0;  // the sample's position in presentation order
    bool sync = true;
    bool droppable = false;
};

// What a movie's 'trex' box gives the fragments of one track when their own headers say nothing.
struct FragmentDefaults {
    uint32_t descriptionIndex = 1;  // from 1, as stored
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};

struct TrackData {
    std::shared_ptr<const MovieFile> file;
    uint32_t trackID = 0;
    uint32_t handlerType = 0;
    MediaType mediaType = MediaType::other;
    bool enabled = false;
    foundation::AffineTransform transform;
    foundation::Size naturalSize;
    int32_t timeScale = 0;
    int64_t mediaDuration = 0;
    foundation::MediaTime statedDuration;  // the track header's, on the movie's time scale
    std::vector<EditSegment> segments;
    std::vector<std::shared_ptr<const FormatDescription>> formats;
    // Why the sample descriptions cannot be read or no decoder can be set up from them, where so:
    // such a track keeps the descriptions read before the damage but has no samples, and fails
    // those who read it (ensureSamples), not the movie.
    foundation::Status descriptions;
    // An edit whose stored duration is zero, which in a fragmented movie means "the rest of the
    // media": its durations are completed once the fragments are known.
    std::optional<size_t> openEndedEdit;
    bool implicitEdit = false;  // no edit list: one edit shows the whole media

    // The samples held in movie fragments, after those of the sample table, in decode order.
    FragmentDefaults fragmentDefaults;
    std::vector<SampleEntry> fragmentSamples;

    // The sample tables are expanded into one entry a sample on first use (at open for video
    // tracks): a long PCM sound track has a sample for every audio frame, and nobody may need it.
    std::shared_ptr<const std::vector<uint8_t>> movieHeader;  // keeps `sampleTable` alive
    std::span<const uint8_t> sampleTable;                     // the 'stbl' payload; empty without one
    const foundation::Status& ensureSamples() const;

    mutable std::once_flag expandOnce;
    mutable foundation::Status expanded;
    mutable std::vector<SampleEntry> samples;
    mutable std::vector<int64_t> presentationOrder;  // decode indices sorted by presentation time
};

// Damage every reader refuses alike (see isRefusedByEveryReader).
foundation::Error editListOverflows();
foundation::Error sampleTimesOverflow();
foundation::Error fragmentSamplesExceedTheFile();

// Reads the movie fragments ('moof') among the top-level boxes into their tracks' fragmentSamples,
// and completes the tracks' media durations and open-ended edits. `mvex` is the movie header's
// 'mvex' payload.
foundation::Status readMovieFragments(const MovieFile& file, const std::vector<BoxHeader>& topLevel,
                                      std::span<const uint8_t> mvex,
                                      const std::vector<std::shared_ptr<TrackData>>& tracks);

}  // namespace kiv::media::detail
