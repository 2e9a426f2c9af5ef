#include "kiv/recorder/audio/segment_merger.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/media/aac_coder.hpp"
#include "kiv/media/audio_mix_reader.hpp"
#include "kiv/media/movie_reader.hpp"

namespace kiv::recorder {

namespace {

namespace fs = std::filesystem;
using foundation::Error;
using foundation::MediaTime;
using foundation::Result;
using foundation::Status;

constexpr int32_t kMergedRate = 48000;
constexpr int64_t kSilenceChunk = 4096;
// Video lanes keep microsecond times, so a sample nudged by one microsecond stays apart.
constexpr int32_t kVideoTimeScale = 1000000;
constexpr MediaTime kNudge = MediaTime::make(1, kVideoTimeScale);

Error exporterError() {
    return SegmentMerger::MergeError::exporter().error();
}

// The bit rate a lane's sound is coded at, whether the lane is coded whole or only at its joins.
int64_t soundBitRate(int32_t channels) {
    return channels < 2 ? 128000 : 256000;
}

// round(t × 48000), halves away from zero.
int64_t frameAt(const MediaTime& t) {
    const MediaTime frames = t.convertScale(kMergedRate);
    return frames.isNumeric() ? frames.value : 0;
}

MediaTime orderTime(const media::CompressedSample& sample) {
    return sample.decodeTime.isValid() ? sample.decodeTime : sample.presentationTime;
}

// The parts of a sample description a passed-through track is bound to.
bool sameDescription(const media::FormatDescription& a, const media::FormatDescription& b) {
    return a.codec == b.codec && a.width == b.width && a.height == b.height &&
           a.configurationType == b.configurationType && a.configuration == b.configuration;
}

// From a track's media time to its presentation time: its first non-empty edit's shift.
MediaTime mediaToPresentation(const media::Track& track) {
    for (const auto& edit : track.segments()) {
        if (edit.isEmpty) continue;
        return edit.timeMapping.target.start - edit.timeMapping.source.start;
    }
    return MediaTime::zero();
}

Result<MediaTime> lengthOf(const media::MovieReader& movie) {
    MediaTime length = movie.duration();
    for (const auto& track : movie.tracks()) length = foundation::maxTime(length, track.timeRange().end());
    return length;
}

// A coded sample for a lane that takes its samples as they are, and whether it was copied as it was
// stored (otherwise it was coded afresh, as the units at a join of coded sound are).
struct LaneSample {
    media::CompressedSample sample;
    bool copied = true;
};

// The coded samples of a lane, in the order they are written.
class SamplePump {
  public:
    virtual ~SamplePump() = default;
    virtual Result<std::optional<LaneSample>> next() = 0;
};

// The video pump of one lane: the lane's compressed samples of every segment in turn, re-timed onto
// the joined timeline. Each sample is held back until the next one (or the end) fixes its duration.
// The lane ends with the last segment's end: the last picture lasts until then, and no picture's
// end goes past it (a movie lasts until the end of its latest picture, which with reordered
// pictures need not be the last one decoded).
class VideoStream final : public SamplePump {
  public:
    VideoStream(const std::vector<SegmentMerger::SegmentPlan>& plans, size_t index, int64_t failAfter)
        : plans_(plans), index_(index), failAfter_(failAfter) {}

    Result<std::optional<LaneSample>> next() override {
        while (true) {
            if (samples_) {
                auto read = samples_->next();
                if (!read) return read.error();
                if (*read) {
                    const auto& plan = plans_[size_t(segment_)];
                    media::CompressedSample sample =
                        retime(std::move(**read), plan.start + plan.video[index_].mediaToPresentation);
                    if (!held_) {
                        held_ = std::move(sample);
                        continue;
                    }
                    media::CompressedSample result = std::move(*held_);
                    held_ = std::move(sample);
                    const MediaTime gap = orderTime(*held_) - orderTime(result);
                    if (gap > MediaTime::zero()) result.duration = gap;
                    const MediaTime left = laneEnd() - result.presentationTime;
                    if (left > MediaTime::zero() && result.duration > left) result.duration = left;
                    return std::optional<LaneSample>(LaneSample{std::move(result)});
                }
                samples_.reset();
            }
            if (segment_ < int64_t(plans_.size())) ++segment_;
            if (segment_ >= int64_t(plans_.size())) {
                if (!held_) return std::optional<LaneSample>();
                media::CompressedSample last = std::move(*held_);
                held_.reset();
                // Shown until the lane's end, whichever picture is shown last.
                const MediaTime left = laneEnd() - last.presentationTime;
                if (left > MediaTime::zero()) last.duration = left;
                return std::optional<LaneSample>(LaneSample{std::move(last)});
            }
            const auto& plan = plans_[size_t(segment_)];
            if (plan.video.size() <= index_) continue;
            const media::Track& track = plan.video[index_].track;
            if (auto loaded = track.loadSamples(); !loaded) return loaded.error();
            media::SampleIteratorOptions options;
            options.limit = plan.readLimit;
            options.failAfterSamples = failAfter_;
            samples_ = std::make_unique<media::SampleIterator>(track, options);
        }
    }

  private:
    MediaTime laneEnd() const { return plans_.back().end; }

    media::CompressedSample retime(media::CompressedSample sample, const MediaTime& offset) {
        sample.presentationTime = sample.presentationTime + offset;
        if (sample.decodeTime.isValid()) sample.decodeTime = sample.decodeTime + offset;
        if (lastDecode_ && orderTime(sample) <= *lastDecode_) sample.decodeTime = *lastDecode_ + kNudge;
        lastDecode_ = orderTime(sample);
        return sample;
    }

