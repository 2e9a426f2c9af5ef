#pragma once
// Clocks in seconds.
#include <atomic>
#include <mutex>

namespace kiv::foundation {

class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;
};

// CLOCK_MONOTONIC: the host clock, stops while the machine sleeps.
class HostClock : public Clock {
public:
    double now() const override;
    static const HostClock& shared();
};

// CLOCK_BOOTTIME: keeps counting through sleep.
class ContinuousClock : public Clock {
public:
    double now() const override;
    static const ContinuousClock& shared();
};

// CLOCK_REALTIME: seconds since 1970.
class WallClock : public Clock {
public:
    double now() const override;
    static const WallClock& shared();
};

// A clock that moves only when a test moves it.
class VirtualClock : public Clock {
public:
    explicit VirtualClock(double start = 0) : now_(start) {}
    double now() const override;
    void advance(double seconds);
    void set(double seconds);

private:
    mutable std::mutex mutex_;
    double now_;
};

double hostSeconds();
double continuousSeconds();
double wallSeconds();

}  // namespace kiv::foundation
