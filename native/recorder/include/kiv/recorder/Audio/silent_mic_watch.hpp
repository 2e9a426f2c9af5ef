#pragma once
// Keeps watch over the selected microphone for the life of the process: listens to it, judges
// whether it is silent or carries steady static, and writes the verdict into the model's
// microphoneSignal. One per model, created and owned by the model.
#include <memory>
#include <optional>

#include "kiv/recorder/Audio/audio_copies.hpp"
#include "kiv/recorder/Audio/mic_level_monitor.hpp"

namespace kiv::recorder {

class RecorderModel;

class SilentMicWatch {
  public:
    // A watch with its own level monitor and hint panel, its trackers at rest, no model and
    // nothing started (no listening session, no timer). Does not fail.
    static std::unique_ptr<SilentMicWatch> make();

    virtual ~SilentMicWatch() = default;

    // Starts following the model, which owns the watch and outlives it: re-checks the microphone
    // after every change of the model (delivered on the main thread), stops the listening session
    // when the application is about to quit, and checks once right away. Called once, from the
    // model's construction, on the main thread.
    virtual void watch(RecorderModel& model) = 0;
    // The watch's own listening session; the model starts a segment's listening copy through it.
    virtual MicLevelMonitor& monitor() = 0;
    // Blocks: throws the segment's listening copy away (its file is deleted) and releases the
    // monitor's copy hold. Leaves no file behind when no copy runs.
    virtual void discardCopy() = 0;
    // Blocks: ends the segment's listening copy, releases the monitor's copy hold and returns the
    // copy (none when there is none).
    virtual std::optional<AudioCopies::HostCopy> finishCopy() = 0;
};

}  // namespace kiv::recorder
