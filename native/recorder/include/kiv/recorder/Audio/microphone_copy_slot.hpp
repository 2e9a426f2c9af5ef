#pragma once
// The listening session's copy of a segment's microphone, written on the host clock beside the
// segment as "screen-<n>.capture-microphone.m4a". Holds at most one copy at a time.
#include <optional>

#include "kiv/recorder/Audio/audio_copies.hpp"

namespace kiv::recorder {

class MicrophoneCopySlot {
  public:
    virtual ~MicrophoneCopySlot() = default;

    // Blocks until the copy in progress has ended and its file is finished, and empties the slot.
    // None when no copy ran, when no buffer could be placed on the host clock or when the file
    // cannot be written.
    virtual std::optional<AudioCopies::HostCopy> finish() = 0;
    // Blocks until the copy in progress is cancelled and its file deleted, and empties the slot.
    virtual void discard() = 0;
};

}  // namespace kiv::recorder