    const std::vector<SegmentMerger::SegmentPlan>& plans_;
    size_t index_;
    int64_t failAfter_;
    int64_t segment_ = -1;
    std::unique_ptr<media::SampleIterator> samples_;
    std::optional<media::CompressedSample> held_;
    std::optional<MediaTime> lastDecode_;
};

// AAC codes sound in units of 1024 frames, each unit's window reaching over the next unit's sound.
constexpr int64_t kUnit = 1024;
// Units coded ahead of a join's first kept unit, so the coder is settled where its units are kept.
constexpr int64_t kJoinPreRoll = 2;

// frames / 1024 rounded down, for negative frames too.
int64_t unitsBelow(int64_t frames) {
    return frames >= 0 ? frames / kUnit : -((-frames + kUnit - 1) / kUnit);
}

// A time as whole frames at 48000 a second; nothing when it does not fall on a frame.
std::optional<int64_t> exactFrames(const MediaTime& time) {
    const MediaTime frames = time.convertScale(kMergedRate);
    if (!frames.isNumeric() || frames != time) return std::nullopt;
    return frames.value;
}

// How a sound lane keeps the coded sound of its segments as it is. Each segment's own AAC units are
// copied; only the few units around each join (and over segments without sound) are coded afresh,
// from the decoded sound on both sides, so that every copied unit decodes as it did in its own
// segment. The joined track keeps its units on one grid of 1024 frames: a segment's sound plays at
// the grid point nearest its place (within 512 frames, 10.7 ms, either way), and where that runs it
// into the next segment's sound, the earlier sound ends where the later begins. The lane ends where
// the last sound ends.
struct SoundJoin {
    struct Segment {
        size_t plan = 0;
        const media::Track* track = nullptr;        // the plan's own sound track
        SegmentMerger::AudioOverride::Track piece;  // the same, to read decoded
        std::shared_ptr<const media::FormatDescription> format;
        int64_t firstUnit = 0;  // media frame of the track's first unit
        int64_t toPresentation = 0;
        int64_t visibleEnd = 0;  // on the segment's own presentation timeline
        int64_t units = 0;
        int64_t origin = 0;  // where its presentation zero plays on the joined timeline
        int64_t end = 0;     // where its sound ends on the joined timeline
    };
    struct Piece {
        bool copied = false;
        size_t segment = 0;  // copied: which segment, from its unit `firstIndex`
        int64_t firstIndex = 0;
        int64_t first = 0;  // the joined track's units [first, last]
        int64_t last = 0;
    };
    std::vector<Segment> segments;
    std::vector<Piece> pieces;
    std::shared_ptr<const media::FormatDescription> format;
    int32_t channels = 2;
    int64_t priming = 0;  // frames the joined track's first unit plays before zero
    int64_t end = 0;      // where the joined sound ends

