#include "kiv/recorder/audio/audio_copies.hpp"

#include "kiv/foundation/files.hpp"

namespace kiv::recorder {

void AudioCopies::remove() const {
    // Removing is part of cleaning up after a take: a copy that is already gone or cannot be
    // removed must not stop the others, and a path that names a folder is never emptied.
    if (microphone) (void)foundation::removeFileOnly(microphone->url);
    if (system) (void)foundation::removeFileOnly(system->url);
    if (captureMicrophone) (void)foundation::removeFileOnly(captureMicrophone->url);
}

}  // namespace kiv::recorder
