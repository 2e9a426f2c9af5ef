#include "kiv/media/audio_mix_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "kiv/media/audio_reader.hpp"
#include "kiv/media/movie_reader.hpp"

namespace kiv::media {

namespace {

using foundation::Error;
using foundation::MediaTime;
using foundation::Result;
using foundation::Rounding;
using foundation::Status;

constexpr int64_t kRate = AudioMixReader::kSampleRate;
// "Until the media ends": large, yet far enough from the int64 limit that sums stay exact.
constexpr int64_t kOpenEnd = std::numeric_limits<int64_t>::max() / 4;
// A reader that must move forward by less than this decodes its way there instead of seeking, so
// the common case (an edit skipping the encoder priming) never depends on the container's index.
constexpr int64_t kDecodeForwardLimit = 10 * kRate;

int64_t framesOf(const MediaTime& time) {
    if (time.isPositiveInfinity()) return kOpenEnd;
    if (time.isNegativeInfinity()) return -kOpenEnd;
    return time.convertScale(int32_t(kRate), Rounding::halfAwayFromZero).value;
}

std::string soundTrackOf(const std::filesystem::path& file) {
    return "The sound track of " + file.filename().string();
}

// A stretch of a track's media that plays without a break: `frames` frames from media frame `media`,
// placed at frame `timeline` of the read (all at the read's rate).
struct Run {
    int64_t media = 0;
    int64_t frames = 0;
    int64_t timeline = 0;
};

// One piece being read: its decoded frames wait in `pending`, all from the current run.
class PieceSource {
  public:
    PieceSource(std::filesystem::path file, std::unique_ptr<AudioReader> reader, std::vector<Run> runs,
                int channels)
        : file_(std::move(file)), reader_(std::move(reader)), runs_(std::move(runs)), channels_(channels) {
        if (!runs_.empty()) front_ = runs_.front().timeline;
    }

    const std::filesystem::path& file() const { return file_; }

    // The read frame where the next undelivered frame plays, once up to `want` frames wait (fewer at
    // the end of a run); nothing at the end.
    Result<std::optional<int64_t>> nextStart(int64_t want) {
        for (;;) {
            const int64_t waiting = available();
            if (waiting >= want || (waiting > 0 && runDone())) return std::optional<int64_t>{front_};
            if (run_ >= runs_.size()) return std::optional<int64_t>{};
            if (runDone()) {
                ++run_;
                done_ = 0;
                if (run_ < runs_.size()) front_ = runs_[run_].timeline;
                continue;
            }
            if (Status read = readMore(want - waiting); !read) return read.error();
        }
    }

    int64_t available() const { return int64_t(pending_.size() / size_t(channels_)) - head_; }

    // Adds the next `frames` frames to `out` and lets them go.
    void addTo(float* out, int64_t frames) {
        const float* from = pending_.data() + size_t(head_) * size_t(channels_);
        const size_t count = size_t(frames) * size_t(channels_);
        for (size_t i = 0; i < count; ++i) out[i] += from[i];
        head_ += frames;
        front_ += frames;
        if (head_ * 2 >= int64_t(pending_.size() / size_t(channels_))) {
            pending_.erase(pending_.begin(),
                           pending_.begin() + std::ptrdiff_t(size_t(head_) * size_t(channels_)));
            head_ = 0;
        }
    }

  private:
    bool runDone() const { return run_ >= runs_.size() || done_ >= runs_[run_].frames; }

    Status readMore(int64_t wanted) {
        Run& run = runs_[run_];
        const int64_t target = run.media + done_;
        if (const int64_t at = reader_->position(); at != target) {
            if (target > at && target - at <= kDecodeForwardLimit) {
                if (Status skipped = skip(target - at); !skipped) return skipped;
            } else if (Status sought = reader_->seek(target); !sought) {
                return Error{soundTrackOf(file_) + " could not be read. " + sought.error().message};
            }
            if (reader_->position() < target) {  // the media ended before the edit starts
                run.frames = done_;
                return {};
            }
        }
        const int64_t count = std::clamp<int64_t>(std::min(wanted, run.frames - done_), 1, int64_t{1} << 20);
        const size_t old = pending_.size();
        pending_.resize(old + size_t(count) * size_t(channels_));
        float* into = pending_.data() + old;
        auto got = reader_->read(std::span<float* const>(&into, 1), size_t(count));
        if (!got) {
            pending_.resize(old);
            return Error{soundTrackOf(file_) + " could not be read. " + got.error().message};
        }
        pending_.resize(old + *got * size_t(channels_));
        if (*got == 0) run.frames = done_;  // the media ends inside the edit
        done_ += int64_t(*got);
        return {};
    }