    // Where unit n of the joined track plays.
    int64_t unitStart(int64_t n) const { return n * kUnit - priming; }
    // The unit of the joined track that segment unit `index` becomes.
    int64_t joinedUnit(const Segment& segment, int64_t index) const {
        return (segment.origin + segment.firstUnit + segment.toPresentation + priming) / kUnit + index;
    }
};

// A segment's own coded sound as the join needs it: one AAC configuration, units of 1024 frames one
// after another, shown through one edit. Nothing otherwise.
std::optional<SoundJoin::Segment> codedSound(const SegmentMerger::SegmentPlan& plan, size_t index) {
    const auto& source = plan.audio[index];
    if (!source.own || source.duplicateChannel || source.tracks.size() != 1) return std::nullopt;
    const media::Track& track = *source.own;
    const auto& formats = track.formatDescriptions();
    if (formats.size() != 1 || !formats.front()) return std::nullopt;
    const auto configuration = media::mp4aConfiguration(*formats.front());
    if (!configuration || configuration->objectTypeIndication != 0x40) return std::nullopt;
    const auto layout = media::aacLayout(configuration->decoderSpecificInfo);
    if (!layout || layout->audioObjectType != 2 || layout->sampleRate != kMergedRate) return std::nullopt;
    const auto& edits = track.segments();
    if (edits.size() > 1 || std::any_of(edits.begin(), edits.end(), [](const auto& e) { return e.isEmpty; }))
        return std::nullopt;
    if (!track.loadSamples() || track.sampleCount() < 2) return std::nullopt;

    SoundJoin::Segment segment;
    segment.track = &track;
    segment.piece = source.tracks.front();
    segment.format = formats.front();
    segment.units = track.sampleCount();
    const auto shift = exactFrames(mediaToPresentation(track));
    auto cursor = track.makeCursorAtFirstSampleInDecodeOrder();
    if (!shift || !cursor) return std::nullopt;
    segment.toPresentation = *shift;
    const auto first = exactFrames(cursor->decodeTimeStamp());
    if (!first) return std::nullopt;
    segment.firstUnit = *first;
    // Every unit but the last lasts 1024 frames and follows the one before.
    for (int64_t i = 0; i < segment.units; ++i) {
        const auto at = exactFrames(cursor->decodeTimeStamp());
        const auto length = exactFrames(cursor->currentSampleDuration());
        if (!at || !length || *at != segment.firstUnit + i * kUnit ||
            cursor->presentationTimeStamp() != cursor->decodeTimeStamp() ||
            (i + 1 < segment.units ? *length != kUnit : (*length < 1 || *length > kUnit)))
            return std::nullopt;
        if (i + 1 == segment.units) segment.visibleEnd = *at + *length + segment.toPresentation;
        cursor->stepInDecodeOrder(1);
    }
    // An edit without a length (a movie written in fragments) shows all of the media.
    if (!edits.empty() && edits.front().timeMapping.target.duration > MediaTime::zero()) {
        const auto shown = exactFrames(edits.front().timeMapping.target.end());
        if (!shown) return std::nullopt;
        segment.visibleEnd = std::min(segment.visibleEnd, *shown);
    }
    if (segment.firstUnit + segment.toPresentation > 0) return std::nullopt;
    return segment;
}

// Whether units coded afresh for the join decode with the configuration its track states: a coder
// that states its own otherwise (another way of stating the same sound) makes units that track does
// not describe.
bool freshUnitsFit(const SoundJoin& join) {
    const auto coder = media::AacCoder::open(kMergedRate, join.channels, soundBitRate(join.channels));
    return coder && (*coder)->specificConfig() == media::mp4aConfiguration(*join.format)->decoderSpecificInfo;
}

// The join of a sound lane's coded sound (see SoundJoin); nothing when a segment's sound cannot be
// kept as it is (a repair, another coding, a cut or a placement before zero), or the units coded
// afresh at its joins would not fit it, and the lane is coded.
std::optional<SoundJoin> planSoundJoin(const std::vector<SegmentMerger::SegmentPlan>& plans, size_t index) {
    SoundJoin join;
    for (size_t k = 0; k < plans.size(); ++k) {
        const auto& plan = plans[k];
        if (plan.readLimit || plan.start < MediaTime::zero()) return std::nullopt;
        if (plan.audio.size() <= index || plan.audio[index].tracks.empty()) continue;  // silence
        auto segment = codedSound(plan, index);
        if (!segment) return std::nullopt;
        // The same decoder configuration; the rates the 'esds' reports beside it may differ.
        if (join.format && media::mp4aConfiguration(*segment->format)->decoderSpecificInfo !=
                               media::mp4aConfiguration(*join.format)->decoderSpecificInfo)
            return std::nullopt;
        if (!join.format) join.format = segment->format;
        segment->plan = k;
        join.segments.push_back(std::move(*segment));
    }
    if (join.segments.empty()) return std::nullopt;
    join.channels =
        int32_t(media::aacLayout(media::mp4aConfiguration(*join.format)->decoderSpecificInfo)->channels);

    // The first segment's units start the track when it starts at zero; otherwise the coder's
    // priming does.
    const auto& head = join.segments.front();
    const bool headAtZero = head.plan == 0 && frameAt(plans[0].start) == 0;
    join.priming = headAtZero ? -(head.firstUnit + head.toPresentation) : kUnit;
    // Each segment's sound goes to the grid point nearest its place, so it plays at most 512 frames
    // (10.7 ms) early or late; later when early would put it before the lane's start or before the
    // segment ahead of it.
    int64_t earliest = 0;
    for (auto& segment : join.segments) {
        const int64_t place = frameAt(plans[segment.plan].start);
        const int64_t grid = -join.priming - place - (segment.firstUnit + segment.toPresentation);
        const int64_t later = ((grid % kUnit) + kUnit) % kUnit;
        const int64_t shift = later > kUnit / 2 && place + later - kUnit >= earliest ? later - kUnit : later;
        segment.origin = place + shift;
        earliest = segment.origin + 1;
    }
    for (size_t k = 0; k < join.segments.size(); ++k) {
        auto& segment = join.segments[k];
        segment.end = segment.origin + segment.visibleEnd;
        if (k + 1 < join.segments.size()) segment.end = std::min(segment.end, join.segments[k + 1].origin);
    }
    join.end = join.segments.back().end;

    // Runs of copied units: a copied unit's window must hold its own segment's sound only, so a run
    // starts at the unit that plays from the segment's zero (or at the first unit, where the track
    // starts with it) and, but for the last segment, ends a unit before its sound does.
    int64_t next = 0;  // the first joined unit not yet laid
    for (size_t k = 0; k < join.segments.size(); ++k) {
        const auto& segment = join.segments[k];
        const bool last = k + 1 == join.segments.size();
        const bool leads = k == 0 && headAtZero;
        int64_t first = leads ? 0 : (kUnit - 1 - (segment.firstUnit + segment.toPresentation)) / kUnit;
        int64_t final = segment.units - 1;
        if (!last) {
            // The unit's window is its own 1024 frames and the next 1024.
            const int64_t windowEnd =
                segment.end - 2 * kUnit - (segment.origin + segment.firstUnit + segment.toPresentation);
            final = std::min(final, unitsBelow(windowEnd));
        }
        // A join needs a fresh unit between two runs.
        if (!leads) first = std::max(first, next + 1 - join.joinedUnit(segment, 0));
        if (final < first) continue;
        const int64_t joinedFirst = join.joinedUnit(segment, first);
        if (joinedFirst > next) join.pieces.push_back({false, 0, 0, next, joinedFirst - 1});
        join.pieces.push_back({true, k, first, joinedFirst, join.joinedUnit(segment, final)});
        next = join.pieces.back().last + 1;
        if (!last) continue;
        const bool fresh = std::any_of(join.pieces.begin(), join.pieces.end(),
                                       [](const auto& piece) { return !piece.copied; });
        if (fresh && !freshUnitsFit(join)) return std::nullopt;
        return join;
    }
    // The last segment's sound is too short to copy: the lane is coded.
    return std::nullopt;
}

// A sound lane's sound on the joined timeline over frames [from, to), read forward a stretch at a
// time: each segment's own sound decoded where it plays, nothing elsewhere. Only the buffer being
// read is held, whatever the length.
class JoinedPcm {
  public:
    JoinedPcm(const SoundJoin& join, int64_t from, int64_t to) : join_(join), from_(from), to_(to) {}

