#include "kiv/audio/loudness_analyzer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "container_duration.hpp"
#include "kiv/audio/slice_state.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/media/audio_reader.hpp"
#include "kiv/media/media_probe.hpp"

namespace kiv::audio {
namespace {

using foundation::Error;
using foundation::Result;
using foundation::Status;

constexpr double kWindow = Envelope::kDefaultWindow;
constexpr int64_t kSamplesPerWindow = 80;  // 8000 Hz × 0.01 s
static_assert(double(kSamplesPerWindow) == LoudnessAnalyzer::kSampleRate * kWindow);

// Frames read in one go; small enough that a cancellation is seen within milliseconds.
constexpr size_t kBlockFrames = 4096;
// Decoded and dropped before a slice's first sample, so that neither a coded format's overlap nor
// the rate conversion starts cold inside the slice.
constexpr int64_t kPrerollFrames = 800;
// Beyond about three years a duration is a damaged header, not a recording.
constexpr double kMaxSeconds = 1e8;
// How far a stated length may run past the media a file holds and still be taken as stated: a
// header rounds its length to its own time scale, and a container may not tell how long its last
// picture lasts.
constexpr double kStatedBeyondHeld = 10;

// A reader's failure, worded for the host; a reader that ran out of memory says only that.
Error unreadable(const std::string& reason) {
    if (reason == foundation::kRequestOutOfMemory) return Error{reason};
    return LoudnessError::unreadable(reason).error();
}

// The media module's refusal, worded for the host.
Error openFailure(const media::AudioOpenError& failure) {
    switch (failure.failure) {
        case media::AudioOpenFailure::noAudioTrack:
            return LoudnessError::noAudio();
        case media::AudioOpenFailure::unreadable:
            return Error{"The file could not be opened. " + failure.reason};
        case media::AudioOpenFailure::unsupportedFormat:
        case media::AudioOpenFailure::undecodable:
            break;
    }
    return unreadable(failure.reason);
}

// `channels` 0 keeps the track's own. Mono is made here from one or two channels (see MonoReader);
// a track of more channels is first mixed down to two with the usual speaker rules.
media::AudioReaderOptions readerOptions(int channels) {
    media::AudioReaderOptions options;
    options.track = media::AudioTrackChoice::first;
    // The sound lies where the file's pictures lie: a movie's where its track's edit list puts it,
    // followed by our own reading of the list, whose work follows the stretch read rather than the
    // count of edits; another file's from its time 0.
    options.placeOnFileTimeline = true;
    options.sampleRate = int(LoudnessAnalyzer::kSampleRate);
    options.channels = channels;
    options.layout = media::AudioSampleLayout::interleaved;
    return options;
}

// The reader that looks at the file first; the slices' readers are made from it (see another).
Result<std::unique_ptr<media::AudioReader>> openReader(const std::filesystem::path& path) {
    auto opened = media::AudioReader::open(path, readerOptions(0));
    if (!opened) return openFailure(opened.error());
    return std::move(opened).value();
}

// The length of the file as its container states it (the longest track of a movie), or, when it
// states none, of its sound; but never far past the end of the media it holds. A damaged header
// may state any length, and the windows of the whole range are held in memory, so a stated length
// that runs on beyond the file's last sample is cut there. A file none of whose samples can be
// placed holds nothing to measure. `held` and `stated` are media::heldMediaSeconds and
// containerSeconds.
double fileSeconds(std::optional<double> held, std::optional<double> stated,
                   const media::AudioReader& reader) {
    if (!held) return 0;
    const double seconds = stated ? *stated : double(reader.estimatedFrames()) / double(reader.sampleRate());
    return seconds > *held + kStatedBeyondHeld ? *held : seconds;
}

int64_t toFrame(double seconds) {
    return std::llround(seconds * LoudnessAnalyzer::kSampleRate);
}

// Asks the caller whether the work is cancelled at once and then every poll interval, and raises
// the flag the readers look at before each block.
class CancelWatcher {
  public:
    // The first question is asked here, before any reader starts, so a cancellation that came before
    // the work is always seen; the later ones on the watcher's own thread.
    CancelWatcher(std::function<bool()> isCancelled, std::atomic<bool>& flag)
        : isCancelled_(std::move(isCancelled)), flag_(flag) {
        if (!isCancelled_) return;
        if (ask()) {
            flag_.store(true);
            return;
        }
        thread_ = foundation::Worker("kiv-loud-cancel", [this] { run(); });
    }
    ~CancelWatcher() { stop(); }
    CancelWatcher(const CancelWatcher&) = delete;
    CancelWatcher& operator=(const CancelWatcher&) = delete;

