/*
 * Renders a source through a chain of plugins, block by block, into a WAV file as long as the
 * source, with the chain's latency cut from its start. Building loads the plugins, fits them to
 * the engine's format, connects them in order and adds up their latencies. Rendering then pulls
 * each block from the feeder, runs the units over it in place and writes the part that belongs to
 * the source's sound. The engine only points at the feeder, the units and the hooks, which the
 * graph owns and must keep in place while the engine is used.
 */
#include "kiv/exporter/audio/offline_processing_graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kiv/exporter/effects/plugin_loader.hpp"
#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/progress_throttle.hpp"
#include "kiv/media/audio_wav_writer.hpp"
#include "kiv/plugins/plugin_instance.hpp"
#include "kiv/plugins/plugin_world.hpp"

namespace kiv::exporter {

using foundation::Error;
using foundation::Result;
using foundation::Status;

// One effect of the chain, ready for the engine format. A plugin that takes as many channels as the
// engine runs once on all of them; a mono plugin runs once per channel, its first instance on the
// first channel and a copy with the same settings on each further one.
struct EngineUnit {
    LoadedPlugin plugin;
    // Shared by all units of a chain. It makes the per-channel copies, and holding it here keeps
    // it alive as long as the unit.
    std::shared_ptr<plugins::PluginWorld> world;
    bool perChannel = false;
    std::vector<std::unique_ptr<plugins::PluginInstance>> channelCopies;  // channels 1 ... n-1
    bool attached = false;

    // Processes one block in place. Per channel, plugin.unit takes channel 0 and channelCopies[c -
    // 1] takes channel c, so there must be one copy fewer than there are buffers. A failing
    // channel stops the block with the earlier channels already processed.
    Status process(std::span<float* const> buffers, uint32_t frames) {
        if (!perChannel) {
            // The plugin copies its inputs before it runs, so in place is safe.
            const std::vector<const float*>& inputs = constView(buffers);
            return plugin.unit->process(inputs, buffers, frames);
        }
        for (size_t c = 0; c < buffers.size(); ++c) {
            plugins::PluginInstance& instance = c == 0 ? *plugin.unit : *channelCopies[c - 1];
            const float* in[1] = {buffers[c]};
            float* out[1] = {buffers[c]};
            if (auto status = instance.process(in, out, frames); !status) return status;
        }
        return {};
    }

  private:
    std::vector<const float*> inputs_;
    const std::vector<const float*>& constView(std::span<float* const> buffers) {
        inputs_.assign(buffers.begin(), buffers.end());  // no allocation once sized
        return inputs_;
    }
};

// The offline engine: in manual rendering mode, each render call pulls the requested frames from
// the source feeder and runs them through the connected units in order, in the caller's buffer.
class OfflineEngine {
  public:
    // Only a reference is kept, so the hooks have to outlive the engine.
    explicit OfflineEngine(const EngineHooks& hooks) : hooks_(hooks) {}

    // Comes before any connection, because connect() and connectOutput() compare their format with
    // the one stored here.
    Status enableManualRendering(const AudioFormat& format, uint32_t maxFrames) {
        if (hooks_.refuseOfflineRendering) return Error{*hooks_.refuseOfflineRendering};
        if (format.interleaved || format.channels == 0 || maxFrames == 0) {
            return Error{"The engine renders only blocks of one buffer per channel."};
        }
        format_ = format;
        maxFrames_ = maxFrames;
        return {};
    }
    const AudioFormat& manualRenderingFormat() const { return format_; }
    uint32_t manualRenderingMaximumFrameCount() const { return maxFrames_; }

    // Connecting answers a refusal with its reason, as the engine's graph calls do.
    void attachSource(SourceFeeder& feeder) { source_ = &feeder; }
    void attach(EngineUnit& unit) { unit.attached = true; }
    // The order of these calls is the order of processing. The source and the unit must be
    // attached first, or the connection is refused.
    Status connect(EngineUnit& unit, const AudioFormat& format) {
        if (hooks_.refuseConnection) return Error{*hooks_.refuseConnection};
        if (!source_ || !unit.attached || format != format_) {
            return Error{"A node was connected that is not attached to the engine in its format."};
        }
        path_.push_back(&unit);
        return {};
    }
    Status connectOutput(const AudioFormat& format) {
        if (hooks_.refuseConnection) return Error{*hooks_.refuseConnection};
        if (!source_ || format != format_) return Error{"The output was connected in another format."};
        outputConnected_ = true;
        return {};
    }