    // Adds the sound of frames [begin, end) to `sound` (frame `begin` first, the lane's channels
    // interleaved). Each call starts where the one before ended.
    Status read(int64_t begin, int64_t end, std::span<float> sound) {
        const auto channels = size_t(join_.channels);
        for (; segment_ < join_.segments.size(); ++segment_, opened_ = false) {
            const auto& segment = join_.segments[segment_];
            const int64_t first = std::max(from_, segment.origin);
            const int64_t last = std::min(to_, segment.end);
            if (last <= first) continue;
            if (first >= end) return {};
            if (!opened_) {
                opened_ = true;
                media::AudioMixOptions options;
                options.channels = join_.channels;
                options.range =
                    foundation::MediaTimeRange{MediaTime::make(first - segment.origin, kMergedRate),
                                               MediaTime::make(last - first, kMergedRate)};
                const auto& own = segment.piece;
                auto reader =
                    media::AudioMixReader::open({{own.file, own.audioTrack, own.source, own.at}}, options);
                if (!reader) return reader.error();
                reader_ = std::move(*reader);  // none when the file lacks the track: nothing to add
            }
            while (reader_) {
                if (held_.empty()) {
                    auto buffer = reader_->next();
                    if (!buffer) return buffer.error();
                    if (!*buffer) {
                        reader_.reset();
                        break;
                    }
                    auto floats = media::interleavedFloats(**buffer);
                    if (!floats) return exporterError();
                    held_ = std::move(*floats);
                    heldAt_ = frameAt((**buffer).presentationTime) + segment.origin;
                }
                const int64_t heldEnd = heldAt_ + int64_t(held_.size() / channels);
                for (int64_t frame = std::max(begin, heldAt_); frame < std::min(end, heldEnd); ++frame)
                    for (size_t ch = 0; ch < channels; ++ch)
                        sound[size_t(frame - begin) * channels + ch] +=
                            held_[size_t(frame - heldAt_) * channels + ch];
                if (heldEnd > end) return {};
                held_.clear();
            }
        }
        return {};
    }

  private:
    const SoundJoin& join_;
    int64_t from_;
    int64_t to_;
    size_t segment_ = 0;  // the first segment not yet read to its end
    bool opened_ = false;
    std::unique_ptr<media::AudioMixReader> reader_;
    std::vector<float> held_;  // the buffer being read, interleaved, from frame heldAt_
    int64_t heldAt_ = 0;
};

// The sound of a lane joined as planned: the copied units, and the units coded for the joins.
class JoinedSound final : public SamplePump {
  public:
    explicit JoinedSound(SoundJoin join) : join_(std::move(join)) {}

    Result<std::optional<LaneSample>> next() override {
        while (piece_ < join_.pieces.size()) {
            const auto& piece = join_.pieces[piece_];
            const int64_t n = piece.first + done_;
            if (n > piece.last) {
                ++piece_;
                done_ = 0;
                if (auto ended = endPiece(); !ended) return ended.error();
                continue;
            }
            LaneSample lane;
            media::CompressedSample& sample = lane.sample;
            if (piece.copied) {
                const auto& segment = join_.segments[piece.segment];
                if (!cursor_) {
                    cursor_ = segment.track->makeCursorAtFirstSampleInDecodeOrder();
                    if (!cursor_ || cursor_->stepInDecodeOrder(piece.firstIndex) != piece.firstIndex)
                        return exporterError();
                } else if (cursor_->stepInDecodeOrder(1) != 1) {
                    return exporterError();
                }
                auto data = cursor_->readData();
                if (!data) return data.error();
                sample.data = std::move(*data);
            } else {
                auto data = codedUnit(piece, n);
                if (!data) return data.error();
                sample.data = std::move(*data);
                lane.copied = false;
            }
            ++done_;
            const int64_t start = join_.unitStart(n);
            if (start >= join_.end) {
                piece_ = join_.pieces.size();
                if (auto ended = endPiece(); !ended) return ended.error();
                break;
            }
            sample.presentationTime = MediaTime::make(start, kMergedRate);
            sample.decodeTime = sample.presentationTime;
            sample.duration = MediaTime::make(std::min(kUnit, join_.end - start), kMergedRate);
            sample.isFullSync = true;
            sample.format = join_.format;
            return std::optional<LaneSample>(std::move(lane));
        }
        return std::optional<LaneSample>();
    }

  private:
    // The coding of a join's units, from a settling stretch before them (or from the lane's start) to
    // a unit past the last one kept, a stretch at a time as the units are taken.
    struct Coding {
        // Frames read and coded at a time.
        static constexpr int64_t kStretch = 16 * kUnit;

        Coding(const SoundJoin& join, int64_t from, int64_t to)
            : pcm(join, from, to), channels(size_t(join.channels)), from(from), to(to), fed(from) {}

        // Codes the next stretch of the sound, or once it is all coded drains the coder; false when
        // the coder was drained already. The units given out meanwhile replace those held.
        Result<bool> step() {
            units.clear();
            taken = 0;
            if (fed < to) {
                const int64_t end = std::min(to, fed + kStretch);
                sound.assign(size_t(end - fed) * channels, 0.0F);
                if (auto read = pcm.read(fed, end, sound); !read) return read.error();
                if (auto coded = coder->code(sound, end - fed, units); !coded) return coded.error();
                fed = end;
                return true;
            }
            if (finished) return false;
            finished = true;
            if (auto drained = coder->finish(units); !drained) return drained.error();
            return true;
        }

