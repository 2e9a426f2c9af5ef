// The microphone list and the sound sources: synthetic ones for tests and machines without sound
// devices, PulseAudio's otherwise.
#include "kiv/capture/microphone.hpp"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>

namespace kiv::capture {
namespace {

using foundation::Error;
using foundation::MediaTime;
using foundation::Result;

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
        case SyntheticSound::silent: return "Silent";
        case SyntheticSound::noisy: return "Noisy";
        case SyntheticSound::tone: return "Tone";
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

// One block every 1024 frames of real time, timed from the clock's reading at the start so that
// blocks follow one another without gaps.
class SyntheticSource final : public SoundSource {
  public:
    SyntheticSource(SyntheticSound kind, std::optional<double> level,
                    std::shared_ptr<const CaptureClock> clock, Deliver deliver)
        : kind_(kind), level_(level), clock_(std::move(clock)), deliver_(std::move(deliver)) {
        thread_ = std::thread([this] { run(); });
    }
    ~SyntheticSource() override {
        stopping_ = true;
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
        int64_t position = 0;
        std::vector<float> samples(size_t(kCapturedSoundBlockFrames) * kCapturedSoundChannels);
        while (!stopping_) {
            const double offset = double(position) / kCapturedSoundRate;
            const double end = double(position + kCapturedSoundBlockFrames) / kCapturedSoundRate;
            std::this_thread::sleep_until(wallStart + std::chrono::duration<double>(end));
            if (stopping_) break;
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
                    value = float(amplitude * std::sin(2 * M_PI * 440.0 * double(at) / kCapturedSoundRate));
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
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A PulseAudio source read with the simple API on a thread of its own. Each block is stamped with
// the clock's time less the latency the server reports, so it carries when it was heard.
class PulseSource final : public SoundSource {
  public:
    static Result<std::unique_ptr<SoundSource>> open(const std::string& device, const std::string& what,
                                                     std::shared_ptr<const CaptureClock> clock,
                                                     Deliver deliver,
                                                     std::function<void()> stopped = nullptr) {
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_FLOAT32NE;
        spec.rate = kCapturedSoundRate;
        spec.channels = kCapturedSoundChannels;
        pa_buffer_attr attributes{};
        attributes.maxlength = uint32_t(-1);
        attributes.fragsize = uint32_t(kCapturedSoundBlockFrames * kCapturedSoundChannels * sizeof(float));
        int error = 0;
        pa_simple* simple = pa_simple_new(nullptr, "kiv", PA_STREAM_RECORD, device.c_str(), what.c_str(), &spec,
                                          nullptr, &attributes, &error);
        if (!simple) {
            return Error{"The " + what + " could not be opened: " + std::string(pa_strerror(error)) + "."};
        }
        return std::unique_ptr<SoundSource>(
            new PulseSource(simple, std::move(clock), std::move(deliver), std::move(stopped)));
    }
    ~PulseSource() override {
        stopping_ = true;
        thread_.join();
        pa_simple_free(simple_);
    }

  private:
    PulseSource(pa_simple* simple, std::shared_ptr<const CaptureClock> clock, Deliver deliver,
                std::function<void()> stopped)
        : simple_(simple),
          clock_(std::move(clock)),
          deliver_(std::move(deliver)),
          stopped_(std::move(stopped)) {
        thread_ = std::thread([this] { run(); });
    }
    void run() {
        std::vector<float> samples(size_t(kCapturedSoundBlockFrames) * kCapturedSoundChannels);
        while (!stopping_) {
            int error = 0;
            if (pa_simple_read(simple_, samples.data(), samples.size() * sizeof(float), &error) < 0) {
                if (!stopping_ && stopped_) stopped_();
                break;
            }
            const pa_usec_t latency = pa_simple_get_latency(simple_, &error);
            const double heard = clock_->now().seconds() - double(kCapturedSoundBlockFrames) / kCapturedSoundRate -
                                 (latency == pa_usec_t(-1) ? 0.0 : double(latency) / 1e6);
            deliver_(block(samples, seconds(heard)));
        }
    }

    pa_simple* simple_;
    std::shared_ptr<const CaptureClock> clock_;
    Deliver deliver_;
    std::function<void()> stopped_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Asks the PulseAudio server for its sources and its default source, on a private main loop.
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
        if (pa_mainloop_iterate(query.loop, 1, nullptr) < 0) {
            finish();
            return Error{"The microphones cannot be listed because PulseAudio stopped answering."};
        }
    }
    finish();
    if (query.failed) return Error{"The microphones cannot be listed because PulseAudio refused the list."};
    for (const auto& microphone : query.list.microphones) {
        if (query.defaultSource && microphone.id == *query.defaultSource) query.list.defaultID = microphone.id;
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