    Status skip(int64_t frames) {
        std::vector<float> scratch(size_t(std::min<int64_t>(frames, 8192)) * size_t(channels_));
        float* into = scratch.data();
        while (frames > 0) {
            auto got =
                reader_->read(std::span<float* const>(&into, 1), size_t(std::min<int64_t>(frames, 8192)));
            if (!got) return Error{soundTrackOf(file_) + " could not be read. " + got.error().message};
            if (*got == 0) return {};
            frames -= int64_t(*got);
        }
        return {};
    }

    std::filesystem::path file_;
    std::unique_ptr<AudioReader> reader_;
    std::vector<Run> runs_;
    int channels_ = 0;
    size_t run_ = 0;
    int64_t done_ = 0;  // frames of the current run read so far
    std::vector<float> pending_;
    int64_t head_ = 0;   // frames of pending_ already delivered
    int64_t front_ = 0;  // read frame of the first undelivered pending frame
};

// The stretches of media a track shows, from its edit list (or the whole media when it has none),
// cut to the piece's source range and placed on the read's timeline, then cut to the read's range.
std::vector<Run> runsOf(const std::vector<EditSegment>& edits, const AudioPiece& piece,
                        const std::optional<foundation::MediaTimeRange>& range) {
    const int64_t at = framesOf(piece.at);
    const int64_t sourceStart = piece.source ? framesOf(piece.source->start) : -kOpenEnd;
    const int64_t sourceEnd = piece.source ? framesOf(piece.source->end()) : kOpenEnd;
    const int64_t shift = at - (piece.source ? sourceStart : 0);
    const int64_t rangeStart = range ? framesOf(range->start) : -kOpenEnd;
    const int64_t rangeEnd = range ? framesOf(range->end()) : kOpenEnd;

    std::vector<Run> runs;
    for (const EditSegment& edit : edits) {
        if (edit.isEmpty) continue;
        const int64_t media = framesOf(edit.timeMapping.source.start);
        // An edit of no length runs to the end of the media: how a fragmented movie, whose length
        // is not known when its header is written, says "all of it".
        int64_t length = std::min(framesOf(edit.timeMapping.source.duration), kOpenEnd);
        if (length <= 0) length = kOpenEnd;
        const int64_t shown = framesOf(edit.timeMapping.target.start);
        // On the track's presentation timeline, then on the read's.
        int64_t start = std::max(shown, sourceStart);
        int64_t end = std::min(shown + length, sourceEnd);
        start = std::max(start + shift, rangeStart);
        end = std::min(end + shift, rangeEnd);
        if (end <= start) continue;
        runs.push_back(Run{media + (start - shift - shown), end - start, start});
    }
    std::stable_sort(runs.begin(), runs.end(),
                     [](const Run& a, const Run& b) { return a.timeline < b.timeline; });
    // Edits that show the same moment twice: the later one gives way.
    int64_t reached = -kOpenEnd;
    std::vector<Run> placed;
    for (Run run : runs) {
        if (run.timeline < reached) {
            const int64_t cut = reached - run.timeline;
            if (cut >= run.frames) continue;
            run.media += cut;
            run.timeline += cut;
            run.frames -= cut;
        }
        reached = run.timeline + run.frames;
        placed.push_back(run);
    }
    return placed;
}

std::vector<EditSegment> wholeMedia() {
    EditSegment edit;
    edit.timeMapping.source = {MediaTime::zero(), MediaTime::positiveInfinity()};
    edit.timeMapping.target = {MediaTime::zero(), MediaTime::positiveInfinity()};
    return {edit};
}

}  // namespace

struct AudioMixReader::State {
    AudioMixOptions options;
    std::vector<PieceSource> sources;
    int64_t delivered = 0;
    std::optional<Error> failure;

