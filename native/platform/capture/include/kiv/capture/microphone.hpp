#pragma once
// Microphones and the system sound, as sources of sound blocks for a capture stream.
//
// On the desktop they are PulseAudio's: a microphone is a source other than a sink's monitor,
// known by the source's name, and the system sound is the monitor of the default sink. For tests
// and machines without sound devices, KIV_TEST_MICROPHONE (a comma-separated list of "silent",
// "noisy", "tone", "speech", "one-sided" and "stalling", each optionally followed by "@<dBFS>", the
// RMS level of its sound) lists synthetic microphones in place of PulseAudio's, and
// KIV_TEST_SYSTEM_SOUND ("silent" or "tone") replaces the sink monitor.
//
// Every source delivers 48 kHz stereo float blocks of 1024 frames, stamped on the clock it is
// given, on a thread of its own. PulseAudio's come within about a block's length of being heard:
// the stream asks the server for fragments of one block. Nothing here waits on the server longer
// than 2 s, so a server that hangs leaves a sentence, not a hung caller.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/capture/capture_clock.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media/audio_sample_buffer.hpp"

namespace kiv::capture {

inline constexpr int kCapturedSoundRate = 48000;
inline constexpr int kCapturedSoundChannels = 2;
inline constexpr int kCapturedSoundBlockFrames = 1024;

struct Microphone {
    std::string id;  // stable while the device stays connected
    std::string name;
    bool operator==(const Microphone&) const = default;
};

struct MicrophoneList {
    std::vector<Microphone> microphones;
    // The system's default microphone, when it is one of the list.
    std::optional<std::string> defaultID;
};

// The synthetic signals.
enum class SyntheticSound {
    silent,    // digital zeros
    noisy,     // steady white noise at about -10 dBFS
    tone,      // a 440 Hz sine at about -30 dBFS, its phase wandering a little every 10 ms
    speech,    // noise bursts a quarter second long, growing quieter by 6 dB each, from about -20 dBFS
    oneSided,  // the tone on the left channel, digital zeros on the right
    stalling,  // the tone for one second, then no block at all
};

// The microphones of the machine: the synthetic ones when KIV_TEST_MICROPHONE is set (ids
// "synthetic-microphone-<n>", the first being the default), else PulseAudio's. Fails with a
// sentence when PulseAudio cannot be reached.
foundation::Result<MicrophoneList> listMicrophones();

// A running source of sound blocks; destroying it stops it, after the last delivery has returned.
class SoundSource {
  public:
    using Deliver = std::function<void(media::AudioSampleBuffer)>;
    virtual ~SoundSource() = default;
};

// Opens the microphone with this id (synthetic or PulseAudio's, as listMicrophones() lists them).
// Fails with a sentence naming the microphone when it cannot be opened. `stopped`, when given, is
// called once on the source's thread when the source stops delivering on its own (the stream
// failed or the server went away), also when that comes right after the start, before this has
// returned; it must not destroy the source there.
foundation::Result<std::unique_ptr<SoundSource>> openMicrophone(const std::string& id,
                                                                std::shared_ptr<const CaptureClock> clock,
                                                                SoundSource::Deliver deliver,
                                                                std::function<void()> stopped = nullptr);
// Opens the system sound (KIV_TEST_SYSTEM_SOUND's or the default sink's monitor).
foundation::Result<std::unique_ptr<SoundSource>> openSystemSound(std::shared_ptr<const CaptureClock> clock,
                                                                 SoundSource::Deliver deliver);

// A synthetic source of `kind`, paced by the real time.
// `level` replaces the signal's RMS level, in dBFS.
std::unique_ptr<SoundSource> openSyntheticSound(SyntheticSound kind,
                                                std::shared_ptr<const CaptureClock> clock,
                                                SoundSource::Deliver deliver,
                                                std::optional<double> level = std::nullopt);

}  // namespace kiv::capture
