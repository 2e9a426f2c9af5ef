#pragma once
// The state of the selected microphone as the recorder model keeps it.
#include <optional>

#include "kiv/recorder/audio/mic_problem.hpp"

namespace kiv::recorder {

class MicrophoneSignal {
  public:
    enum class Case { problem, checking, ready };

    // The watch found a problem. The model only ever receives silent or noisy here.
    static MicrophoneSignal problem(MicProblem problem) { return MicrophoneSignal(Case::problem, problem); }
    // No verdict yet for the selected microphone: the model's value at start and after every
    // change of microphone.
    static MicrophoneSignal checking() { return MicrophoneSignal(Case::checking, {}); }
    // Sound has been heard or a problem has cleared.
    static MicrophoneSignal ready() { return MicrophoneSignal(Case::ready, {}); }

    Case which() const { return case_; }
    // The problem of the problem case; absent in the others.
    std::optional<MicProblem> problemFound() const { return problem_; }

    // Same case, and for a problem the same problem.
    bool operator==(const MicrophoneSignal&) const = default;

  private:
    MicrophoneSignal(Case which, std::optional<MicProblem> problem) : case_(which), problem_(problem) {}
    Case case_;
    std::optional<MicProblem> problem_;
};

}  // namespace kiv::recorder
