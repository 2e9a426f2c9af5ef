#pragma once
// The parts of "audio.envelope" (Loudness::run, in loudness.hpp) that stand on their own.
#include <mutex>

namespace kiv::media_helper {

// Thins the analyzer's progress, which arrives from several decoding threads at once, to lines at
// least 0.02 apart, plus the first report of completion.
class ProgressThrottle {
  public:
    // Whether a line goes out for this fraction; a fraction below the last one sent never does.
    bool admit(double fraction);

  private:
    std::mutex lock_;
    double last_ = -1;
};

}  // namespace kiv::media_helper
