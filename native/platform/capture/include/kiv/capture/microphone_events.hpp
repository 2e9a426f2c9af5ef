#pragma once
// Microphones connected to and disconnected from the sound server while the program runs.
#include <functional>
#include <memory>
#include <string>

#include "kiv/foundation/result.hpp"

namespace kiv::capture {

class MicrophoneEvents {
  public:
    // Called with the microphone's id (as listMicrophones() gives it), on the watcher's own thread.
    using Handler = std::function<void(const std::string& id)>;

    // Watches PulseAudio's sources (a sink's monitor is not a microphone) until destroyed. Fails
    // with a sentence when the server cannot be reached within 2 s.
    static foundation::Result<std::unique_ptr<MicrophoneEvents>> watch(Handler connected,
                                                                       Handler disconnected);

    virtual ~MicrophoneEvents() = default;
};

}  // namespace kiv::capture
