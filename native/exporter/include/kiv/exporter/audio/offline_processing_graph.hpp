#pragma once
// Renders one audio input through a chain of effect plugins offline, as fast as the machine allows:
// source feeder -> effect 1 -> ... -> effect n -> a float WAV file. The chain's latency is dropped
// at the start and as many frames are rendered past the input's end, so the output lines up with
// the input and has its length.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/exporter/audio/audio_process_error.hpp"
#include "kiv/exporter/audio/source_feeder.hpp"
#include "kiv/exporter/effects/effect_reference.hpp"
#include "kiv/exporter/support/cancellation_flag.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::media {
class AudioWavWriter;
}

namespace kiv::exporter {

// The answer of one render call of the offline engine.
enum class ManualRenderingStatus : int {
    error = -1,
    success = 0,
    insufficientDataFromInputNode = 1,
    cannotDoInCurrentContext = 2,
};

// Test hooks: refusals of the offline engine that real plugins and inputs never cause.
struct EngineHooks {
    // The engine refuses offline rendering with this error text.
    std::optional<std::string> refuseOfflineRendering;
    // Connecting the chain is refused with this reason.
    std::optional<std::string> refuseConnection;
    // Starting the engine fails with this error text.
    std::optional<std::string> refuseStart;
    // No render buffer can be made.
    bool refuseRenderBuffer = false;
    // Replaces the engine's answer to render call `call` (counted from 0) when it returns true: the
    // status it sets, with nothing rendered and the feeder not called, or, when it sets a text in
    // `thrown`, an error with that text that the call throws.
    std::function<bool(int64_t call, ManualRenderingStatus& status, std::string& thrown)> renderCall;
    // Replaces the latency effect `unit` (counted from 0 in chain order) reports, in seconds.
    std::function<double(size_t unit, double reportedSeconds)> unitLatency;
};

class OfflineEngine;
struct EngineUnit;

class ProcessingGraph {
  public:
    static constexpr uint32_t kMaxFramesPerRender = 4096;
    static constexpr double kProgressInterval = 0.1;  // seconds
    static constexpr double kProgressCap = 0.999;
    static constexpr int kMaxUnproductiveCalls = 100;

    struct ChainLatency {
        int64_t frames = 0;
        double seconds = 0;
    };
    // The sum of the units' latencies in seconds (a value that is not finite counts 0, a negative
    // one 0), in frames at the rate rounded to the nearest whole frame, halves away from zero.
    static ChainLatency chainLatency(std::span<const double> unitSeconds, double sampleRate);

    // Loads the chain's effects in order, prepares them for the feeder's format, connects source ->
    // effects -> output and starts the engine. Errors of loading and preparing are passed on as
    // they come.
    static foundation::Expected<std::unique_ptr<ProcessingGraph>, AudioProcessFailure> build(
        const std::vector<EffectReference>& chain, std::unique_ptr<SourceFeeder> feeder,
        EngineHooks hooks = {});

    ~ProcessingGraph();
    ProcessingGraph(const ProcessingGraph&) = delete;
    ProcessingGraph& operator=(const ProcessingGraph&) = delete;

    // Renders the whole input into the open file on the caller's thread; returns the frames
    // written. Progress ratios below 1 go to `progress` on this thread, at most one per 0.1 s; the
    // cancellation is seen after every render call.
    foundation::Expected<int64_t, AudioProcessFailure> render(media::AudioWavWriter& file,
                                                 const CancellationFlag& cancellation,
                                                 const std::function<void(double)>& progress);

    // Stops the engine and detaches the effects; a second call does nothing more.
    void tearDown();

    int64_t latencyFrames() const { return latencyFrames_; }
    double latencySeconds() const { return latencySeconds_; }
    const SourceFeeder& feeder() const { return *feeder_; }

  private:
    ProcessingGraph();
    static foundation::Expected<void, AudioProcessFailure> prepare(EngineUnit& unit, const AudioFormat& format);

    std::unique_ptr<SourceFeeder> feeder_;
    std::vector<std::unique_ptr<EngineUnit>> plugins_;
    std::unique_ptr<OfflineEngine> engine_;  // after the units: it goes first and refers to them
    EngineHooks hooks_;
    int64_t latencyFrames_ = 0;
    double latencySeconds_ = 0;
};

}  // namespace kiv::exporter