    // After this returns the caller's predicate is not asked again.
    void stop() {
        stop_.stop();
        thread_.join();
    }

  private:
    bool ask() {
        try {
            return isCancelled_();
        } catch (...) {
            return false;  // a predicate that fails cannot tell; the work goes on
        }
    }

    void run() {
        const auto interval = std::chrono::duration<double>(LoudnessAnalyzer::kPollSeconds);
        while (!stop_.waitFor(interval)) {
            if (ask()) {
                flag_.store(true);
                return;
            }
        }
    }

    std::function<bool()> isCancelled_;
    std::atomic<bool>& flag_;
    foundation::StopSignal stop_;
    foundation::Worker thread_;  // last: starts once everything it uses exists
};

// Reads 8 kHz mono blocks. Two channels become their average, so that the same sound in both keeps
// its level and a full-scale file never measures above full scale (a -3 dB centre mix would make
// both louder by 3 dB).
class MonoReader {
  public:
    explicit MonoReader(std::unique_ptr<media::AudioReader> reader)
        : reader_(std::move(reader)), channels_(size_t(reader_->channels())) {}

    media::AudioReader& reader() { return *reader_; }

    // Up to `frames` (at most blockFrames) mono samples into block().
    Result<size_t> read(size_t frames) {
        float* const planes[] = {channels_ == 1 ? block_.data() : interleaved_.data()};
        auto read = reader_->read(planes, frames);
        if (!read || channels_ == 1) return read;
        const float* in = interleaved_.data();
        for (size_t i = 0; i < *read; ++i, in += 2) block_[i] = 0.5f * (in[0] + in[1]);
        return read;
    }
    const float* block() const { return block_.data(); }

