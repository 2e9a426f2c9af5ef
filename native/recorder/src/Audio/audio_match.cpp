/*
 * Reduces sound to a coarse loudness envelope and finds the shift at which two envelopes agree
 * best. The PCM reader hands blocks of samples to an accumulator, which carries its partial sum
 * from one block to the next, and the finished values are moved out once reading succeeds. The lag
 * search then scores shifts by normalized correlation, so a constant offset or a different volume
 * does not change the ranking.
 */
#include "kiv/recorder/Audio/audio_match.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace kiv::recorder {

namespace {

class Envelope {
  public:
    // Each frame counts with its loudest channel: a stereo frame of 0.2 and -0.5 adds 0.5. One
    // envelope value is the mean of kEnvelopeFrames such peaks. Samples left over after the last
    // whole frame of a block are dropped.
    bool add(std::span<const float> samples, int channels) {
        if (channels < 1) return true;
        const auto count = size_t(channels);
        const size_t frames = samples.size() / count;
        for (size_t frame = 0; frame < frames; ++frame) {
            float peak = 0;
            for (size_t c = 0; c < count; ++c) {
                const float sample = samples[frame * count + c];
                // A NaN or infinity counts as silence here, since adding one would spoil the whole
                // running sum.
                if (std::isfinite(sample)) peak = std::max(peak, std::abs(sample));
            }
            sum_ += peak;
            if (++count_ == AudioMatch::kEnvelopeFrames) {
                values_.push_back(sum_ / float(AudioMatch::kEnvelopeFrames));
                sum_ = 0;
                count_ = 0;
            }
        }
        return true;
    }
    // Frames that have not yet filled a whole envelope value are left out, so the tail of the
    // sound may be missing.
    std::vector<float> take() { return std::move(values_); }

  private:
    float sum_ = 0;
    int64_t count_ = 0;
    std::vector<float> values_;
};

// Sums over one overlap, in double precision, with two interleaved accumulators apiece so the
// additions do not all wait on one another.
struct OverlapSums {
    double x = 0, y = 0, xy = 0, xx = 0, yy = 0;
};

OverlapSums sumOverlap(const float* x, const float* y, size_t n) {
    double sx[2] = {0, 0}, sy[2] = {0, 0}, sxy[2] = {0, 0}, sxx[2] = {0, 0}, syy[2] = {0, 0};
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        for (size_t k = 0; k < 2; ++k) {
            const double a = x[i + k];
            const double b = y[i + k];
            sx[k] += a;
            sy[k] += b;
            sxy[k] += a * b;
            sxx[k] += a * a;
            syy[k] += b * b;
        }
    }
    // An odd last element goes to the first accumulator pair.
    for (; i < n; ++i) {
        const double a = x[i];
        const double b = y[i];
        sx[0] += a;
        sy[0] += b;
        sxy[0] += a * b;
        sxx[0] += a * a;
        syy[0] += b * b;
    }
    return {sx[0] + sx[1], sy[0] + sy[1], sxy[0] + sxy[1], sxx[0] + sxx[1], syy[0] + syy[1]};
}

template <class Input>
foundation::Result<std::vector<float>> envelopeOf(Input& input, double seconds) {
    Envelope envelope;
    const auto consumer = [&](std::span<const float> samples, int channels) {
        return envelope.add(samples, channels);
    };
    foundation::Status status;
    if constexpr (std::is_same_v<Input, PCMReader::Source>)
        status = PCMReader::read(input, PCMReader::frameCount(seconds), consumer);
    else
        status = PCMReader::read(input, seconds, consumer);
    // A failed read returns its error and discards the values gathered so far.
    if (!status) return status.error();
    return envelope.take();
}

}  // namespace

foundation::Result<std::vector<float>> AudioMatch::envelope(const std::filesystem::path& file,
                                                            double seconds) {
    return envelopeOf(file, seconds);
}

foundation::Result<std::vector<float>> AudioMatch::envelope(PCMReader::Source& source, double seconds) {
    return envelopeOf(source, seconds);
}

// A lag pairs first[i + lag] with second[i], so a peak at 15 in the first and 5 in the second
// matches at lag 10. The result is empty when no lag leaves enough overlap.
std::optional<AudioMatch::Match> AudioMatch::bestLag(std::span<const float> first,
                                                     std::span<const float> second, int maxLag) {
    const auto countFirst = int64_t(first.size());
    const auto countSecond = int64_t(second.size());
    std::optional<Match> best;
    for (int64_t lag = -int64_t(std::max(maxLag, 0)); lag <= int64_t(std::max(maxLag, 0)); ++lag) {
        // These bounds keep both indexes inside their arrays. With 100 values on each side, lag 10
        // covers 0 to 90 and lag -10 covers 10 to 100.
        const int64_t from = std::max<int64_t>(0, -lag);
        const int64_t to = std::min(countSecond, countFirst - lag);
        if (to - from < kMinimumOverlap) continue;
        const auto n = size_t(to - from);
        const OverlapSums sums = sumOverlap(first.data() + from + lag, second.data() + from, n);
        const double count = double(n);
        const double meanX = sums.x / count;
        const double meanY = sums.y / count;
        // The variances and the covariance are all left undivided by the count, which cancels out
        // in the score.
        const double varianceX = sums.xx - count * meanX * meanX;
        const double varianceY = sums.yy - count * meanY * meanY;
        // A flat envelope has no variance, so it scores 0 instead of dividing by zero.
        const double score = varianceX > 0 && varianceY > 0
                                 ? (sums.xy - count * meanX * meanY) / std::sqrt(varianceX * varianceY)
                                 : 0.0;
        // The strict comparison keeps the earliest lag on a tie, which is the most negative one.
        if (!best || float(score) > best->score) best = Match{int(lag), float(score)};
    }
    return best;
}

}  // namespace kiv::recorder
