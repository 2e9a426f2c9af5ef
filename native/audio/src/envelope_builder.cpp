#include <algorithm>
#include <cmath>

#include "kiv/audio/envelope.hpp"

namespace kiv::audio {
namespace {

// Far beyond any real window, and small enough to convert to an integer safely.
constexpr double kMaxSamplesPerWindow = 1e9;

size_t windowSamples(double sampleRate, double window) {
    const double samples = std::round(sampleRate * window);
    if (!(samples >= 1)) return 1;
    return size_t(std::min(samples, kMaxSamplesPerWindow));
}

}  // namespace

EnvelopeBuilder::EnvelopeBuilder(double sampleRate, double window)
    : samplesPerWindow_(windowSamples(sampleRate, window)), envelope_(window, {}, {}) {
    // pending_ never holds a whole window, so one window's room is all it ever needs.
    pending_.reserve(std::min<size_t>(samplesPerWindow_, size_t(1) << 20));
}

void EnvelopeBuilder::measure(const float* samples, size_t count) {
    // Eight running sums let the compiler keep the loop in vector registers; the sum is kept in
    // double so that a window's level is exact to far below the 0.01 dB anyone can hear.
    double sums[8] = {};
    float peaks[8] = {};
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (size_t lane = 0; lane < 8; ++lane) {
            const float value = samples[i + lane];
            sums[lane] += double(value) * double(value);
            peaks[lane] = std::max(peaks[lane], std::fabs(value));
        }
    }
    for (; i < count; ++i) {
        sums[0] += double(samples[i]) * double(samples[i]);
        peaks[0] = std::max(peaks[0], std::fabs(samples[i]));
    }
    double sum = 0;
    float peak = 0;
    for (size_t lane = 0; lane < 8; ++lane) {
        sum += sums[lane];
        peak = std::max(peak, peaks[lane]);
    }
    envelope_.rms.push_back(float(std::sqrt(sum / double(count))));
    envelope_.peak.push_back(peak);
}

void EnvelopeBuilder::append(std::span<const float> samples) {
    if (samples.empty()) return;
    const float* next = samples.data();
    size_t left = samples.size();
    if (!pending_.empty()) {
        const size_t take = std::min(left, samplesPerWindow_ - pending_.size());
        pending_.insert(pending_.end(), next, next + take);
        next += take;
        left -= take;
        if (pending_.size() == samplesPerWindow_) {
            measure(pending_.data(), pending_.size());
            pending_.clear();
        }
    }
    // Whole windows are measured where they lie, never copied.
    while (left >= samplesPerWindow_) {
        measure(next, samplesPerWindow_);
        next += samplesPerWindow_;
        left -= samplesPerWindow_;
    }
    pending_.insert(pending_.end(), next, next + left);
}

Envelope EnvelopeBuilder::finish() {
    if (!pending_.empty()) {
        measure(pending_.data(), pending_.size());
        pending_.clear();
    }
    return envelope_;
}

}  // namespace kiv::audio
