/*
 * Gives recording outputs and streams process-wide identities and works out how long a recording
 * has been running from its stored start.
 */
#include "kiv/capture/capture_stream.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace kiv::capture {
namespace {

// Both classes draw from this one counter, which hands out 1 first.
uint64_t nextIdentity() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

}  // namespace

RecordingOutput::RecordingOutput(RecordingOutputConfiguration configuration, RecordingOutputDelegate delegate)
    : configuration_(std::move(configuration)), delegate_(std::move(delegate)), identity_(nextIdentity()) {}

void RecordingOutput::setStart(Start start) {
    std::lock_guard lock(startLock_);
    start_ = std::move(start);
}

std::optional<RecordingOutput::Start> RecordingOutput::start() const {
    std::lock_guard lock(startLock_);
    return start_;
}

// Works on a copy of the start, so the clock is read without startLock_. A start 0.2 s ahead of
// the clock gives 0, not -0.2.
std::optional<double> RecordingOutput::secondsSinceStart() const {
    const auto began = start();
    if (!began || !began->clock || !began->time.isNumeric()) return std::nullopt;
    const double since = (began->clock->now() - began->time).seconds();
    if (!std::isfinite(since)) return std::nullopt;
    return std::max(since, 0.0);
}

CaptureStream::CaptureStream() : identity_(nextIdentity()) {}

}  // namespace kiv::capture