  private:
    std::unique_ptr<media::AudioReader> reader_;
    size_t channels_;
    std::vector<float> block_ = std::vector<float>(kBlockFrames);
    std::vector<float> interleaved_ = std::vector<float>(channels_ == 1 ? 0 : kBlockFrames * channels_);
};

int readerChannels(const media::AudioReader& reader) {
    return reader.track().channels == 1 ? 1 : 2;
}

struct SliceJob {
    size_t index = 0;
    LoudnessSlice slice;
    int64_t startFrame = 0;
    int64_t endFrame = 0;                        // exclusive
    int channels = 1;                            // read from the file: 1 or 2
    std::unique_ptr<media::AudioReader> reader;  // the first slice reuses the reader opened to look
};

// Decodes one slice into its builder; the reader delivers every sample at its place in time, so the
// windows of a slice line up with the range's windows. A slice without a reader of its own reads
// with one like `first`, which shares first's reading of the file.
Status decodeSlice(const media::AudioReader& first, SliceJob& job, const std::atomic<bool>& cancelled,
                   const std::function<void(double)>& progress, Envelope::Builder& builder) {
    std::unique_ptr<media::AudioReader> reader = std::move(job.reader);
    if (!reader) {
        auto opened = first.another(readerOptions(job.channels));
        if (!opened) return openFailure(opened.error());
        reader = std::move(*opened);
    }
    MonoReader mono(std::move(reader));
    const int64_t preroll = std::min(job.startFrame, kPrerollFrames);
    if (job.startFrame - preroll != mono.reader().position()) {
        if (Status sought = mono.reader().seek(job.startFrame - preroll); !sought)
            return unreadable(sought.error().message);
    }
    for (int64_t dropped = 0; dropped < preroll;) {
        if (cancelled.load()) return LoudnessError::cancelled().error();
        auto read = mono.read(size_t(std::min<int64_t>(preroll - dropped, kBlockFrames)));
        if (!read) return unreadable(read.error().message);
        if (*read == 0) break;
        dropped += int64_t(*read);
    }

    const int64_t expected = std::max<int64_t>(job.endFrame - job.startFrame, 1);
    const int64_t step = expected / LoudnessAnalyzer::kProgressSteps;
    int64_t total = 0;
    int64_t reported = 0;
    while (total < job.endFrame - job.startFrame) {
        if (cancelled.load()) return LoudnessError::cancelled().error();
        const size_t want = size_t(std::min<int64_t>(job.endFrame - job.startFrame - total, kBlockFrames));
        auto read = mono.read(want);
        if (!read) return unreadable(read.error().message);
        if (*read == 0) {
            // The sound ends before the range does. The window it ends in lasts to its own end all
            // the same, silent after the sound: only the range's last window is short.
            const int64_t pad = std::min((kSamplesPerWindow - total % kSamplesPerWindow) % kSamplesPerWindow,
                                         job.endFrame - job.startFrame - total);
            const std::vector<float> silence(size_t(std::max<int64_t>(pad, 0)), 0.0f);
            builder.append(silence);
            break;
        }
        builder.append(std::span<const float>(mono.block(), *read));
        total += int64_t(*read);
        if (total - reported > step) {
            progress(std::min(double(total) / double(expected), 1.0));
            reported = total;
        }
    }
    progress(1.0);
    return {};
}

}  // namespace

LoudnessAnalyzer::LoudnessAnalyzer(unsigned processors)
    : processors_(processors > 0 ? processors : std::max(1u, std::thread::hardware_concurrency())) {}

int64_t LoudnessAnalyzer::windowCount(double seconds) {
    if (!(seconds > 0)) return 0;
    const double windows = seconds / kWindow;
    if (!(windows < 9e18)) return std::numeric_limits<int64_t>::max();
    return int64_t(std::ceil(windows - 1e-6));
}

unsigned LoudnessAnalyzer::sliceCount(double seconds) const {
    const double perSlice = seconds / kSecondsPerSlice;
    if (!(perSlice >= 2)) return 1;
    const double count = std::min({double(processors_), double(kMaxSlices), std::trunc(perSlice)});
    return count < 2 ? 1 : unsigned(count);
}

std::vector<LoudnessSlice> LoudnessAnalyzer::slices(double start, double duration) const {
    std::vector<LoudnessSlice> result;
    const int64_t windows = windowCount(duration);
    if (windows <= 0 || windows == std::numeric_limits<int64_t>::max()) return result;
    const unsigned count = sliceCount(duration);
    const int64_t stepWindows = windowCount(duration / count);
    const double step = double(stepWindows) * kWindow;
    for (unsigned i = 0; i < count; ++i) {
        const int64_t first = stepWindows * i;
        if (first >= windows) continue;
        const double offset = step * i;
        result.push_back({start + offset, std::min(step, duration - offset), first,
                          std::min(stepWindows, windows - first)});
    }
    return result;
}

Result<Envelope> LoudnessAnalyzer::envelope(const std::filesystem::path& path, double from,
                                            std::optional<double> to,
                                            const LoudnessCallbacks& callbacks) const {
    // A movie's index is read once: the first reader's reading of it serves the measures of the
    // movie and every slice's reader. A movie without sound says so before its fragments are read.
    auto opened = openReader(path);
    if (!opened) return opened.error();
    std::unique_ptr<media::AudioReader> firstReader = std::move(*opened);
    const media::MovieReader* movie = firstReader->movie();
    const auto held = movie ? media::heldMediaSeconds(*movie, path) : media::heldMediaSeconds(path);
    const auto stated = containerSeconds(path, movie);
    const int channels = readerChannels(*firstReader);
    const double duration = fileSeconds(held, stated, *firstReader);

    const double start = from >= 0 ? from : 0;
    const double end = to && *to < duration ? *to : duration;
    if (!(start < end)) return Envelope(kWindow, {}, {});
    if (!(end <= kMaxSeconds))
        return LoudnessError::unreadable("The file states a duration too long to measure.").error();

    const double length = end - start;
    const int64_t windows = windowCount(length);
    const std::vector<LoudnessSlice> slices = this->slices(start, length);
    SliceState state(slices.size(), size_t(windows));
    std::atomic<bool> cancelled = false;
    CancelWatcher watcher(callbacks.isCancelled, cancelled);

    const int64_t rangeStart = toFrame(start);
    const int64_t rangeEnd = toFrame(end);
    std::vector<SliceJob> jobs(slices.size());
    for (size_t i = 0; i < slices.size(); ++i) {
        jobs[i].index = i;
        jobs[i].slice = slices[i];
        jobs[i].channels = channels;
        jobs[i].startFrame = rangeStart + slices[i].firstWindow * kSamplesPerWindow;
        jobs[i].endFrame = std::min(jobs[i].startFrame + slices[i].windows * kSamplesPerWindow,
                                    std::max(rangeEnd, rangeStart));
    }
    // The reader opened to look at the file serves a single slice when it delivers what slices read;
    // with more slices, it stays to make theirs.
    const media::AudioReader& first = *firstReader;
    if (jobs.size() == 1 && firstReader->channels() == channels) jobs.front().reader = std::move(firstReader);

    std::mutex failureLock;
    std::optional<Error> failure;  // the first in completion order
    // A slice that ran out of memory, or had no room for a thread, is no fault of the file: the
    // analysis ends with that exception, to be answered as such, not with its text as the reason.
    std::exception_ptr wantOfMemory;
    auto runSlice = [&](SliceJob& job) {
        Status status;
        try {
            Envelope::Builder builder(kSampleRate, kWindow);
            auto sliceProgress = [&](double fraction) {
                const double overall = state.progress(job.index, fraction);
                if (callbacks.progress) callbacks.progress(overall);
            };
            status = decodeSlice(first, job, cancelled, sliceProgress, builder);
            if (status) {
                // Every window the slice covers is filled, its last one from the samples it has.
                auto [rms, peak] =
                    state.fill(builder.finish(), size_t(job.slice.firstWindow), size_t(job.slice.windows));
                if (callbacks.partial) callbacks.partial(Envelope(kWindow, std::move(rms), std::move(peak)));
            }
        } catch (const std::bad_alloc&) {
            const std::lock_guard guard(failureLock);
            if (!wantOfMemory) wantOfMemory = std::current_exception();
            return;
        } catch (const std::system_error& error) {
            if (error.code() == std::errc::resource_unavailable_try_again ||
                error.code() == std::errc::not_enough_memory) {
                const std::lock_guard guard(failureLock);
                if (!wantOfMemory) wantOfMemory = std::current_exception();
                return;
            }
            status = LoudnessError::unreadable(error.what()).error();
        } catch (const std::exception& error) {
            status = LoudnessError::unreadable(error.what()).error();
        }
        if (!status) {
            std::lock_guard guard(failureLock);
            if (!failure) failure = status.error();
        }
    };

    std::vector<foundation::Worker> threads;
    threads.reserve(jobs.size());
    for (size_t i = 1; i < jobs.size(); ++i) {
        try {
            threads.emplace_back("kiv-loud-slice", [&runSlice, &job = jobs[i]] { runSlice(job); });
        } catch (const std::system_error&) {
            runSlice(jobs[i]);  // no thread to spare: this one does the slice itself
        }
    }
    if (!jobs.empty()) runSlice(jobs.front());
    for (foundation::Worker& thread : threads) thread.join();

    watcher.stop();
    if (wantOfMemory) std::rethrow_exception(wantOfMemory);
    if (failure) return *failure;
    if (cancelled.load()) return LoudnessError::cancelled().error();
    auto [rms, peak] = state.result();
    return Envelope(kWindow, std::move(rms), std::move(peak));
}

}  // namespace kiv::audio