        // Codes the rest of the sound and drains the coder, as the whole stretch is coded whatever of
        // it is kept.
        Status drain() {
            while (true) {
                auto stepped = step();
                if (!stepped) return stepped.error();
                if (!*stepped) return {};
            }
        }

        JoinedPcm pcm;
        size_t channels;
        int64_t from;
        int64_t to;
        int64_t fed;  // the frames up to here went to the coder
        std::unique_ptr<media::AacCoder> coder;
        bool finished = false;
        std::vector<float> sound;  // the stretch being coded
        std::vector<media::AacUnit> units;
        size_t taken = 0;  // units before this one were taken or passed over
    };

    // The unit coded afresh that plays as unit n of the joined track.
    Result<std::vector<uint8_t>> codedUnit(const SoundJoin::Piece& piece, int64_t n) {
        if (!fresh_) {
            const bool atStart = piece.first == 0;
            const int64_t from =
                atStart ? join_.unitStart(0) + kUnit : join_.unitStart(piece.first - kJoinPreRoll);
            fresh_ = std::make_unique<Coding>(join_, from, join_.unitStart(piece.last) + 3 * kUnit);
            auto coder = media::AacCoder::open(kMergedRate, join_.channels, soundBitRate(join_.channels));
            if (!coder) return coder.error();
            if ((*coder)->specificConfig() != media::mp4aConfiguration(*join_.format)->decoderSpecificInfo)
                return exporterError();
            fresh_->coder = std::move(*coder);
        }
        Coding& coding = *fresh_;
        const int64_t wanted = join_.unitStart(n);
        while (true) {
            while (coding.taken < coding.units.size()) {
                auto& unit = coding.units[coding.taken++];
                const int64_t start = coding.from + unit.position;
                // The coder's priming and the settling stretch are passed over.
                if (start < wanted) continue;
                if (start > wanted) return exporterError();
                return std::move(unit.data);
            }
            auto stepped = coding.step();
            if (!stepped) return stepped.error();
            // The coder gave out fewer units than the stretch holds.
            if (!*stepped) return exporterError();
        }
    }

    // Done with the piece: a join's coder is drained before it goes.
    Status endPiece() {
        cursor_.reset();
        auto coding = std::move(fresh_);
        return coding ? coding->drain() : Status{};
    }

    SoundJoin join_;
    size_t piece_ = 0;
    int64_t done_ = 0;
    std::optional<media::SampleCursor> cursor_;
    std::unique_ptr<Coding> fresh_;
};

// A block of sound for a lane: interleaved floats placed at frame `position` of the joined timeline.
struct SoundBlock {
    std::vector<float> samples;
    int64_t frames = 0;
    int64_t position = 0;
};

// The sound pump of one lane: each segment's sound decoded to 48000 Hz float PCM with the lane's
// channel count, placed at its segment's position, with silence wherever a segment has none. Sound
// is never moved earlier: a buffer the lane has already passed follows on where the lane stands.
class AudioStream {
  public:
    AudioStream(const std::vector<SegmentMerger::SegmentPlan>& plans, size_t index, int channels)
        : plans_(plans), index_(index), channels_(channels) {}

    Result<std::optional<SoundBlock>> next() {
        while (true) {
            if (segment_ >= 0 && segment_ < int64_t(plans_.size())) {
                const auto& plan = plans_[size_t(segment_)];
                if (pending_) {
                    const int64_t target =
                        std::max<int64_t>(frameAt(pending_->presentationTime), 0) + frameAt(plan.start);
                    if (written_ < target) return silence(std::min(target - written_, kSilenceChunk));
                    media::AudioSampleBuffer buffer = std::move(*pending_);
                    pending_.reset();
                    return place(buffer);
                }
                if (reader_) {
                    auto read = reader_->next();
                    if (!read) return read.error();
                    if (*read) {
                        if ((*read)->frameCount >= 1) pending_ = std::move(**read);
                        continue;
                    }
                    reader_.reset();
                }
                const int64_t end = frameAt(plan.end);
                if (written_ < end) return silence(std::min(end - written_, kSilenceChunk));
            }
            if (segment_ < int64_t(plans_.size())) ++segment_;
            reader_.reset();
            if (segment_ >= int64_t(plans_.size())) return std::optional<SoundBlock>();
            const auto& plan = plans_[size_t(segment_)];
            if (plan.audio.size() <= index_ || plan.audio[index_].tracks.empty()) continue;
            const auto& source = plan.audio[index_];
            std::vector<media::AudioPiece> pieces;
            for (const auto& track : source.tracks)
                pieces.push_back({track.file, track.audioTrack, track.source, track.at});
            media::AudioMixOptions options;
            options.channels = channels_;
            if (plan.readLimit)
                options.range = foundation::MediaTimeRange{MediaTime::zero(), *plan.readLimit};
            auto opened = media::AudioMixReader::open(pieces, options);
            if (!opened) return opened.error();
            reader_ = std::move(*opened);  // none when no piece's file has its track: silence fills
            duplicate_ = source.duplicateChannel;
        }
    }

  private:
    std::optional<SoundBlock> silence(int64_t frames) {
        SoundBlock block;
        block.samples.assign(size_t(frames) * size_t(channels_), 0.0F);
        block.frames = frames;
        block.position = written_;
        written_ += frames;
        return block;
    }

