// Tracks, sample cursors and the decode-order sample iterator over a parsed movie.
#include <algorithm>
#include <limits>

#include "kiv/media/iso_bmff.hpp"
#include "kiv/media/movie_reader.hpp"
#include "movie_data.hpp"

namespace kiv::media {
using foundation::Error;
using foundation::MediaTime;
using foundation::MediaTimeRange;
using foundation::Result;

// --- Track ---

uint32_t Track::trackID() const {
    return data_->trackID;
}
MediaType Track::mediaType() const {
    return data_->mediaType;
}
uint32_t Track::handlerType() const {
    return data_->handlerType;
}
bool Track::isEnabled() const {
    return data_->enabled;
}
foundation::AffineTransform Track::preferredTransform() const {
    return data_->transform;
}
foundation::Size Track::naturalSize() const {
    return data_->naturalSize;
}
int32_t Track::naturalTimeScale() const {
    return data_->timeScale;
}
MediaTime Track::mediaDuration() const {
    return MediaTime::make(data_->mediaDuration, data_->timeScale);
}
MediaTime Track::statedDuration() const {
    return data_->statedDuration;
}
const std::vector<EditSegment>& Track::segments() const {
    return data_->segments;
}
bool Track::hasEditList() const {
    return !data_->implicitEdit;
}
const std::vector<std::shared_ptr<const FormatDescription>>& Track::formatDescriptions() const {
    return data_->formats;
}
foundation::Status Track::checkDescriptions() const {
    return data_->descriptions;
}

// The status tells a failed load from a track that holds no samples. The accessors below drop it
// and work on whatever list is there, so a caller that needs the reason calls this first.
foundation::Status Track::loadSamples() const {
    return data_->ensureSamples();
}
int64_t Track::sampleCount() const {
    (void)data_->ensureSamples();
    return int64_t(data_->samples.size());
}

// Runs from the start of the first segment to the end of the last, empty edits included. A track
// without segments gives a default range.
MediaTimeRange Track::timeRange() const {
    const auto& segments = data_->segments;
    if (segments.empty()) return MediaTimeRange{};
    return MediaTimeRange::fromStartEnd(segments.front().timeMapping.target.start,
                                        segments.back().timeMapping.target.end());
}

// Like timeRange(), but leading empty edits are skipped. With an empty edit over 0-2 s and media
// over 2-10 s this gives 2-10 s, where timeRange() gives 0-10 s. Empty edits after the first shown
// one stay inside the range.
MediaTimeRange Track::contentTimeRange() const {
    const auto& segments = data_->segments;
    if (segments.empty()) return MediaTimeRange{};
    const auto shown = std::find_if(segments.begin(), segments.end(),
                                    [](const EditSegment& segment) { return !segment.isEmpty; });
    // With nothing but empty edits there is no shown start, so the answer is a range of zero
    // length at the track's start.
    if (shown == segments.end())
        return MediaTimeRange{segments.front().timeMapping.target.start, MediaTime::zero()};
    return MediaTimeRange::fromStartEnd(shown->timeMapping.target.start,
                                        segments.back().timeMapping.target.end());
}

// An average over the whole media: 300 samples over 6000 units at 600 units per second are 300 *
// 600 / 6000 = 30 frames per second. The guard also keeps a zero duration out of the division.
double Track::nominalFrameRate() const {
    (void)data_->ensureSamples();
    if (data_->samples.empty() || data_->mediaDuration <= 0) return 0;
    return double(data_->samples.size()) * double(data_->timeScale) / double(data_->mediaDuration);
}

std::optional<SampleCursor> Track::makeCursorAtFirstSampleInDecodeOrder() const {
    (void)data_->ensureSamples();
    if (data_->samples.empty()) return std::nullopt;
    return SampleCursor(data_, 0);
}

std::optional<SampleCursor> Track::makeCursorAtLastSampleInDecodeOrder() const {
    (void)data_->ensureSamples();
    if (data_->samples.empty()) return std::nullopt;
    return SampleCursor(data_, int64_t(data_->samples.size()) - 1);
}

// Finds the sample on show at a time by bisection, which needs presentationOrder sorted by
// presentation time. With samples at 0, 1 and 2 s, both 1 s and 1.5 s give the one at 1 s.
std::optional<SampleCursor> Track::makeCursor(const MediaTime& presentationTime) const {
    (void)data_->ensureSamples();
    const auto& order = data_->presentationOrder;
    if (order.empty() || !presentationTime.isValid() || presentationTime.isIndefinite()) return std::nullopt;
    // The first sample in presentation order shown after the time; the one before it is the answer.
    const auto after = std::upper_bound(
        order.begin(), order.end(), presentationTime, [&](const MediaTime& t, int64_t index) {
            return t < MediaTime::make(data_->samples[size_t(index)].presentationTime, data_->timeScale);
        });
    // A time before the first sample has no predecessor, so the first sample stands in for it. The
    // order is not empty here, so begin() can be read.
    const auto chosen = after == order.begin() ? order.begin() : std::prev(after);
    return SampleCursor(data_, *chosen);
}

// --- SampleCursor ---

MediaTime SampleCursor::presentationTimeStamp() const {
    // The accessors index without a check. They rely on decodeIndex_ lying within the samples: the
    // makers above refuse an empty list, and the steps below clamp to its ends.
    return MediaTime::make(track_->samples[size_t(decodeIndex_)].presentationTime, track_->timeScale);
}
MediaTime SampleCursor::decodeTimeStamp() const {
    return MediaTime::make(track_->samples[size_t(decodeIndex_)].decodeTime, track_->timeScale);
}
MediaTime SampleCursor::currentSampleDuration() const {
    return MediaTime::make(track_->samples[size_t(decodeIndex_)].duration, track_->timeScale);
}
bool SampleCursor::isFullSync() const {
    return track_->samples[size_t(decodeIndex_)].sync;
}
bool SampleCursor::isDroppable() const {
    return track_->samples[size_t(decodeIndex_)].droppable;
}
int32_t SampleCursor::samplesRequiredForDecoderRefresh() const {
    return track_->samples[size_t(decodeIndex_)].refreshCount;
}
const std::shared_ptr<const FormatDescription>& SampleCursor::formatDescription() const {
    return track_->formats[track_->samples[size_t(decodeIndex_)].descriptionIndex];
}
uint64_t SampleCursor::storageOffset() const {
    return track_->samples[size_t(decodeIndex_)].offset;
}
uint32_t SampleCursor::storageSize() const {
    return track_->samples[size_t(decodeIndex_)].size;
}
int64_t SampleCursor::presentationIndex() const {
    return track_->samples[size_t(decodeIndex_)].presentationRank;
}

// Compares the count with the room left before adding. From position 3 of 10, a count of 9 exceeds
// the 6 steps left and gives 9, -5 passes the start and gives 0, and 2 gives 5.
static int64_t clampedStep(int64_t position, int64_t count, int64_t size) {
    // Both ends are within [0, size), so the arithmetic below cannot overflow.
    const int64_t target = count >= 0 ? (count > size - 1 - position ? size - 1 : position + count)
                                      : (count < -position ? 0 : position + count);
    return target;
}

// Returns the signed number of steps really taken, which is smaller than asked at either end.
// Callers notice the end by comparing the result with their count.
int64_t SampleCursor::stepInDecodeOrder(int64_t count) {
    const int64_t target = clampedStep(decodeIndex_, count, int64_t(track_->samples.size()));
    const int64_t taken = target - decodeIndex_;
    decodeIndex_ = target;
    return taken;
}

// Walks ranks, then maps the new rank back to a decode index, so presentationRank and
// presentationOrder must be inverses. With the order {0, 2, 1, 3}, one step on from decode index 2
// (rank 1) reaches rank 2, which is decode index 1.
int64_t SampleCursor::stepInPresentationOrder(int64_t count) {
    const int64_t rank = presentationIndex();
    const int64_t target = clampedStep(rank, count, int64_t(track_->presentationOrder.size()));
    decodeIndex_ = track_->presentationOrder[size_t(target)];
    return target - rank;
}

// Cursors of different tracks are ordered by track ID. Two separate track objects with the same ID
// are compared by decode index. The result is exactly -1, 0 or 1, and isLeadingPicture() tests for
// 1.
int SampleCursor::comparePositionInDecodeOrder(const SampleCursor& other) const {
    if (track_ != other.track_) {
        if (track_->trackID != other.track_->trackID) return track_->trackID < other.track_->trackID ? -1 : 1;
    }
    return decodeIndex_ < other.decodeIndex_ ? -1 : decodeIndex_ > other.decodeIndex_ ? 1 : 0;
}

Result<std::vector<uint8_t>> SampleCursor::readData() const {
    const auto& sample = track_->samples[size_t(decodeIndex_)];
    const uint64_t fileSize = track_->file->size;
    // Subtracting from the file size avoids a sum of offset and size that could wrap around; the
    // first test keeps the subtraction from going below zero. In a file of 1000 bytes, 100 bytes
    // at offset 900 pass and 101 do not. Checking before the allocation also bounds the buffer by
    // the file's size.
    if (sample.offset > fileSize || sample.size > fileSize - sample.offset) {
        return Error{"The movie file ended before the data of sample " + std::to_string(decodeIndex_ + 1) +
                     " of track " + std::to_string(track_->trackID) + "."};
    }
    std::vector<uint8_t> bytes(sample.size);
    if (auto st = preadFully(track_->file->fd.get(), bytes.data(), bytes.size(), sample.offset); !st)
        return st.error();
    return bytes;
}

Result<CompressedSample> SampleCursor::readSample() const {
    auto data = readData();
    if (!data) return data.error();
    CompressedSample sample;
    sample.data = std::move(*data);
    sample.presentationTime = presentationTimeStamp();
    sample.decodeTime = decodeTimeStamp();
    sample.duration = currentSampleDuration();
    sample.isFullSync = isFullSync();
    sample.samplesRequiredForDecoderRefresh = samplesRequiredForDecoderRefresh();
    sample.format = formatDescription();
    sample.decodeIndex = decodeIndex_;
    return sample;
}

// --- SampleIterator ---

namespace {

// The decode index of the first sample shown at or after `limit` on the movie timeline, its
// presentation time mapped through the first non-empty edit (the sample count when there is none):
// the prefix before it is shown before the limit whole, and decodes by itself.
int64_t prefixEnd(const detail::TrackData& track, const MediaTime& limit) {
    const auto& segments = track.segments;
    const auto edit = std::find_if(segments.begin(), segments.end(),
                                   [](const EditSegment& segment) { return !segment.isEmpty; });
    // Nothing is shown without a non-empty edit, so the prefix is empty and the iterator ends at
    // once.
    if (edit == segments.end()) return 0;
    // Shown time = presentation time - source start + target start; compared in exact rationals.
    const MediaTime shift = edit->timeMapping.target.start - edit->timeMapping.source.start;
    // Stops at the first late sample in decode order, even when a later one is shown earlier. With
    // samples shown at 0, 4 and 2 and a limit of 3 the result is 1: the sample at 2 is left out
    // too, since it may need the one at 4 to decode.
    for (size_t i = 0; i < track.samples.size(); ++i) {
        const MediaTime shown = MediaTime::make(track.samples[i].presentationTime, track.timeScale) + shift;
        if (!(shown < limit)) return int64_t(i);
    }
    return int64_t(track.samples.size());
}

}  // namespace

// A constructor cannot return an error, so a failed load is kept in failure_ and handed out by
// next(). An absent cursor means the end, which covers an empty track and a limit that leaves no
// samples.
SampleIterator::SampleIterator(Track track, const SampleIteratorOptions& options)
    : failAfter_(options.failAfterSamples) {
    if (auto st = track.loadSamples(); !st) {
        failure_ = st.error();
        return;
    }
    cursor_ = track.makeCursorAtFirstSampleInDecodeOrder();
    end_ = track.sampleCount();
    if (options.limit) end_ = prefixEnd(*track.data_, *options.limit);
    if (end_ == 0) cursor_.reset();
}

Result<std::optional<CompressedSample>> SampleIterator::next() {
    std::lock_guard lock(mutex_);
    // A failure sticks: each later call returns it again, even after cancel(), because it is
    // tested first.
    if (failure_) return *failure_;
    if (cancelled_ || !cursor_) return std::optional<CompressedSample>{};
    // A negative failAfter_ turns the hook off. With 2, two samples are delivered and the third
    // call fails.
    if (failAfter_ >= 0 && delivered_ >= failAfter_) {
        failure_ =
            Error{"The test hook stopped reading the samples after " + std::to_string(failAfter_) + "."};
        cursor_.reset();
        return *failure_;
    }
    auto sample = cursor_->readSample();
    if (!sample) {
        failure_ = sample.error();
        cursor_.reset();
        return *failure_;
    }
    ++delivered_;
    // The end is tested before stepping, so the cursor never reaches a sample past the limit. With
    // end_ at 3, delivering index 2 drops the cursor and the next call returns an empty optional.
    if (cursor_->decodeIndex() + 1 >= end_ || cursor_->stepInDecodeOrder(1) != 1) cursor_.reset();
    return std::optional<CompressedSample>(std::move(*sample));
}

// Takes the same lock as next(), so a read under way finishes and still delivers its sample; the
// calls after it return the end.
void SampleIterator::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
}

}  // namespace kiv::media
