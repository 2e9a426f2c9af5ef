#pragma once
// Lets progress lines through at most once per interval.
#include <optional>

namespace kiv::foundation {

class ProgressThrottle {
  public:
    // Without `startingAt` the first call is let through; with it, the interval counts from that
    // instant, as if a line had gone out then.
    explicit ProgressThrottle(double intervalSeconds, std::optional<double> startingAt = std::nullopt)
        : interval_(intervalSeconds), last_(startingAt) {}

    // `now` is a clock reading in seconds, read right before the call. Answers yes when no line has
    // gone out yet, when at least the interval has passed since the last yes, or when `force` asks
    // for it (a final line), and then remembers `now`; a no changes nothing.
    bool shouldSend(double now, bool force = false);

  private:
    double interval_;
    std::optional<double> last_;
};

}  // namespace kiv::foundation
