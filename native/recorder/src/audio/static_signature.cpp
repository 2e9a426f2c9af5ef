/*
 * Measures decoded sound in two ways and recognises static from its levels. windows() gives the
 * loudness of successive windows, and firstSound() gives the time of the first audible sample.
 * Both hand an accumulator to readInto(), which passes it the reader's chunks one after another,
 * so window and frame counts carry over from chunk to chunk. isStatic() works on the levels alone
 * and calls them static when nearly all are loud and they hardly vary.
 */
#include "kiv/recorder/audio/static_signature.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace kiv::recorder {

namespace {

// Levels of whole windows, the louder channel's RMS, carried across chunks.
class WindowLevels {
  public:
    // Samples are interleaved, one per channel in each frame. It returns true throughout, since it
    // has no reason to end the reading early.
    bool add(std::span<const float> samples, int channels) {
        if (channels < 1) return true;
        const auto count = size_t(channels);
        if (sums_.size() != count) sums_.assign(count, 0.0);
        if (samples.size() < count) return true;
        const size_t frames = samples.size() / count;
        for (size_t frame = 0; frame < frames; ++frame) {
            for (size_t c = 0; c < count; ++c) {
                const double sample = samples[frame * count + c];
                // A NaN or infinity adds nothing, as it would spoil the whole window's sum. Its
                // frame still counts towards the window's length.
                if (std::isfinite(sample)) sums_[c] += sample * sample;
            }
            if (++counter_ == StaticSignature::kWindowFrames) close();
        }
        return true;
    }
    // Frames of a last window that was not filled are left out of the levels.
    std::vector<float> take() { return std::move(levels_); }

  private:
    void close() {
        const double largest = *std::max_element(sums_.begin(), sums_.end());
        const auto rms = float(std::sqrt(largest / double(StaticSignature::kWindowFrames)));
        // Decibels against an amplitude of 1: an RMS of 0.1 gives -20. Zero is set to minus
        // infinity explicitly, and the checks against -150 then drop it.
        levels_.push_back(rms > 0 ? 20 * std::log10(rms) : -std::numeric_limits<float>::infinity());
        std::fill(sums_.begin(), sums_.end(), 0.0);
        counter_ = 0;
    }

    std::vector<double> sums_;
    int64_t counter_ = 0;
    std::vector<float> levels_;
};

// The frame of the first audible sample, carried across chunks.
class FirstAudible {
  public:
    bool add(std::span<const float> samples, int channels) {
        if (channels < 1) return true;
        for (size_t i = 0; i < samples.size(); ++i) {
            const float sample = samples[i];
            // The comparison is per sample, so one audible channel is enough.
            if (std::isfinite(sample) && std::abs(sample) > StaticSignature::kAudibleThreshold) {
                // Integer division turns a sample index into a frame: in stereo, sample 5 after
                // 1024 earlier frames is frame 1026. Returning false asks the reader to stop.
                found_ = offset_ + int64_t(i) / channels;
                return false;
            }
        }
        offset_ += int64_t(samples.size()) / channels;
        return true;
    }
    std::optional<double> seconds() const {
        if (!found_) return std::nullopt;
        return double(*found_) / PCMReader::kSampleRate;
    }

  private:
    std::optional<int64_t> found_;
    int64_t offset_ = 0;
};

template <class Accumulator, class Input>
foundation::Status readInto(Input& input, double seconds, Accumulator& accumulator) {
    const auto consumer = [&](std::span<const float> samples, int channels) {
        return accumulator.add(samples, channels);
    };
    // An open source is read by frame count, a path by seconds. The branch is chosen at compile
    // time, so each input needs only its own read overload.
    if constexpr (std::is_same_v<Input, PCMReader::Source>)
        return PCMReader::read(input, PCMReader::frameCount(seconds), consumer);
    else
        return PCMReader::read(input, seconds, consumer);
}

template <class Input>
foundation::Result<std::vector<float>> windowsOf(Input& input, double seconds) {
    WindowLevels levels;
    if (auto status = readInto(input, seconds, levels); !status) return status.error();
    return levels.take();
}

template <class Input>
foundation::Result<std::optional<double>> firstSoundOf(Input& input, double seconds) {
    FirstAudible first;
    if (auto status = readInto(input, seconds, first); !status) return status.error();
    // Sound without an audible sample is a success with no value, distinct from a failed read.
    return first.seconds();
}

}  // namespace

foundation::Result<std::vector<float>> StaticSignature::windows(const std::filesystem::path& file,
                                                                double seconds) {
    return windowsOf(file, seconds);
}

foundation::Result<std::vector<float>> StaticSignature::windows(PCMReader::Source& source, double seconds) {
    return windowsOf(source, seconds);
}

foundation::Result<std::optional<double>> StaticSignature::firstSound(const std::filesystem::path& file,
                                                                      double seconds) {
    return firstSoundOf(file, seconds);
}

foundation::Result<std::optional<double>> StaticSignature::firstSound(PCMReader::Source& source,
                                                                      double seconds) {
    return firstSoundOf(source, seconds);
}

bool StaticSignature::isStatic(std::span<const float> levels) {
    std::vector<float> kept;
    kept.reserve(levels.size());
    for (const float level : levels)
        if (level > -150.0F) kept.push_back(level);  // NaN and digital silence fall out here
    std::sort(kept.begin(), kept.end());
    const size_t n = kept.size();
    // Fewer than 16 audible windows are too few to judge and count as not static.
    if (n < 16) return false;
    const auto loud =
        size_t(std::count_if(kept.begin(), kept.end(), [](float level) { return level > -15.0F; }));
    // At least 95 percent must be louder than -15 dB: of 20 windows, 19 pass and 18 do not.
    if (0.95 * double(n) > double(loud)) return false;
    // Compares the levels a tenth from either end of the sorted list, so a few outliers do not
    // matter. With 20 windows these are entries 18 and 2: -9 and -12 dB differ by 3 and mean
    // static, -5 and -14 differ by 9 and do not.
    return kept[(9 * n) / 10] - kept[n / 10] <= 4.0F;
}

}  // namespace kiv::recorder