    Result<std::optional<SoundBlock>> place(const media::AudioSampleBuffer& buffer) {
        auto floats = media::interleavedFloats(buffer);
        if (!floats || buffer.format.channelsPerFrame != uint32_t(channels_)) return exporterError();
        SoundBlock block;
        block.samples = std::move(*floats);
        block.frames = int64_t(block.samples.size()) / channels_;
        if (duplicate_ && (*duplicate_ == 0 || *duplicate_ == 1) && channels_ == 2 && block.frames >= 1) {
            const size_t from = size_t(*duplicate_);
            for (size_t frame = 0; frame < size_t(block.frames); ++frame) {
                const float value = block.samples[frame * 2 + from];
                block.samples[frame * 2] = value;
                block.samples[frame * 2 + 1] = value;
            }
        }
        block.position = written_;
        written_ += block.frames;
        return std::optional<SoundBlock>(std::move(block));
    }

    const std::vector<SegmentMerger::SegmentPlan>& plans_;
    size_t index_;
    int channels_;
    int64_t segment_ = -1;
    std::unique_ptr<media::AudioMixReader> reader_;
    std::optional<int> duplicate_;
    std::optional<media::AudioSampleBuffer> pending_;
    int64_t written_ = 0;
};

// A sound lane's pump run ahead on a thread of its own, so that the lanes decode side by side (and
// beside their encoders): its blocks, or the error that ended it, wait in a short queue.
class SoundPrefetch {
  public:
    using Item = Result<std::optional<SoundBlock>>;

    explicit SoundPrefetch(std::unique_ptr<AudioStream> stream)
        : stream_(std::move(stream)), queue_(kDepth) {}

    // Runs the pump until it ends, fails or the queue is given up. Something thrown while decoding
    // fails the merge rather than ending the lane's sound early; the Worker logs what it was.
    void run() {
        try {
            while (true) {
                Item item = stream_->next();
                const bool last = !item || !*item;
                if (!queue_.push(std::move(item)) || last) break;
            }
        } catch (...) {
            (void)queue_.push(exporterError());
            queue_.finish();
            throw;
        }
        queue_.finish();
    }
    Item next() {
        auto item = queue_.pop();
        if (!item) return std::optional<SoundBlock>();
        return std::move(*item);
    }
    void abandon() { queue_.abandon(); }

  private:
    static constexpr size_t kDepth = 16;
    std::unique_ptr<AudioStream> stream_;
    foundation::BoundedQueue<Item> queue_;
};

// One track of the joined movie with its pump and the sample waiting to be appended: samples copied
// as they were stored (pictures, and sound that needs no change), or sound decoded for its coder.
struct Lane {
    int index = 0;
    bool video = false;
    media::MoviePassthroughInput* sampleInput = nullptr;
    media::MovieAudioInput* audioInput = nullptr;
    std::unique_ptr<SamplePump> samples;
    std::shared_ptr<SoundPrefetch> audio;
    std::optional<LaneSample> sampleHead;
    std::optional<SoundBlock> audioHead;
    int channels = 0;

