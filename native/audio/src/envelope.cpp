/*
 * Converts linear levels to decibels and derives a rounded, clamped silence threshold from their
 * power average.
 */
#include "kiv/audio/envelope.hpp"

#include <algorithm>
#include <cmath>

namespace kiv::audio {
namespace {

constexpr float kSilenceAmplitude = 1e-6f;
constexpr double kSilenceDb = -120.0;

}  // namespace

double Envelope::dB(float amplitude) {
    if (amplitude <= kSilenceAmplitude) return kSilenceDb;
    return 20.0 * std::log10(double(amplitude));
}

double Envelope::meanDB() const {
    double sum = 0;
    size_t count = 0;
    for (const float value : rms) {
        // Skips the unknown marker and not-a-number alike.
        if (!(value >= 0)) continue;
        sum += double(value * value);
        ++count;
    }
    if (count == 0) return kSilenceDb;
    return dB(float(std::sqrt(sum / double(count))));
}

double Envelope::suggestedThreshold() const {
    // meanDB() gives -120 both for silence and for nothing measured, so the unmeasured case is
    // told apart here.
    if (std::none_of(rms.begin(), rms.end(), [](float value) { return value >= 0; })) return -40.0;
    // A mean of -30 dB gives -39; total silence gives -129, raised to -60.
    return std::clamp(std::round(meanDB() - 9.0), -60.0, -18.0);
}

}  // namespace kiv::audio