    Error fail(Error error) {
        failure = error;
        return error;
    }
};

AudioMixReader::AudioMixReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioMixReader::~AudioMixReader() = default;

int AudioMixReader::channels() const {
    return state_->options.channels;
}

Result<std::unique_ptr<AudioMixReader>> AudioMixReader::open(const std::filesystem::path& file,
                                                             const AudioMixOptions& options) {
    return open(std::vector<AudioPiece>{AudioPiece{file, 0, std::nullopt, MediaTime::zero()}}, options);
}

Result<std::unique_ptr<AudioMixReader>> AudioMixReader::open(const std::vector<AudioPiece>& pieces,
                                                             const AudioMixOptions& options) {
    if (options.channels < 1 || options.channels > 64)
        return Error{"A sound read needs 1 to 64 channels, not " + std::to_string(options.channels) + "."};
    if (options.framesPerBuffer < 1) return Error{"A sound read needs at least one frame per buffer."};
    if (options.range && (!options.range->isValid() || !options.range->start.isNumeric()))
        return Error{"The range of a sound read is not valid."};
    auto state = std::make_unique<State>();
    state->options = options;
    for (const AudioPiece& piece : pieces) {
        if (!piece.at.isNumeric() ||
            (piece.source && (!piece.source->isValid() || !piece.source->start.isNumeric())))
            return Error{"The placement of a piece of " + piece.file.filename().string() + " is not valid."};
        if (piece.audioTrack < 0) continue;
        AudioReaderOptions readOptions;
        readOptions.trackIndex = piece.audioTrack;
        readOptions.ignoreEditList = true;
        readOptions.sampleRate = int(kSampleRate);
        readOptions.channels = options.channels;
        readOptions.layout = AudioSampleLayout::interleaved;
        auto opened = AudioReader::open(piece.file, readOptions);
        if (!opened) {
            switch (opened.error().failure) {
                case AudioOpenFailure::noAudioTrack:
                    continue;
                case AudioOpenFailure::unreadable:
                    return Error{"The file " + piece.file.filename().string() +
                                 " cannot be read: " + opened.error().reason};
                case AudioOpenFailure::unsupportedFormat:
                case AudioOpenFailure::undecodable:
                    return Error{soundTrackOf(piece.file) + " cannot be decoded."};
            }
        }
        std::unique_ptr<AudioReader> reader = std::move(opened).value();

        // QuickTime and MPEG-4 tracks place their media through the edit list; other files play
        // their media as it lies.
        std::vector<EditSegment> edits = wholeMedia();
        if (reader->track().container.find("mov") != std::string::npos) {
            auto movie = MovieReader::open(piece.file);
            if (!movie) return movie.error();
            const auto tracks = movie->tracks(MediaType::audio);
            if (size_t(piece.audioTrack) < tracks.size()) edits = tracks[size_t(piece.audioTrack)].segments();
        }
        state->sources.emplace_back(piece.file, std::move(reader), runsOf(edits, piece, options.range),
                                    options.channels);
    }
    if (state->sources.empty()) return std::unique_ptr<AudioMixReader>{};
    return std::unique_ptr<AudioMixReader>(new AudioMixReader(std::move(state)));
}

Result<std::optional<AudioSampleBuffer>> AudioMixReader::next() {
    State& s = *state_;
    if (s.failure) return *s.failure;
    if (const int64_t limit = audioReadFaults().failAfterBuffers; limit >= 0 && s.delivered >= limit)
        return s.fail(Error{soundTrackOf(s.sources.front().file()) +
                            " could not be read: reading failed after " + std::to_string(s.delivered) +
                            " buffers."});

    const int64_t want = s.options.framesPerBuffer;
    std::vector<std::optional<int64_t>> starts;
    starts.reserve(s.sources.size());
    std::optional<int64_t> first;
    for (PieceSource& source : s.sources) {
        auto start = source.nextStart(want);
        if (!start) return s.fail(start.error());
        starts.push_back(*start);
        if (*start && (!first || **start < *first)) first = *start;
    }
    if (!first) return std::optional<AudioSampleBuffer>{};

    // The buffer ends where the set of pieces that sound changes, so each of its frames sums the
    // same pieces.
    int64_t end = *first + want;
    for (size_t i = 0; i < s.sources.size(); ++i) {
        if (!starts[i]) continue;
        end = *starts[i] == *first ? std::min(end, *first + s.sources[i].available())
                                   : std::min(end, *starts[i]);
    }
    const int64_t frames = end - *first;
    std::vector<float> mixed(size_t(frames) * size_t(s.options.channels), 0.0f);
    for (size_t i = 0; i < s.sources.size(); ++i)
        if (starts[i] && *starts[i] == *first) s.sources[i].addTo(mixed.data(), frames);
    ++s.delivered;
    return std::optional<AudioSampleBuffer>{AudioSampleBuffer::fromFloats(
        mixed, uint32_t(s.options.channels), double(kSampleRate), MediaTime::make(*first, kSampleRate))};
}

Result<AudioMixReader::Block> AudioMixReader::readAll() {
    Block block;
    int64_t startFrame = 0;
    const auto channels = size_t(state_->options.channels);
    for (;;) {
        auto buffer = next();
        if (!buffer) return buffer.error();
        if (!*buffer) return block;
        const AudioSampleBuffer& b = **buffer;
        const int64_t at = b.presentationTime.value;
        if (!block.start.isValid()) {
            block.start = b.presentationTime;
            startFrame = at;
        }
        const size_t offset = size_t(at - startFrame) * channels;
        const size_t count = size_t(b.frameCount) * channels;
        if (block.samples.size() < offset + count) block.samples.resize(offset + count, 0.0f);
        std::memcpy(block.samples.data() + offset, b.planes.front().data(), count * sizeof(float));
    }
}

}  // namespace kiv::media
