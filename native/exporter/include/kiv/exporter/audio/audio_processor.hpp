#pragma once
// Carries out one audio.process job: checks the files, opens the input, builds the effect graph,
// renders on a thread of its own into a hidden partial WAV file beside the target and moves it over
// the target on success, or removes it on failure.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kiv/exporter/audio/audio_process_error.hpp"
#include "kiv/exporter/audio/audio_process_job.hpp"
#include "kiv/exporter/audio/audio_source.hpp"
#include "kiv/exporter/audio/offline_processing_graph.hpp"
#include "kiv/exporter/support/cancellation_flag.hpp"
#include "kiv/foundation/json.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::exporter {

// The result of a successful audio.process request.
struct AudioProcessResult {
    std::string output;          // the output's file-system path
    double durationSeconds = 0;  // frames written / sample rate
    double sampleRate = 0;       // the input's, which is the output's
    double latencySeconds = 0;   // the chain latency removed from the output

    foundation::JsonValue toJson() const;

    bool operator==(const AudioProcessResult&) const = default;
};

struct AudioProcessor {
    AudioProcessor() = delete;

    static constexpr uint32_t kBlockSize = 4096;

    // Where the steps that belong to the main thread run (building and tearing down the graph),
    // and the test hooks.
    struct Environment {
        // Runs the work on the main thread and returns when it is done; empty runs it in place.
        std::function<void(const std::function<void()>&)> onMainThread;
        // Test hook: opens the input in place of AudioSourceOpener.
        std::function<foundation::Result<std::unique_ptr<AudioSource>>(const std::filesystem::path&)>
            openSource;
        EngineHooks engine;
    };

    // Blocks the calling thread until the job has ended. `progress` may be called from any thread:
    // ratios up to 0.999 while rendering, at most one per 0.1 s, then exactly 1 once the file is in
    // place.
    static foundation::Expected<AudioProcessResult, AudioProcessFailure> run(const AudioProcessJob& job,
                                                                const CancellationFlag& cancellation,
                                                                const std::function<void(double)>& progress,
                                                                const Environment& environment = {});
};

}  // namespace kiv::exporter
