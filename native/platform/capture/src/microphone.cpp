// The microphone list and the sound sources: synthetic ones for tests and machines without sound
// devices, PulseAudio's otherwise.
#include "kiv/capture/microphone.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string_view>

#include "kiv/foundation/dispatch.hpp"
#include "pulse_wait.hpp"

namespace kiv::capture {
namespace {

using foundation::Error;
using foundation::MediaTime;
using foundation::Result;
using foundation::Status;

constexpr std::string_view kSyntheticPrefix = "synthetic-microphone-";

std::optional<SyntheticSound> syntheticKind(std::string_view word) {
    if (word == "silent") return SyntheticSound::silent;
    if (word == "noisy") return SyntheticSound::noisy;
    if (word == "tone") return SyntheticSound::tone;
    if (word == "speech") return SyntheticSound::speech;
    if (word == "one-sided") return SyntheticSound::oneSided;
    if (word == "stalling") return SyntheticSound::stalling;
    return std::nullopt;
}

std::string_view kindWord(SyntheticSound kind) {
    switch (kind) {
        case SyntheticSound::silent:
            return "Silent";
        case SyntheticSound::noisy:
            return "Noisy";
        case SyntheticSound::tone:
            return "Tone";
        case SyntheticSound::speech:
            return "Speech";
        case SyntheticSound::oneSided:
            return "One-Sided";
        case SyntheticSound::stalling:
            return "Stalling";
    }
    return "Silent";
}

struct SyntheticMicrophone {
    SyntheticSound kind;
    std::optional<double> level;  // dBFS RMS, when the list gives one
};

// "tone" or "tone@-20"; none when the word names no signal or its level is not a number.
std::optional<SyntheticMicrophone> syntheticMicrophone(std::string_view word) {
    const size_t at = word.find('@');
    auto kind = syntheticKind(word.substr(0, at));
    if (!kind) return std::nullopt;
    if (at == std::string_view::npos) return SyntheticMicrophone{*kind, std::nullopt};
    const std::string level(word.substr(at + 1));
    char* end = nullptr;
    const double value = std::strtod(level.c_str(), &end);
    if (level.empty() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
    return SyntheticMicrophone{*kind, value};
}

// The microphones KIV_TEST_MICROPHONE lists, in order; none when it is not set. Words that name
// no signal are skipped.
std::optional<std::vector<SyntheticMicrophone>> syntheticMicrophones() {
    const char* value = std::getenv("KIV_TEST_MICROPHONE");
    if (!value) return std::nullopt;
    std::vector<SyntheticMicrophone> kinds;
    std::string_view rest(value);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view word = rest.substr(0, comma);
        while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
        while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
        if (auto microphone = syntheticMicrophone(word)) kinds.push_back(*microphone);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return kinds;
}

MediaTime seconds(double value) {
    return MediaTime::fromSeconds(value, 1'000'000'000);
}

media::AudioSampleBuffer block(std::vector<float> samples, const MediaTime& at) {
    return media::AudioSampleBuffer::fromFloats(samples, kCapturedSoundChannels, kCapturedSoundRate, at,
                                                media::SampleClock::media);
}

// A number in [-1, 1) drawn for a 10 ms step of real time, the same for every caller.
double toneStep(int64_t step) {
    uint64_t mixed = uint64_t(step) + 0x9e3779b97f4a7c15ULL;
    mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ULL;
    mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebULL;
    mixed ^= mixed >> 31;
    return 2.0 * double(mixed >> 11) / double(uint64_t(1) << 53) - 1.0;
}

// The synthetic tone at a moment of real time (seconds of the steady clock), its peak 1: a 440 Hz
// sine whose phase wanders by up to a quarter of a cycle, anew every 10 ms, in a pattern that does
// not repeat. A steady sine's outline repeats every 25 ms, so that two recordings of it could not
// be lined up by their sound; its level stays that of the sine. Since the tone follows real time,
// every source of it sounds alike at the same moment, as the recordings of one microphone would.
double toneAt(double seconds) {
    const double steps = seconds * 100;
    const double step = std::floor(steps);
    const double from = toneStep(int64_t(step));
    const double wander = 0.25 * (from + (toneStep(int64_t(step) + 1) - from) * (steps - step));
    return std::sin(2 * M_PI * (std::fmod(440.0 * seconds, 1.0) + wander));
}

// One block every 1024 frames of real time, timed from the clock's reading at the start so that
// blocks follow one another without gaps.
class SyntheticSource final : public SoundSource {
  public:
    SyntheticSource(SyntheticSound kind, std::optional<double> level,
                    std::shared_ptr<const CaptureClock> clock, Deliver deliver)
        : kind_(kind), level_(level), clock_(std::move(clock)), deliver_(std::move(deliver)) {
        thread_ = foundation::Worker("kiv-synth-sound", [this] { run(); });
    }
    ~SyntheticSource() override {
        stop_.stop();
        thread_.join();
    }

  private:
    void run() {
        const double start = clock_->now().seconds();
        const auto wallStart = std::chrono::steady_clock::now();
        std::minstd_rand random(12345);
        // Uniform noise in [-a, a] has RMS a/sqrt(3); a sine of peak a has RMS a/sqrt(2).
        const bool noiseKind = kind_ == SyntheticSound::noisy || kind_ == SyntheticSound::speech;
        const double defaultLevel = kind_ == SyntheticSound::noisy    ? -10
                                    : kind_ == SyntheticSound::speech ? -20
                                                                      : -30;
        const double rms = std::pow(10.0, level_.value_or(defaultLevel) / 20.0);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        const double noiseAmplitude = rms * std::sqrt(3.0);
        const double amplitude = rms * std::sqrt(2.0);
        const double wallSeconds = std::chrono::duration<double>(wallStart.time_since_epoch()).count();
        int64_t position = 0;
        std::vector<float> samples(size_t(kCapturedSoundBlockFrames) * kCapturedSoundChannels);
        for (;;) {
            const double offset = double(position) / kCapturedSoundRate;
            const double end = double(position + kCapturedSoundBlockFrames) / kCapturedSoundRate;
            const auto due = wallStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(end));
            if (stop_.waitUntil(due)) break;
            if (kind_ == SyntheticSound::stalling && offset >= 1.0) {
                position += kCapturedSoundBlockFrames;  // stalled: time passes, no block comes
                continue;
            }
            for (int frame = 0; frame < kCapturedSoundBlockFrames; ++frame) {
                const int64_t at = position + frame;
                float value = 0;
                if (noiseKind) {
                    // Speech: four bursts a second, each 6 dB below the one before, then again.
                    const double gain = kind_ == SyntheticSound::speech
                                            ? std::pow(0.5, double((at / (kCapturedSoundRate / 4)) % 4))
                                            : 1.0;
                    value = float(noiseAmplitude * gain * noise(random));
                } else if (kind_ != SyntheticSound::silent) {
                    value = float(amplitude * toneAt(wallSeconds + double(at) / kCapturedSoundRate));
                }
                for (int channel = 0; channel < kCapturedSoundChannels; ++channel) {
                    const bool quiet = kind_ == SyntheticSound::oneSided && channel > 0;
                    samples[size_t(frame) * kCapturedSoundChannels + channel] = quiet ? 0.0f : value;
                }
            }
            deliver_(block(samples, seconds(start + offset)));
            position += kCapturedSoundBlockFrames;
        }
    }

    SyntheticSound kind_;
    std::optional<double> level_;
    std::shared_ptr<const CaptureClock> clock_;
    Deliver deliver_;
    foundation::StopSignal stop_;
    foundation::Worker thread_;  // last: starts once everything it uses exists
};

// How the stream clock's offset to the host clock follows the fragments' arrivals (see measure()).
constexpr double kRaiseThreshold = 0.001;
constexpr double kRestampThreshold = 0.02;
constexpr double kMeasureWindow = 2.0;

std::string serverWaitSentence() {
    return "PulseAudio did not answer within " + std::to_string(kServerWait.count()) + " s";
}

// A PulseAudio record stream on a threaded main loop of its own. The server hands over fragments
// of 1024 frames; they are cut into blocks of exactly 1024 frames.
//
// The stream clock: a block's time is the count of frames read before it, which runs without gaps,
// and its offset to the host clock is measured from the fragments' arrivals (measure()). The
// server's own latency report is not used: for a sink's monitor it counts the sink's buffer as
// well, which put the blocks most of a second before they were heard.
class PulseSource final : public SoundSource {
  public:
    static Result<std::unique_ptr<SoundSource>> open(const std::string& device, const std::string& what,
                                                     std::shared_ptr<const CaptureClock> clock,
                                                     Deliver deliver,
                                                     std::function<void()> stopped = nullptr) {
        std::unique_ptr<PulseSource> source(
            new PulseSource(std::move(clock), std::move(deliver), std::move(stopped)));
        if (auto connected = source->connect(device, what); !connected)
            return Error{"The " + what + " could not be opened: " + connected.error().message + "."};
        return std::unique_ptr<SoundSource>(std::move(source));
    }

    ~PulseSource() override {
        if (!loop_) return;
        // Nothing here waits on the server: the stream and the connection are dropped, and the
        // loop's thread is woken through its own pipe.
        pa_threaded_mainloop_lock(loop_);
        closing_ = true;
        if (stream_) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

  private:
    PulseSource(std::shared_ptr<const CaptureClock> clock, Deliver deliver, std::function<void()> stopped)
        : clock_(std::move(clock)), deliver_(std::move(deliver)), stopped_(std::move(stopped)) {
        block_.reserve(size_t(kCapturedSoundBlockFrames) * kCapturedSoundChannels);
    }

    // Connects to the server and starts the record stream, all within kServerWait; the error's
    // message is the reason when it cannot.
    Status connect(const std::string& device, const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + kServerWait;
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return Error{"PulseAudio cannot be reached"};
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "kiv");
        if (!context_) return Error{"PulseAudio cannot be reached"};
        pa_context_set_state_callback(context_, &PulseSource::onContextState, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return Error{pa_strerror(pa_context_errno(context_))};
        if (pa_threaded_mainloop_start(loop_) < 0) return Error{"PulseAudio cannot be reached"};

        auto contextState = [this] { return pa_context_get_state(context_); };
        const auto contextSettled = [&] {
            const auto state = contextState();
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        };
        if (auto settled = waitUntil(deadline, contextSettled); !settled) return settled;
        pa_threaded_mainloop_lock(loop_);
        if (contextState() != PA_CONTEXT_READY) {
            Error reason{pa_strerror(pa_context_errno(context_))};
            pa_threaded_mainloop_unlock(loop_);
            return reason;
        }
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_FLOAT32NE;
        spec.rate = kCapturedSoundRate;
        spec.channels = kCapturedSoundChannels;
        stream_ = pa_stream_new(context_, what.c_str(), &spec, nullptr);
        if (!stream_) {
            Error reason{pa_strerror(pa_context_errno(context_))};
            pa_threaded_mainloop_unlock(loop_);
            return reason;
        }
        pa_stream_set_state_callback(stream_, &PulseSource::onStreamState, this);
        pa_stream_set_read_callback(stream_, &PulseSource::onRead, this);
        // One fragment of a block's length: the server sends every 1024 frames and sets the
        // source's latency to match, instead of gathering far larger fragments.
        pa_buffer_attr attributes{};
        attributes.maxlength = uint32_t(-1);
        attributes.fragsize = uint32_t(kCapturedSoundBlockFrames * kFrameBytes);
        const int connected =
            pa_stream_connect_record(stream_, device.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY);
        Status refused;
        if (connected < 0) refused = Error{pa_strerror(pa_context_errno(context_))};
        pa_threaded_mainloop_unlock(loop_);
        if (!refused) return refused;

        // Ready as soon as the server says so (see onStreamState): the stream delivers from then on,
        // and a failure after that is the source stopping, told through `stopped_`, even when this
        // thread has not looked yet.
        const auto streamSettled = [&] { return ready_ || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); };
        if (auto settled = waitUntil(deadline, streamSettled); !settled) return settled;
        pa_threaded_mainloop_lock(loop_);
        Status reason;
        if (!ready_) reason = Error{pa_strerror(pa_context_errno(context_))};
        pa_threaded_mainloop_unlock(loop_);
        return reason;
    }

    // Waits, checking under the loop's lock, until `done` holds; an error whose message is the
    // reason when the deadline passes first.
    template <typename Done>
    Status waitUntil(std::chrono::steady_clock::time_point deadline, Done done) {
        pa_threaded_mainloop_lock(loop_);
        const bool finished = waitOnLoop(loop_, context_, deadline, done);
        pa_threaded_mainloop_unlock(loop_);
        if (finished) return {};
        return Error{serverWaitSentence()};
    }

    // The stream or the connection failed after the start: told once, unless being closed.
    void lost() {
        if (!ready_ || closing_ || told_) return;
        told_ = true;
        if (stopped_) stopped_();
    }
    // Each change also wakes a wait in connect().
    static void onContextState(pa_context* context, void* data) {
        auto* self = static_cast<PulseSource*>(data);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->lost();
        pa_threaded_mainloop_signal(self->loop_, 0);
    }
    static void onStreamState(pa_stream* stream, void* data) {
        auto* self = static_cast<PulseSource*>(data);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) self->ready_ = true;
        if (!PA_STREAM_IS_GOOD(state)) self->lost();
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void onRead(pa_stream* stream, size_t, void* data) {
        auto* self = static_cast<PulseSource*>(data);
        while (pa_stream_readable_size(stream) > 0) {
            const void* bytes = nullptr;
            size_t length = 0;
            if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
            self->take(static_cast<const float*>(bytes), int64_t(length / kFrameBytes));
            pa_stream_drop(stream);
        }
    }

    // One fragment of `frames` frames (none in a hole the server left), on the loop's thread.
    void take(const float* samples, int64_t frames) {
        const double host = clock_->now().seconds() - clock_->offsetFromHost().seconds();
        measure(host, frames);
        if (!samples) {
            // A hole: the block begun is dropped, and the count goes on past the missing frames.
            block_.clear();
            read_ += frames;
            return;
        }
        for (int64_t frame = 0; frame < frames; ++frame) {
            if (block_.empty()) blockHost_ = streamSeconds(read_ + frame) - *streamToHost_;
            block_.insert(block_.end(), samples + frame * kCapturedSoundChannels,
                          samples + (frame + 1) * kCapturedSoundChannels);
            if (block_.size() == size_t(kCapturedSoundBlockFrames) * kCapturedSoundChannels) {
                const double stamped = blockHost_ + clock_->offsetFromHost().seconds();
                deliver_(block(block_, seconds(stamped)));
                block_.clear();
            }
        }
        read_ += frames;
    }

    // Measures the stream clock's offset to the host clock at a fragment of `frames` frames that
    // arrived at `host`. Its last frame was captured by then, so the offset is at least the
    // fragment's end less its arrival; the largest such bound is the fragment that came soonest,
    // and lateness on the way (a busy machine, a slow wake-up) only lowers the others. The bound
    // is raised as soon as a fragment comes sooner, and lowered when a whole window of fragments
    // stays below it by more than kRestampThreshold (the device's clock running slower than the
    // host's, or frames the server dropped).
    void measure(double host, int64_t frames) {
        const double bound = streamSeconds(read_ + frames) - host;
        if (!streamToHost_ || bound > *streamToHost_ + kRaiseThreshold) streamToHost_ = bound;
        windowBound_ = std::max(windowBound_.value_or(bound), bound);
        if (streamSeconds(read_) - windowStart_ >= kMeasureWindow) {
            if (*windowBound_ < *streamToHost_ - kRestampThreshold) streamToHost_ = *windowBound_;
            windowBound_.reset();
            windowStart_ = streamSeconds(read_);
        }
    }

    static double streamSeconds(int64_t frames) { return double(frames) / kCapturedSoundRate; }

    static constexpr size_t kFrameBytes = sizeof(float) * kCapturedSoundChannels;

    std::shared_ptr<const CaptureClock> clock_;
    Deliver deliver_;
    std::function<void()> stopped_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    // Under the loop's lock:
    bool ready_ = false;
    bool closing_ = false;
    bool told_ = false;
    int64_t read_ = 0;                    // frames of the stream read so far
    std::optional<double> streamToHost_;  // stream seconds less host seconds
    std::optional<double> windowBound_;   // the largest bound of the window so far
    double windowStart_ = 0;              // stream seconds at the window's start
    std::vector<float> block_;            // the block being filled
    double blockHost_ = 0;                // host seconds of its first frame
};

// Asks the PulseAudio server for its sources and its default source, on a private main loop,
// waiting for it no longer than kServerWait.
Result<MicrophoneList> pulseMicrophones() {
    struct Query {
        pa_mainloop* loop = nullptr;
        pa_context* context = nullptr;
        MicrophoneList list;
        std::optional<std::string> defaultSource;
        int pending = 0;
        bool failed = false;
    } query;
    query.loop = pa_mainloop_new();
    if (!query.loop) return Error{"The microphones cannot be listed because PulseAudio cannot be reached."};
    query.context = pa_context_new(pa_mainloop_get_api(query.loop), "kiv");
    auto finish = [&] {
        if (query.context) {
            pa_context_disconnect(query.context);
            pa_context_unref(query.context);
        }
        pa_mainloop_free(query.loop);
    };
    if (!query.context || pa_context_connect(query.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        finish();
        return Error{"The microphones cannot be listed because PulseAudio cannot be reached."};
    }
    const auto deadline = std::chrono::steady_clock::now() + kServerWait;
    bool asked = false;
    while (true) {
        const pa_context_state_t state = pa_context_get_state(query.context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            finish();
            return Error{"The microphones cannot be listed because PulseAudio cannot be reached."};
        }
        if (state == PA_CONTEXT_READY && !asked) {
            asked = true;
            query.pending = 2;
            pa_operation_unref(pa_context_get_server_info(
                query.context,
                [](pa_context*, const pa_server_info* info, void* data) {
                    auto* q = static_cast<Query*>(data);
                    if (info && info->default_source_name) q->defaultSource = info->default_source_name;
                    --q->pending;
                },
                &query));
            pa_operation_unref(pa_context_get_source_info_list(
                query.context,
                [](pa_context*, const pa_source_info* info, int eol, void* data) {
                    auto* q = static_cast<Query*>(data);
                    if (eol != 0) {
                        if (eol < 0) q->failed = true;
                        --q->pending;
                        return;
                    }
                    if (info->monitor_of_sink != PA_INVALID_INDEX) return;  // a sink's monitor
                    q->list.microphones.push_back(
                        {info->name, info->description ? info->description : info->name});
                },
                &query));
        }
        if (asked && query.pending == 0) break;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            finish();
            return Error{"The microphones cannot be listed because " + serverWaitSentence() + "."};
        }
        // One turn of the loop, its wait cut short at the deadline.
        if (pa_mainloop_prepare(query.loop, int(left.count())) < 0 || pa_mainloop_poll(query.loop) < 0 ||
            pa_mainloop_dispatch(query.loop) < 0) {
            finish();
            return Error{"The microphones cannot be listed because PulseAudio stopped answering."};
        }
    }
    finish();
    if (query.failed) return Error{"The microphones cannot be listed because PulseAudio refused the list."};
    for (const auto& microphone : query.list.microphones) {
        if (query.defaultSource && microphone.id == *query.defaultSource)
            query.list.defaultID = microphone.id;
    }
    return std::move(query.list);
}

}  // namespace

Result<MicrophoneList> listMicrophones() {
    if (auto kinds = syntheticMicrophones()) {
        MicrophoneList list;
        for (size_t index = 0; index < kinds->size(); ++index) {
            const std::string number = std::to_string(index + 1);
            list.microphones.push_back(
                {std::string(kSyntheticPrefix) + number,
                 "Synthetic " + std::string(kindWord((*kinds)[index].kind)) + " Microphone " + number});
        }
        if (!list.microphones.empty()) list.defaultID = list.microphones.front().id;
        return list;
    }
    return pulseMicrophones();
}

Result<std::unique_ptr<SoundSource>> openMicrophone(const std::string& id,
                                                    std::shared_ptr<const CaptureClock> clock,
                                                    SoundSource::Deliver deliver,
                                                    std::function<void()> stopped) {
    if (auto kinds = syntheticMicrophones()) {
        if (id.starts_with(kSyntheticPrefix)) {
            const std::string number = id.substr(kSyntheticPrefix.size());
            char* end = nullptr;
            const unsigned long index = std::strtoul(number.c_str(), &end, 10);
            if (!number.empty() && *end == '\0' && index >= 1 && index <= kinds->size())
                return openSyntheticSound((*kinds)[index - 1].kind, std::move(clock), std::move(deliver),
                                          (*kinds)[index - 1].level);
        }
        return Error{"The microphone \"" + id + "\" could not be opened because it is not connected."};
    }
    return PulseSource::open(id, "microphone \"" + id + "\"", std::move(clock), std::move(deliver),
                             std::move(stopped));
}

Result<std::unique_ptr<SoundSource>> openSystemSound(std::shared_ptr<const CaptureClock> clock,
                                                     SoundSource::Deliver deliver) {
    if (const char* value = std::getenv("KIV_TEST_SYSTEM_SOUND")) {
        const std::string_view word(value);
        if (word == "silent" || word == "tone")
            return openSyntheticSound(*syntheticKind(word), std::move(clock), std::move(deliver));
        return Error{"The system sound could not be opened because KIV_TEST_SYSTEM_SOUND names no signal."};
    }
    return PulseSource::open("@DEFAULT_MONITOR@", "system sound", std::move(clock), std::move(deliver));
}

std::unique_ptr<SoundSource> openSyntheticSound(SyntheticSound kind,
                                                std::shared_ptr<const CaptureClock> clock,
                                                SoundSource::Deliver deliver, std::optional<double> level) {
    return std::make_unique<SyntheticSource>(kind, level, std::move(clock), std::move(deliver));
}

}  // namespace kiv::capture
