/*
 * Carries one offline audio job from path checks to a committed WAV file. The input is opened and
 * wrapped in a feeder, the feeder and the effect chain are built into a processing graph, and the
 * graph renders into a hidden partial file that is committed only after the render and the close
 * succeed. Building and tearing down the graph go through the environment's main-thread hook,
 * while the render runs on a thread of its own that the caller waits for. Failures come back as
 * values, and once the graph exists a failure also tears it down and discards the partial file.
 */
#include "kiv/exporter/audio/audio_processor.hpp"

#include <cmath>
#include <cstdio>

#include "audio/blocking_work.hpp"
#include "kiv/exporter/audio/audio_source_opener.hpp"
#include "kiv/exporter/protocol/validate.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/media/audio_wav_writer.hpp"

namespace kiv::exporter {
namespace {

// The most channels the resampler's remix takes.
constexpr int64_t kMaxRemixedChannels = 64;

// A rate as whole hertz, the fraction dropped.
std::string wholeHertz(double rate) {
    const double whole = std::trunc(rate);
    // The bound lies just under 2^63, about 9.22e18, so the cast cannot overflow: 44100.7 gives
    // "44100". Larger, infinite and NaN rates go to snprintf instead.
    if (std::isfinite(whole) && std::fabs(whole) < 9.2e18) return std::to_string(static_cast<int64_t>(whole));
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", whole);
    return text;
}

}  // namespace

foundation::JsonValue AudioProcessResult::toJson() const {
    foundation::JsonValue json = foundation::JsonValue::object();
    json.set("output", output);
    json.set("durationSeconds", durationSeconds);
    json.set("sampleRate", sampleRate);
    json.set("latencySeconds", latencySeconds);
    return json;
}

foundation::Expected<AudioProcessResult, AudioProcessFailure> AudioProcessor::run(
    const AudioProcessJob& job, const CancellationFlag& cancellation,
    const std::function<void(double)>& progress, const Environment& environment) {
    // Without a hook the work runs inline on the calling thread. The work captures locals by
    // reference and its result is read straight afterwards, so a hook has to finish the work
    // before it returns.
    auto onMainThread = [&](const std::function<void()>& work) {
        if (environment.onMainThread) {
            environment.onMainThread(work);
        } else {
            work();
        }
    };
    auto report = [&](double ratio) {
        if (progress) progress(ratio);
    };

    if (auto input = Validate::existingFile(job.input, "input"); !input)
        return AudioProcessFailure{input.error()};
    if (auto folder = Validate::existingFolder(job.output, "output"); !folder)
        return AudioProcessFailure{folder.error()};
    if (auto destination = foundation::checkDestination(job.output, "output file"); !destination)
        return AudioProcessFailure{destination.error()};

    // The reader remixes to the asked count by speaker position, as an encode's sound is remixed;
    // counts beyond what the resampler takes are left to the feeder's in-order conversion.
    const int remixTo =
        job.channels && *job.channels >= 1 && *job.channels <= kMaxRemixedChannels ? int(*job.channels) : 0;
    // An injected opener is given only the path, so any difference from the asked channel count is
    // then left to the feeder.
    auto opened = environment.openSource ? environment.openSource(job.input)
                                         : AudioSourceOpener::open(job.input, remixTo);
    if (!opened) return AudioProcessFailure{opened.error()};
    std::unique_ptr<AudioSource> source = std::move(opened.value());

    const double rate = source->format().sampleRate;
    const int64_t channels = job.channels ? *job.channels : int64_t(source->format().channels);
    // A job made without the request's checks may carry any count; none beyond a WAV file's reaches
    // the buffers.
    const auto format = channels >= 1 && channels <= 65535
                            ? AudioFormats::processing(rate, uint32_t(channels))
                            : std::nullopt;
    // Reached for a count outside 1 to 65535 and for a format that processing() refuses. The range
    // test precedes the cast because 4294967298 would wrap to 2 as a uint32_t.
    if (!format) {
        return AudioProcessFailure{
            AudioProcessError::unsupportedInput(std::to_string(channels) + " channels at " +
                                                wholeHertz(rate) + " Hz is not a format the engine takes.")};
    }

    auto feeder = SourceFeeder::make(std::move(source), *format, kBlockSize);
    if (!feeder) return AudioProcessFailure{feeder.error()};
    if (cancellation.isCancelled()) return AudioProcessFailure{AudioProcessError::cancelled()};

    // The optional lets the result be constructed inside the lambda; it is read only after
    // onMainThread has returned.
    std::optional<foundation::Expected<std::unique_ptr<ProcessingGraph>, AudioProcessFailure>> built;
    onMainThread([&] {
        built.emplace(ProcessingGraph::build(job.chain, std::move(feeder.value()), environment.engine));
    });
    if (!*built) return built->error();
    std::unique_ptr<ProcessingGraph> graph = std::move(built->value());
    auto tearDown = [&] { onMainThread([&] { graph->tearDown(); }); };

    foundation::HiddenPartialFile partial(job.output, "output file");
    // Capturing locals by reference works here because run() joins its thread before returning.
    // The render's progress calls come from that thread, the closing 1.0 from the caller's.
    auto rendered = BlockingWork::run([&]() -> foundation::Expected<int64_t, AudioProcessFailure> {
        const FloatWAVSettings settings = AudioFormats::floatWAVSettings(rate, uint32_t(channels));
        // The hidden name means nothing to the host: the writer's errors name the output.
        auto file =
            media::AudioWavWriter::create(partial.file(), job.output, settings.sampleRate, settings.channels);
        if (!file) return AudioProcessFailure{file.error()};
        auto frames = graph->render(*file.value(), cancellation, progress);
        // The file is closed whatever the render's outcome; the render's error goes first.
        auto closed = file.value()->close();
        if (!frames) return frames;
        if (!closed) return AudioProcessFailure{closed.error()};
        return frames;
    });

    if (!rendered) {
        tearDown();
        partial.discard();
        return rendered.error();
    }
    tearDown();
    if (auto committed = partial.commit(); !committed) {
        // A second call is harmless: stopping again changes nothing, and detaching a unit no
        // longer in the path erases nothing.
        tearDown();
        partial.discard();
        return AudioProcessFailure{committed.error()};
    }
    report(1.0);
    // The frame count excludes the trimmed latency, so 96000 frames at 48000 Hz report 2 seconds.
    // The graph still answers for its latency after the teardown.
    return AudioProcessResult{job.output.string(), double(rendered.value()) / rate, rate,
                              graph->latencySeconds()};
}

}  // namespace kiv::exporter
