#pragma once
// The listening session on one microphone: the levels of the selected microphone before and
// between takes, and the host-clock copy of a segment's microphone while the segment records.
#include <filesystem>
#include <string>

#include "kiv/recorder/Audio/microphone_copy_slot.hpp"

namespace kiv::recorder {

class MicLevelMonitor {
  public:
    virtual ~MicLevelMonitor() = default;

    // Starts writing the listening session's sound (AAC in an MPEG-4 audio file, on the host
    // clock) to `url`, and keeps the session on the microphone with this unique identifier until
    // releaseCopy() (the copy hold). Returns at once; failures show only as a missing copy.
    virtual void startCopy(const std::filesystem::path& url, const std::string& microphoneID) = 0;
    // The slot holding the copy in progress.
    virtual MicrophoneCopySlot& copy() = 0;
    // Clears the copy hold: the session returns to its normal microphone or closes.
    virtual void releaseCopy() = 0;
};

}  // namespace kiv::recorder