    Status start() {
        if (hooks_.refuseStart) return Error{*hooks_.refuseStart};
        if (!outputConnected_) return Error{"The engine's output is not connected."};
        running_ = true;
        return {};
    }
    void stop() { running_ = false; }
    // Erases by pointer, so detaching a unit that was never connected, or was detached before,
    // does nothing to the path.
    void detach(EngineUnit& unit) {
        unit.attached = false;
        std::erase(path_, &unit);
    }

    // Emptying the buffer first means that every early return leaves a length of 0. A hook that
    // returns true replaces the whole call, with either its thrown text or its status. A stopped
    // engine or an unfitting buffer answers with the error status, while a failing plugin answers
    // with an Error.
    Result<ManualRenderingStatus> render(uint32_t frames, AudioBuffer& buffer) {
        const int64_t call = calls_++;
        buffer.setFrameLength(0);
        if (hooks_.renderCall) {
            ManualRenderingStatus status = ManualRenderingStatus::success;
            std::string thrown;
            if (hooks_.renderCall(call, status, thrown)) {
                if (!thrown.empty()) return Error{thrown};
                return status;
            }
        }
        if (!running_ || frames > maxFrames_ || frames > buffer.frameCapacity() ||
            buffer.buffers().size() != format_.channels) {
            return ManualRenderingStatus::error;
        }
        // The full count is requested even past the source's end, since further input is what
        // pushes out the sound the plugins still hold back.
        source_->fill(buffer.buffers(), frames);
        for (EngineUnit* unit : path_) {
            if (auto status = unit->process(buffer.buffers(), frames); !status) return status.error();
        }
        // Set only after the last unit has succeeded, so a half-processed block never shows as
        // rendered.
        buffer.setFrameLength(frames);
        return ManualRenderingStatus::success;
    }

