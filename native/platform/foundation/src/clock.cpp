/*
 * Reads the kernel's clocks as seconds in a double and offers each reading through a clock object
 * with one shared instance. VirtualClock instead returns a time its callers set or advance, under
 * a mutex so several threads may use it.
 */
#include "kiv/foundation/clock.hpp"

#include <time.h>

namespace kiv::foundation {

namespace {

double seconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

double hostSeconds() {
    return seconds(CLOCK_MONOTONIC);
}
// Goes on counting while the machine is suspended, which CLOCK_MONOTONIC does not.
double continuousSeconds() {
    return seconds(CLOCK_BOOTTIME);
}
// May jump either way when the system time is set.
double wallSeconds() {
    return seconds(CLOCK_REALTIME);
}

double HostClock::now() const {
    return hostSeconds();
}
const HostClock& HostClock::shared() {
    static const HostClock kClock;
    return kClock;
}

double ContinuousClock::now() const {
    return continuousSeconds();
}
const ContinuousClock& ContinuousClock::shared() {
    static const ContinuousClock kClock;
    return kClock;
}

double WallClock::now() const {
    return wallSeconds();
}
const WallClock& WallClock::shared() {
    static const WallClock kClock;
    return kClock;
}

double VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void VirtualClock::advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
}

void VirtualClock::set(double seconds) {
    std::lock_guard lock(mutex_);
    now_ = seconds;
}

}  // namespace kiv::foundation
