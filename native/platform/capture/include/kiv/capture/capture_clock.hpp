#pragma once
// The clocks that stamp captured media. Every capture stream stamps its frames and sound on its
// own synchronisation clock, which runs at the rate of the host clock (CLOCK_MONOTONIC) from a
// fixed offset. Times taken on different clocks are compared only after converting them onto one
// clock with convertTime().
#include <memory>

#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/media_time.hpp"

namespace kiv::capture {

class CaptureClock {
  public:
    // A clock whose time is the host clock's time plus offsetFromHost. `host` is where now() reads
    // the host clock: the real one unless a test hands in a virtual clock, which must outlive this
    // one. An offset that is not a number counts as zero.
    explicit CaptureClock(foundation::MediaTime offsetFromHost,
                          const foundation::Clock& host = foundation::HostClock::shared());

    // The host time clock itself (offset zero), shared by everyone who stamps on it.
    static std::shared_ptr<const CaptureClock> host();
    // A stream clock: offsetFromHost seconds ahead of the host clock (negative: behind it).
    static std::shared_ptr<const CaptureClock> stream(
        double offsetFromHost, const foundation::Clock& host = foundation::HostClock::shared());

    // Seconds to add to a host-clock time to get the same instant on this clock.
    const foundation::MediaTime& offsetFromHost() const { return offset_; }
    // The current time on this clock, in nanoseconds.
    foundation::MediaTime now() const;

  private:
    foundation::MediaTime offset_;
    const foundation::Clock& host_;
};

// The same instant as `time` (taken on `from`) on `to`. Invalid when `time` is not numeric; the
// result keeps `time`'s timescale when the offsets fit it exactly, else the finer timescale.
foundation::MediaTime convertTime(const foundation::MediaTime& time, const CaptureClock& from,
                                  const CaptureClock& to);

}  // namespace kiv::capture