    bool hasHead() const { return sampleHead || audioHead; }
    bool ready() const {
        return sampleInput ? sampleInput->isReadyForMoreMediaData() : audioInput->isReadyForMoreMediaData();
    }
    MediaTime headTime() const {
        return sampleHead ? orderTime(sampleHead->sample) : MediaTime::make(audioHead->position, kMergedRate);
    }
    // Pulls the next head; false when the pump ran dry.
    Result<bool> pull() {
        if (samples) {
            auto next = samples->next();
            if (!next) return next.error();
            sampleHead = std::move(*next);
            return sampleHead.has_value();
        }
        auto next = audio->next();
        if (!next) return next.error();
        audioHead = std::move(*next);
        return audioHead.has_value();
    }
    void markFinished() {
        if (sampleInput) sampleInput->markAsFinished();
        if (audioInput) audioInput->markAsFinished();
    }
};

Error writerError(const media::MovieWriter& writer) {
    if (auto failure = writer.error()) return *failure;
    return exporterError();
}

bool isCancelled(const SegmentMerger::Control& control) {
    return control.cancelled && control.cancelled->load(std::memory_order_relaxed);
}

// Writes the joined movie of the plans into `file` (the hidden partial file of `destination`) through
// the descriptor it was made with, and finishes it.
Status writeMovie(const std::vector<SegmentMerger::SegmentPlan>& plans,
                  const foundation::HiddenPartialFile& file, const fs::path& destination,
                  const SegmentMerger::Control& control) {
    size_t videoLanes = 0, audioLanes = 0;
    for (const auto& plan : plans) {
        videoLanes = std::max(videoLanes, plan.video.size());
        audioLanes = std::max(audioLanes, plan.audio.size());
    }
    if (videoLanes == 0 && audioLanes == 0) return SegmentMerger::MergeError::empty().error();

    media::MovieWriterOptions options;
    options.testHooks = control.writerHooks;
    // The movie is written under a hidden name; its errors name the movie the take asked for.
    options.namedAs = destination;
    auto created =
        media::MovieWriter::create(file.file(), file.path(), media::MovieFileType::quickTimeMovie, options);
    if (!created) return created.error();
    media::MovieWriter& writer = **created;

    std::vector<Lane> lanes;
    for (size_t i = 0; i < videoLanes; ++i) {
        const SegmentMerger::VideoSource* first = nullptr;
        for (const auto& plan : plans) {
            if (plan.video.size() <= i) continue;
            const auto& source = plan.video[i];
            if (!first) first = &source;
            // A track keeps one sample description: a segment whose pictures were coded otherwise
            // cannot join the lane.
            for (const auto& format : source.track.formatDescriptions())
                if (!format || !sameDescription(*format, first->format)) return exporterError();
        }
        if (!writer.canAddVideoInput()) return exporterError();
        media::PassthroughVideoSettings settings;
        settings.format = first->format;
        settings.transform = first->transform;
        settings.timeScale = kVideoTimeScale;
        auto input = writer.addPassthroughVideoInput(settings);
        if (!input) return exporterError();
        Lane lane;
        lane.index = int(i);
        lane.video = true;
        lane.sampleInput = *input;
        lane.samples = std::make_unique<VideoStream>(plans, i, control.videoReadFailAfterSamples);
        lanes.push_back(std::move(lane));
    }
    for (size_t i = 0; i < audioLanes; ++i) {
        if (auto join = planSoundJoin(plans, i)) {
            if (!writer.canAddAudioInput()) return exporterError();
            media::PassthroughAudioSettings settings;
            settings.format = *join->format;
            settings.timeScale = kMergedRate;
            auto input = writer.addPassthroughAudioInput(settings);
            if (!input) return exporterError();
            Lane lane;
            lane.index = int(videoLanes + i);
            lane.sampleInput = *input;
            lane.samples = std::make_unique<JoinedSound>(std::move(*join));
            lanes.push_back(std::move(lane));
            continue;
        }
        int channels = 2;
        for (const auto& plan : plans) {
            if (plan.audio.size() > i) {
                channels = plan.audio[i].channels;
                break;
            }
        }
        media::AudioEncodingSettings settings;
        settings.format = media::AudioFormatType::aac;
        settings.sampleRate = kMergedRate;
        settings.channels = channels;
        settings.bitRate = soundBitRate(channels);
        if (!writer.canAddAudioInput() || !writer.canApply(settings)) return exporterError();
        media::MovieInputOptions inputOptions;
        inputOptions.mediaTimeScale = kMergedRate;
        inputOptions.encodeOnOwnThread = true;
        auto input = writer.addAudioInput(settings, inputOptions);
        if (!input) return exporterError();
        Lane lane;
        lane.index = int(videoLanes + i);
        lane.audioInput = *input;
        lane.channels = channels;
        lane.audio = std::make_shared<SoundPrefetch>(std::make_unique<AudioStream>(plans, i, channels));
        lanes.push_back(std::move(lane));
    }

    // The sound lanes decode on threads of their own from here on; whatever way the merge ends, their
    // queues are given up first, so the threads end before the plans they read go.
    std::vector<foundation::Worker> decoders;
    struct GiveUp {
        std::vector<Lane>& lanes;
        ~GiveUp() {
            for (auto& lane : lanes)
                if (lane.audio) lane.audio->abandon();
        }
    } giveUp{lanes};
    for (auto& lane : lanes)
        if (lane.audio)
            decoders.emplace_back("kiv-merge-sound", [prefetch = lane.audio] { prefetch->run(); });

    // Whatever was at the destination belongs to an earlier attempt.
    (void)foundation::removeFileOnly(destination);

    if (!writer.startWriting()) return writerError(writer);
    writer.startSession(MediaTime::zero());

    for (auto& lane : lanes) {
        auto pulled = lane.pull();
        if (!pulled) return pulled.error();
        if (!*pulled) lane.markFinished();
    }

    while (true) {
        if (isCancelled(control)) return SegmentMerger::cancelledError();
        if (std::none_of(lanes.begin(), lanes.end(), [](const Lane& lane) { return lane.hasHead(); })) break;
        if (writer.status() == media::MovieWriter::Status::failed) return writerError(writer);
        Lane* chosen = nullptr;
        MediaTime earliest;
        for (auto& lane : lanes) {
            if (!lane.hasHead() || !lane.ready()) continue;
            const MediaTime time = lane.headTime();
            if (!chosen || time < earliest) {
                chosen = &lane;
                earliest = time;
            }
        }
        // The writer has no thread of its own here, so its inputs' readiness moves only with the
        // appends of this loop: a turn with no input ready would repeat for ever. The input furthest
        // behind is always ready; a writer that breaks that fails the merge.
        if (!chosen) return exporterError();
        if (chosen->sampleHead) {
            const auto& sample = chosen->sampleHead->sample;
            if (!chosen->sampleInput->append(sample)) return writerError(writer);
            if (control.onAppend) {
                SegmentMerger::Append append;
                append.lane = chosen->index;
                append.video = chosen->video;
                append.copied = chosen->sampleHead->copied;
                append.time = earliest;
                append.presentationTime = sample.presentationTime;
                append.duration = sample.duration;
                control.onAppend(append);
            }
        } else {
            const auto& block = *chosen->audioHead;
            if (!chosen->audioInput->append(block.samples, block.frames, block.position))
                return writerError(writer);
            if (control.onAppend) {
                SegmentMerger::Append append;
                append.lane = chosen->index;
                append.time = earliest;
                append.presentationTime = earliest;
                append.duration = MediaTime::make(block.frames, kMergedRate);
                append.samples = block.samples;
                append.channels = chosen->channels;
                append.position = block.position;
                control.onAppend(append);
            }
        }
        auto pulled = chosen->pull();
        if (!pulled) return pulled.error();
        if (!*pulled) chosen->markFinished();
    }

    writer.finishWriting();
    if (writer.status() != media::MovieWriter::Status::completed) return writerError(writer);
    return {};
}

}  // namespace

std::string SegmentMerger::MergeError::description() const {
    switch (kind) {
        case Kind::missing:
            return "Part of the recording was never written (" + name + ").";
        case Kind::empty:
            return "No recording segments were produced.";
        case Kind::exporter:
            break;
    }
    return "The recording could not be assembled.";
}

Result<std::vector<MediaTime>> SegmentMerger::lengths(const std::vector<fs::path>& segments) {
    std::vector<MediaTime> lengths;
    lengths.reserve(segments.size());
    for (const auto& segment : segments) {
        auto movie = media::MovieReader::open(segment);
        if (!movie) return movie.error();
        auto length = lengthOf(*movie);
        if (!length) return length.error();
        lengths.push_back(*length);
    }
    return lengths;
}

std::vector<SegmentMerger::Bounds> SegmentMerger::slotBounds(const std::vector<Slot>& slots) {
    std::vector<Bounds> bounds;
    bounds.reserve(slots.size());
    MediaTime slotStart = MediaTime::zero();
    for (const auto& slot : slots) {
        const MediaTime end = slotStart + slot.length;
        MediaTime start = foundation::minTime(slotStart + slot.lead, end);
        if (!bounds.empty())
            start = foundation::maxTime(foundation::maxTime(start, MediaTime::zero()), bounds.back().start);
        bounds.push_back({start, end});
        slotStart = end;
    }
    return bounds;
}

Result<std::vector<SegmentMerger::SegmentPlan>> SegmentMerger::survey(
    const std::vector<fs::path>& segments, const std::optional<std::vector<Slot>>& slots,
    const std::vector<std::optional<AudioOverride>>& overrides) {
    std::vector<Bounds> bounds;
    const bool slotted = slots && slots->size() == segments.size();
    if (slotted) bounds = slotBounds(*slots);
    const bool overridden = overrides.size() == segments.size();

    std::vector<SegmentPlan> plans;
    plans.reserve(segments.size());
    MediaTime position = MediaTime::zero();
    for (size_t i = 0; i < segments.size(); ++i) {
        auto movie = media::MovieReader::open(segments[i]);
        if (!movie) return movie.error();
        SegmentPlan plan;
        plan.file = segments[i];

        for (const auto& track : movie->tracks(media::MediaType::video)) {
            const auto& formats = track.formatDescriptions();
            if (formats.empty() || !formats.front()) continue;
            plan.video.push_back(
                {track, *formats.front(), track.preferredTransform(), mediaToPresentation(track)});
        }

        // The segment's own sound tracks from `first` on, one source each.
        const auto ownSound = [&](size_t first) {
            const std::vector<media::Track> tracks = movie->tracks(media::MediaType::audio);
            for (size_t number = first; number < tracks.size(); ++number) {
                const auto& formats = tracks[number].formatDescriptions();
                int channels = 2;
                if (!formats.empty() && formats.front()) channels = int(formats.front()->channelCount);
                AudioSource source;
                source.tracks.push_back({segments[i], int(number), std::nullopt, MediaTime::zero()});
                source.channels = std::max(channels, 1);
                source.own = tracks[number];
                plan.audio.push_back(std::move(source));
            }
        };
        if (overridden && overrides[i]) {
            const auto& replacement = *overrides[i];
            plan.audio.push_back(
                {replacement.tracks, replacement.channels, replacement.duplicateChannel, std::nullopt});
            if (replacement.replacesFirstTrackOnly) ownSound(1);
        } else {
            ownSound(0);
        }

        auto length = lengthOf(*movie);
        if (!length) return length.error();
        if (slotted) {
            plan.start = bounds[i].start;
            plan.end = i + 1 < bounds.size() ? foundation::minTime(bounds[i].end, bounds[i + 1].start)
                                             : bounds[i].end;
        } else {
            plan.start = position;
            plan.end = position + *length;
            position = plan.end;
        }
        const MediaTime read =
            foundation::maxTime(MediaTime::zero(), foundation::minTime(*length, plan.end - plan.start));
        if (read < *length) plan.readLimit = read;
        if (read <= MediaTime::zero()) {
            plan.video.clear();
            plan.audio.clear();
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

foundation::Status SegmentMerger::merge(const std::vector<fs::path>& segments, const fs::path& destination,
                                        const std::optional<std::vector<Slot>>& slots,
                                        const std::vector<std::optional<AudioOverride>>& audio) {
    return merge(segments, destination, slots, audio, Control{});
}

foundation::Status SegmentMerger::merge(const std::vector<fs::path>& segments, const fs::path& destination,
                                        const std::optional<std::vector<Slot>>& slots,
                                        const std::vector<std::optional<AudioOverride>>& audio,
                                        const Control& control) {
    if (segments.empty()) return MergeError::empty().error();
    for (const auto& segment : segments) {
        std::error_code error;
        if (!fs::exists(segment, error)) return MergeError::missing(segment.filename().string()).error();
    }
    const bool anyOverride =
        std::any_of(audio.begin(), audio.end(), [](const auto& entry) { return entry.has_value(); });
    // A lone segment that needs no change is moved into place, unless it was written in fragments:
    // the joined movie is an ordinary one.
    if (segments.size() == 1 && !slots && !anyOverride) {
        const auto movie = media::MovieReader::open(segments.front());
        if (!movie || !movie->isFragmented())
            return foundation::renameNoReplace(segments.front(), destination);
    }

    const std::vector<std::optional<AudioOverride>> none;
    auto plans = survey(segments, slots, audio.size() == segments.size() ? audio : none);
    if (!plans) return plans.error();

    // The movie is written beside the destination and takes its name only once it is whole.
    foundation::HiddenPartialFile partial(destination);
    if (auto written = writeMovie(*plans, partial, destination, control); !written) return written;
    return partial.commit();
}

}  // namespace kiv::recorder
