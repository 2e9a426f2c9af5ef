#pragma once
// The coarse loudness envelope of a sound: for consecutive short windows of mono samples, the
// root-mean-square level and the peak magnitude, with the cache file the host reads it from.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kiv::audio {

class EnvelopeBuilder;

struct Envelope {
    static constexpr double kDefaultWindow = 0.01;  // seconds
    // Marks a window that has not been measured; measured values are 0 or greater.
    static constexpr float kUnknown = -1.0f;

    double window = kDefaultWindow;  // seconds
    std::vector<float> rms;         // per window, linear amplitude with full scale at 1.0
    std::vector<float> peak;        // per window, the largest absolute sample

    Envelope() = default;
    Envelope(double window, std::vector<float> rms, std::vector<float> peak)
        : window(window), rms(std::move(rms)), peak(std::move(peak)) {}

    bool operator==(const Envelope&) const = default;

    // The span the windows cover, not the length of the sound they came from.
    double duration() const { return window * double(rms.size()); }

    // -120 at or below 1e-6 (silence), else 20 log10 of the amplitude.
    static double dB(float amplitude);

    // The power average of the measured windows (the root of the mean of their squared levels) in
    // dB; -120 when no window is measured.
    double meanDB() const;

    // A silence threshold in dB for the editor: 9 dB under the mean, kept within -60 … -18; -40
    // when no window is measured.
    double suggestedThreshold() const;

    // The cache file: the window (64-bit float), the window count n (as a 64-bit float), n rms
    // values, n peak values (32-bit floats), all little-endian, 16 + 8n bytes. Values that are not
    // 0 or greater (unknown windows, not-a-number) are written as 0, so a file never holds them.
    std::vector<uint8_t> encoded() const;
    // Nothing unless the bytes have exactly the length their count field gives.
    static std::optional<Envelope> decode(std::span<const uint8_t> bytes);

    using Builder = EnvelopeBuilder;
};

// Turns a stream of samples, in runs of any size, into windows of a fixed number of samples.
class EnvelopeBuilder {
  public:
    // The samples of one window: sampleRate × window rounded half away from zero, at least 1.
    EnvelopeBuilder(double sampleRate, double window);

    // Measures every window the run completes; keeps the rest for the next run.
    void append(std::span<const float> samples);
    // Measures what is left as one last, shorter window and hands out the envelope.
    Envelope finish();

    const Envelope& envelope() const { return envelope_; }
    size_t samplesPerWindow() const { return samplesPerWindow_; }

  private:
    void measure(const float* samples, size_t count);

    size_t samplesPerWindow_;
    std::vector<float> pending_;  // always fewer than samplesPerWindow_ between calls
    Envelope envelope_;
};

}  // namespace kiv::audio
