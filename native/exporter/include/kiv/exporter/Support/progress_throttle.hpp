#pragma once
// Lets the first progress line through, then at most one per interval.
namespace kiv::exporter {

class ProgressThrottle {
  public:
    // The encode uses 0.25 seconds, audio rendering 0.1 seconds.
    explicit ProgressThrottle(double intervalSeconds) : interval_(intervalSeconds) {}

    // `now` is the continuous clock's reading in seconds, read right before the call. Answers yes
    // for the first call and whenever at least the interval has passed since the last yes, and then
    // remembers `now`; a no changes nothing.
    bool shouldSend(double now);

  private:
    double interval_;
    double last_ = 0;
    bool hasLast_ = false;
};

}  // namespace kiv::exporter
