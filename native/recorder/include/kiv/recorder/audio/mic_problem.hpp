#pragma once

namespace kiv::recorder {

// What is wrong with a microphone.
enum class MicProblem {
    silent,     // no sound from the microphone
    noisy,      // steady static heard in the listening session
    noisyTake,  // steady static in the microphone stream the screen recorder is recording
};

}  // namespace kiv::recorder
