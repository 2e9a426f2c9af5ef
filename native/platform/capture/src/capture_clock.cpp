/*
 * Expresses capture times as a host clock reading plus a fixed offset, so times can be moved
 * between clocks by the difference of their offsets.
 */
#include "kiv/capture/capture_clock.hpp"

namespace kiv::capture {

namespace {
// Offsets and readings are kept in nanoseconds, the resolution of clock_gettime.
constexpr int32_t kNanoseconds = 1'000'000'000;
}  // namespace

// An offset that is not numeric becomes zero, so it cannot spoil the sum in now() or the
// difference in convertTime().
CaptureClock::CaptureClock(foundation::MediaTime offsetFromHost, const foundation::Clock& host)
    : offset_(offsetFromHost.isNumeric() ? offsetFromHost : foundation::MediaTime::zero()), host_(host) {}

std::shared_ptr<const CaptureClock> CaptureClock::host() {
    static const auto kClock = std::make_shared<const CaptureClock>(foundation::MediaTime::zero());
    return kClock;
}

std::shared_ptr<const CaptureClock> CaptureClock::stream(double offsetFromHost,
                                                         const foundation::Clock& host) {
    return std::make_shared<const CaptureClock>(
        foundation::MediaTime::fromSeconds(offsetFromHost, kNanoseconds), host);
}

foundation::MediaTime CaptureClock::now() const {
    return foundation::MediaTime::fromSeconds(host_.now(), kNanoseconds) + offset_;
}

// With offsets of 2 s for `from` and 5 s for `to`, a time of 10 s becomes 13 s.
foundation::MediaTime convertTime(const foundation::MediaTime& time, const CaptureClock& from,
                                  const CaptureClock& to) {
    if (!time.isNumeric()) return foundation::MediaTime::invalid();
    return time + (to.offsetFromHost() - from.offsetFromHost());
}

}  // namespace kiv::capture
