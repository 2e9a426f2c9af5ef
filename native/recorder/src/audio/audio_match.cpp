/*
 * Reduces a sound to a short list of loudness values and finds the shift at which two such lists
 * resemble each other most. The PCM reader hands chunks of samples to an accumulator, which turns
 * them into the list. The search then slides one list along the other and scores each shift by the
 * correlation of the part they share. Correlation ignores a constant offset and a constant gain,
 * so a quieter recording of the same sound still scores high.
 */
#include "kiv/recorder/audio/audio_match.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace kiv::recorder {

namespace {

// Builds the list from chunks of any size. Each frame counts with its loudest channel, and each
// full group of kEnvelopeFrames frames gives one value, the mean of those peaks. The running sum
// and count live across calls, so a group may span two chunks; a last group that never fills gives
// no value.
class Envelope {
  public:
    bool add(std::span<const float> samples, int channels) {
        // Without a channel count the samples cannot be split into frames, so the chunk is passed
        // over.
        if (channels < 1) return true;
        const auto count = size_t(channels);
        // The division drops an incomplete last frame: 7 samples in 2 channels make 3 frames.
        const size_t frames = samples.size() / count;
        for (size_t frame = 0; frame < frames; ++frame) {
            float peak = 0;
            for (size_t c = 0; c < count; ++c) {
                const float sample = samples[frame * count + c];
                // A NaN or infinite sample counts as silence, since adding one would spoil the
                // whole group's mean.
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
    // Moves the list out, so it is taken once, after the last chunk.
    std::vector<float> take() { return std::move(values_); }

  private:
    float sum_ = 0;
    int64_t count_ = 0;
    std::vector<float> values_;
};

// Sums over one overlap, in double precision. Two vector accumulators of four lanes apiece keep the
// additions independent of one another; the lanes are added up at the end. Each is built twice, for
// processors with and without 256-bit vectors, and picked when the program loads.
using Double4 = double __attribute__((vector_size(32)));
using Float4 = float __attribute__((vector_size(16)));

double laneTotal(const Double4 (&lanes)[2]) {
    double values[8];
    // The eight lanes are added in a fixed order, lanes of equal position first.
    std::memcpy(values, lanes, sizeof values);
    return ((values[0] + values[4]) + (values[1] + values[5])) +
           ((values[2] + values[6]) + (values[3] + values[7]));
}

// Sum and sum of squares of one list's stretch.
struct SingleSums {
    double sum = 0, squares = 0;
};

__attribute__((target_clones("avx2", "default"))) SingleSums sumSingle(const float* x, size_t n) {
    Double4 sum[2] = {}, squares[2] = {};
    size_t i = 0;
    // Eight values a round, four to each accumulator: for n = 19 this loop takes 16 and the plain
    // loop below the last 3.
    for (; i + 8 <= n; i += 8) {
        for (size_t k = 0; k < 2; ++k) {
            Float4 fx;
            // Copied in because x may start at any float, while a vector load through a pointer
            // would expect 16-byte alignment.
            std::memcpy(&fx, x + i + 4 * k, sizeof fx);
            const Double4 a = __builtin_convertvector(fx, Double4);
            sum[k] += a;
            squares[k] += a * a;
        }
    }
    SingleSums sums{laneTotal(sum), laneTotal(squares)};
    for (; i < n; ++i) {
        const double a = x[i];
        sums.sum += a;
        sums.squares += a * a;
    }
    return sums;
}

// The sums of the first list's stretch with the sum of products against the second's.
struct CrossSums {
    SingleSums x;
    double xy = 0;
};

__attribute__((target_clones("avx2", "default"))) CrossSums sumCross(const float* x, const float* y,
                                                                     size_t n) {
    Double4 sx[2] = {}, sxx[2] = {}, sxy[2] = {};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (size_t k = 0; k < 2; ++k) {
            Float4 fx;
            Float4 fy;
            std::memcpy(&fx, x + i + 4 * k, sizeof fx);
            std::memcpy(&fy, y + i + 4 * k, sizeof fy);
            const Double4 a = __builtin_convertvector(fx, Double4);
            const Double4 b = __builtin_convertvector(fy, Double4);
            sx[k] += a;
            sxx[k] += a * a;
            sxy[k] += a * b;
        }
    }
    CrossSums sums{{laneTotal(sx), laneTotal(sxx)}, laneTotal(sxy)};
    for (; i < n; ++i) {
        const double a = x[i];
        sums.x.sum += a;
        sums.x.squares += a * a;
        sums.xy += a * double(y[i]);
    }
    return sums;
}

// One body for both kinds of input: an open source is read by a number of frames, a file by
// seconds. If reading fails, the part of the list already built is dropped and the error returned.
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

// A lag pairs entry i of the second list with entry i + lag of the first. A peak at 1500 in the
// first and at 1200 in the second therefore gives a lag of 300, and a negative lag means the
// second list begins before the first. The result is empty if no lag leaves an overlap of
// kMinimumOverlap entries.
std::optional<AudioMatch::Match> AudioMatch::bestLag(std::span<const float> first,
                                                     std::span<const float> second, int maxLag) {
    const auto countFirst = int64_t(first.size());
    const auto countSecond = int64_t(second.size());
    std::optional<Match> best;
    // The second list's stretch stays the same over the lags where it lies wholly inside the first;
    // its sums are taken again only when the stretch changes.
    int64_t secondFrom = -1;
    int64_t secondTo = -1;
    SingleSums secondSums;
    for (int64_t lag = -int64_t(std::max(maxLag, 0)); lag <= int64_t(std::max(maxLag, 0)); ++lag) {
        // The overlap in the second list's indices, cut so that both i and i + lag stay in range.
        // With 17000 and 15000 entries, a lag of -2000 gives 2000 to 15000, and lags from 0 to
        // 2000 give the whole second list.
        const int64_t from = std::max<int64_t>(0, -lag);
        const int64_t to = std::min(countSecond, countFirst - lag);
        if (to - from < kMinimumOverlap) continue;
        const auto n = size_t(to - from);
        if (from != secondFrom || to != secondTo) {
            secondSums = sumSingle(second.data() + from, n);
            secondFrom = from;
            secondTo = to;
        }
        const CrossSums sums = sumCross(first.data() + from + lag, second.data() + from, n);
        const double count = double(n);
        const double meanX = sums.x.sum / count;
        const double meanY = secondSums.sum / count;
        // The sum of squares less n times the squared mean is n times the variance: for 1, 2, 3 it
        // is 14 - 3 * 4 = 2. The covariance below carries the same factor n, so it cancels in the
        // score.
        const double varianceX = sums.x.squares - count * meanX * meanX;
        const double varianceY = secondSums.squares - count * meanY * meanY;
        // A constant stretch has no variance; it scores 0 instead of dividing by zero.
        const double score = varianceX > 0 && varianceY > 0
                                 ? (sums.xy - count * meanX * meanY) / std::sqrt(varianceX * varianceY)
                                 : 0.0;
        // Only a higher score replaces the best, so on a tie the lowest lag stays. The first lag
        // with enough overlap is taken whatever its score, so the caller must judge whether the
        // score is good enough.
        if (!best || float(score) > best->score) best = Match{int(lag), float(score)};
    }
    return best;
}

}  // namespace kiv::recorder