  private:
    const EngineHooks& hooks_;
    AudioFormat format_;
    uint32_t maxFrames_ = 0;
    SourceFeeder* source_ = nullptr;
    std::vector<EngineUnit*> path_;
    bool outputConnected_ = false;
    bool running_ = false;
    int64_t calls_ = 0;
};

namespace {

AudioProcessFailure failureOf(const PluginLoadError& error) {
    if (const auto* validation = std::get_if<ValidationError>(&error)) return *validation;
    // std::get throws if the variant holds anything else, so a further kind of load error would
    // need its own case above.
    return std::get<PluginError>(error);
}

std::string plural(uint32_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

ProcessingGraph::ProcessingGraph() = default;
// Defaulted here, where EngineUnit and OfflineEngine are complete types, as destroying them
// through a unique_ptr requires.
ProcessingGraph::~ProcessingGraph() = default;

// Sums the latencies in seconds, skipping non-finite ones and counting negative ones as 0, and
// rounds once at the end. Units of 0.01 s and 0.0025 s at 44100 Hz make 551.25 frames, so 551. The
// seconds are worked out again from the rounded frames, so the reported figure matches what
// render() trims.
ProcessingGraph::ChainLatency ProcessingGraph::chainLatency(std::span<const double> unitSeconds,
                                                            double sampleRate) {
    double sum = 0;
    for (double seconds : unitSeconds) {
        if (std::isfinite(seconds)) sum += std::max(seconds, 0.0);
    }
    const double frames = sum * sampleRate;
    // std::llround rounds halves away from zero. A latency beyond any real plugin's is held to a
    // count that still converts exactly.
    constexpr double kMaxFrames = 1e15;
    ChainLatency latency;
    latency.frames = std::isfinite(frames) ? std::llround(std::clamp(frames, 0.0, kMaxFrames)) : 0;
    latency.seconds = sampleRate > 0 ? double(latency.frames) / sampleRate : 0;
    return latency;
}

// Fits a loaded plugin to the engine's format or refuses it with a reason. Equal input and output
// counts run as they are, a mono plugin is copied per channel, and anything else is refused, such
// as a stereo plugin in a six-channel format.
foundation::Expected<void, AudioProcessFailure> ProcessingGraph::prepare(EngineUnit& unit,
                                                                      const AudioFormat& format) {
    plugins::PluginInstance& instance = *unit.plugin.unit;
    const std::string& name = unit.plugin.displayName;
    const uint32_t inputs = instance.audioInputCount();
    const uint32_t outputs = instance.audioOutputCount();
    if (inputs == 0 || outputs == 0) return AudioProcessFailure{PluginError::noAudioBus(name)};

    auto refuse = [&](std::string reason) -> AudioProcessFailure {
        return PluginError::unsupportedFormat(name, format.channels, format.sampleRate, std::move(reason));
    };
    // The rate is settled before the settings are captured, and the copies are made at that same
    // rate.
    if (instance.sampleRate() != format.sampleRate) {
        if (auto moved = instance.changeSampleRate(format.sampleRate); !moved)
            return refuse(moved.error().message);
    }
    // Tested before the mono case, so a mono plugin in a mono format needs no copies.
    if (inputs == format.channels && outputs == format.channels) return {};
    if (inputs != 1 || outputs != 1) {
        return refuse("it takes " + plural(inputs, "audio input") + " and gives " +
                      plural(outputs, "output") + ".");
    }
    unit.perChannel = true;
    auto settings = instance.captureState();
    if (!settings) return refuse(settings.error().message);
    for (uint32_t c = 1; c < format.channels; ++c) {
        auto copy = unit.world->instantiate(instance.info(), format.sampleRate, kMaxFramesPerRender);
        if (!copy) return refuse(copy.error().message);
        // A successful capture can still hold no settings; the copy then stays as it was
        // instantiated.
        if (*settings) {
            if (const int32_t status = copy.value()->restoreState(**settings); status != 0) {
                // Channels count from 1 in the message, so index 1 is reported as channel 2.
                return refuse("its settings could not be given to its copy for channel " +
                              std::to_string(c + 1) + " (error " + std::to_string(status) + ").");
            }
        }
        // Pushed in channel order, which the c - 1 lookup in process() depends on.
        unit.channelCopies.push_back(std::move(copy.value()));
    }
    return {};
}

foundation::Expected<std::unique_ptr<ProcessingGraph>, AudioProcessFailure> ProcessingGraph::build(
    const std::vector<EffectReference>& chain, std::unique_ptr<SourceFeeder> feeder, EngineHooks hooks) {
    std::unique_ptr<ProcessingGraph> graph(new ProcessingGraph());
    // The hooks and the feeder move into the graph before the engine exists, because the engine
    // refers to them where they lie.
    graph->hooks_ = std::move(hooks);
    graph->feeder_ = std::move(feeder);
    const AudioFormat format = graph->feeder_->engineFormat();

    // One discovery serves the whole chain; the units loaded so far go with the graph on a failure.
    std::shared_ptr<plugins::PluginWorld> world;
    // An empty chain needs no discovery; world then stays null, and the loop that dereferences it
    // does not run. The source's sound passes through unprocessed.
    if (!chain.empty()) world = plugins::PluginWorld::discover();
    for (const EffectReference& reference : chain) {
        auto loaded = PluginLoader::load(reference, *world);
        if (!loaded) return failureOf(loaded.error());
        auto unit = std::make_unique<EngineUnit>();
        unit->plugin = std::move(loaded.value());
        unit->world = world;
        graph->plugins_.push_back(std::move(unit));
    }
    // Preparing waits until the whole chain has loaded, so a plugin that cannot be loaded fails
    // the build before any copy is made.
    for (auto& unit : graph->plugins_) {
        if (auto prepared = prepare(*unit, format); !prepared) return prepared.error();
    }

    graph->engine_ = std::make_unique<OfflineEngine>(graph->hooks_);
    OfflineEngine& engine = *graph->engine_;
    if (auto enabled = engine.enableManualRendering(format, kMaxFramesPerRender); !enabled) {
        return AudioProcessFailure{
            AudioProcessError::engine("offline rendering could not start: " + enabled.error().message)};
    }
    // The source goes first because connect() refuses a unit without one. The first refusal ends
    // the wiring.
    const auto connectChain = [&]() -> Status {
        engine.attachSource(*graph->feeder_);
        for (auto& unit : graph->plugins_) {
            engine.attach(*unit);
            if (auto connected = engine.connect(*unit, format); !connected) return connected;
        }
        return engine.connectOutput(format);
    };
    Status connected = connectChain();
    if (connected) connected = engine.start();
    if (!connected) {
        return AudioProcessFailure{AudioProcessError::engine("the effect chain could not be connected: " +
                                                             connected.error().message)};
    }

    std::vector<double> seconds;
    for (size_t i = 0; i < graph->plugins_.size(); ++i) {
        plugins::PluginInstance& instance = *graph->plugins_[i]->plugin.unit;
        // Read after preparation, which may have changed the instance's rate. Each unit's frames
        // are divided by its own rate: 480 frames at 48000 Hz are 0.01 s.
        double reported = double(instance.latencyFrames()) / instance.sampleRate();
        if (graph->hooks_.unitLatency) reported = graph->hooks_.unitLatency(i, reported);
        seconds.push_back(reported);
    }
    const ChainLatency latency = chainLatency(seconds, format.sampleRate);
    graph->latencyFrames_ = latency.frames;
    graph->latencySeconds_ = latency.seconds;
    return graph;
}

// rendered counts the engine's output, latency included; written counts frames in the file. With a
// latency of 100, blocks of 512 and a source of 1000 frames, the first block writes 412 frames,
// the second 512 and the last 76, which makes 1000. The returned count is the file's length in
// frames.
foundation::Expected<int64_t, AudioProcessFailure> ProcessingGraph::render(media::AudioWavWriter& file,
                                                              const CancellationFlag& cancellation,
                                                              const std::function<void(double)>& progress) {
    OfflineEngine& engine = *engine_;
    std::optional<AudioBuffer> buffer;
    if (!hooks_.refuseRenderBuffer) {
        buffer = AudioBuffer::make(engine.manualRenderingFormat(), engine.manualRenderingMaximumFrameCount());
    }
    if (!buffer) return AudioProcessFailure{AudioProcessError::engine("no render buffer could be made.")};
    // One buffer serves every block, so its channel pointers are taken once.
    std::vector<const float*> channels(buffer->buffers().begin(), buffer->buffers().end());
    foundation::ProgressThrottle throttle(kProgressInterval);

    if (cancellation.isCancelled()) return AudioProcessFailure{AudioProcessError::cancelled()};
    const int64_t l = latencyFrames_;
    const int64_t capacity = buffer->frameCapacity();
    int64_t rendered = 0;
    int64_t written = 0;
    int unproductive = 0;
    for (;;) {
        if (feeder_->reachedEnd() && written >= feeder_->framesSupplied()) return written;
        int64_t count = capacity;
        if (feeder_->reachedEnd()) {
            // After the source's end only the frames still owed are requested: in the example
            // above, 100 + 1000 - 1024 = 76. The lower bound of 1 rules out an empty or negative
            // request.
            count = std::max<int64_t>(1, std::min(capacity, l + feeder_->framesSupplied() - rendered));
        }
        auto status = engine.render(uint32_t(count), *buffer);
        if (!status) return AudioProcessFailure{status.error()};
        // fill() returns no status, so a failed read is looked up here, before the block can reach
        // the file.
        if (feeder_->failure()) return *feeder_->failure();

        const int64_t n = buffer->frameLength();
        if (*status == ManualRenderingStatus::success && n > 0) {
            // A latency longer than a block drops whole blocks: with 1000 frames of latency and
            // blocks of 512, the first is dropped and the second skips 488 and writes 24.
            const int64_t skip = std::max<int64_t>(0, l - rendered);
            int64_t end = n;
            // The end may have been reached during this very call, after a full block was
            // requested, so the surplus is cut here as well.
            if (feeder_->reachedEnd()) end = std::min(n, l + feeder_->framesSupplied() - rendered);
            if (skip < end) {
                if (auto wrote = file.write(channels, size_t(skip), size_t(end - skip)); !wrote)
                    return AudioProcessFailure{wrote.error()};
                written += end - skip;
            }
            // Dropped frames count too, because this is the position in the engine's output from
            // which skip and end are measured.
            rendered += n;
            if (throttle.shouldSend(foundation::continuousSeconds()) && progress) {
                // Frames already supplied replace an estimate that proves too low, and the floor
                // of 1 avoids dividing by zero.
                const int64_t expected = std::max<int64_t>(
                    1, std::max(feeder_->source().estimatedFrames(), feeder_->framesSupplied()));
                progress(std::min(kProgressCap, double(written) / double(expected)));
            }
            // Only calls in a row count towards the limit; any block with frames starts the count
            // again.
            unproductive = 0;
        } else if (*status == ManualRenderingStatus::success ||
                   *status == ManualRenderingStatus::cannotDoInCurrentContext) {
            // A success without frames counts as unproductive too. kMaxUnproductiveCalls such
            // calls are tolerated and the next one fails, so a stalled engine cannot loop forever.
            if (unproductive >= kMaxUnproductiveCalls) {
                return AudioProcessFailure{AudioProcessError::engine("the engine stopped producing audio.")};
            }
            ++unproductive;
        } else {
            return AudioProcessFailure{
                AudioProcessError::engine("rendering failed (status " + std::to_string(int(*status)) + ").")};
        }
        // Looked at once per pass, so a cancellation takes effect after the current block, which
        // may already be in the file.
        if (cancellation.isCancelled()) return AudioProcessFailure{AudioProcessError::cancelled()};
    }
}

// Does nothing if no engine was made, and can be repeated. The engine and the plugins stay
// allocated until the graph is destroyed, but a later render call gets the error status because
// the engine no longer runs.
void ProcessingGraph::tearDown() {
    if (!engine_) return;
    engine_->stop();
    for (auto& unit : plugins_) engine_->detach(*unit);
}

}  // namespace kiv::exporter
