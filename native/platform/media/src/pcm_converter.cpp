#include "kiv/media/pcm_converter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "ffmpeg.hpp"

extern "C" {
#include <libavutil/opt.h>
}

namespace kiv::media {

struct PcmConverter::State {
    ffmpeg::ResamplerPtr resampler;
    double inRate = 0;  // as given to the resampler (both rates scaled alike, see make)
    double outRate = 0;
};

namespace {

// The resampler takes whole rates. A fractional input rate (44100.5) is scaled up together with the
// output rate until it is whole, which keeps the ratio, and so the pitch, exact.
bool wholeRates(double from, double to, int& fromWhole, int& toWhole) {
    for (const double factor : {1.0, 2.0, 4.0, 5.0, 10.0, 100.0, 1000.0}) {
        const double a = from * factor;
        const double b = to * factor;
        if (a > 2e9 || b > 2e9) break;
        if (std::fabs(a - std::round(a)) < 1e-6 && std::fabs(b - std::round(b)) < 1e-6) {
            fromWhole = int(std::lround(a));
            toWhole = int(std::lround(b));
            return fromWhole > 0 && toWhole > 0;
        }
    }
    return false;
}

}  // namespace

PcmConverter::PcmConverter(PcmFormat from, PcmFormat to, std::unique_ptr<State> state)
    : from_(from), to_(to), state_(std::move(state)) {}

PcmConverter::~PcmConverter() = default;

std::unique_ptr<PcmConverter> PcmConverter::make(const PcmFormat& from, const PcmFormat& to) {
    if (from.channels <= 0 || to.channels <= 0 || from.channels > 64 || to.channels > 64) return nullptr;
    if (!std::isfinite(from.sampleRate) || !std::isfinite(to.sampleRate) || from.sampleRate <= 0 ||
        to.sampleRate <= 0)
        return nullptr;
    int inRate = 0;
    int outRate = 0;
    if (!wholeRates(from.sampleRate, to.sampleRate, inRate, outRate)) return nullptr;

    ffmpeg::FramePtr description = ffmpeg::makeFrame();
    if (!description) return nullptr;
    description->format = from.interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
    description->sample_rate = inRate;
    ffmpeg::setDefaultChannelLayout(description.get(), from.channels);
    auto state = std::make_unique<State>();
    state->resampler = ffmpeg::makeAudioResampler(
        description.get(), to.channels, to.interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP, outRate);
    if (!state->resampler) return nullptr;
    // Offline work, so the resampler may take its time: a longer filter than the default.
    SwrContext* resampler = state->resampler.get();
    swr_close(resampler);
    if (av_opt_set_int(resampler, "filter_size", 64, 0) < 0) return nullptr;
    if (from.channels == 1 && to.channels == 2) {
        // The default remix lowers a centre channel by 3 dB on each side; mono sound is copied to
        // both channels unchanged instead.
        const std::array<double, 2> matrix{1.0, 1.0};
        if (swr_set_matrix(resampler, matrix.data(), 1) < 0) return nullptr;
    }
    if (swr_init(resampler) < 0) return nullptr;
    state->inRate = inRate;
    state->outRate = outRate;
    return std::unique_ptr<PcmConverter>(new PcmConverter(from, to, std::move(state)));
}

foundation::Result<PcmConverted> PcmConverter::convert(std::span<float* const> output, uint32_t capacity,
                                                       const std::function<PcmInputBlock(uint32_t)>& input) {
    using foundation::Error;
    uint32_t produced = 0;
    if (ended_) return PcmConverted{0, true};
    const size_t outPlanes = to_.interleaved ? 1 : size_t(to_.channels);
    const size_t inPlanes = from_.interleaved ? 1 : size_t(from_.channels);
    if (output.size() < outPlanes) return Error{"The output block has fewer buffers than channels."};
    std::vector<uint8_t*> out(outPlanes);
    std::vector<const uint8_t*> in(inPlanes);
    float dummy = 0;
    std::vector<const uint8_t*> none(inPlanes, reinterpret_cast<const uint8_t*>(&dummy));
    SwrContext* resampler = state_->resampler.get();

    auto place = [&] {
        for (size_t p = 0; p < outPlanes; ++p) {
            const size_t offset = to_.interleaved ? size_t(produced) * size_t(to_.channels) : produced;
            out[p] = reinterpret_cast<uint8_t*>(output[p] + offset);
        }
    };
    auto failed = [](int status) {
        return Error{"The sound could not be resampled: " + ffmpeg::errorText(status) + "."};
    };

    while (produced < capacity) {
        const int space = int(capacity - produced);
        place();
        // What the resampler already holds comes out first, without taking more input.
        int count = swr_convert(resampler, out.data(), space, none.data(), 0);
        if (count < 0) return failed(count);
        if (count > 0) {
            produced += uint32_t(count);
            continue;
        }
        if (!inputEnded_) {
            const double needed = std::ceil(double(space) * state_->inRate / state_->outRate);
            const auto wanted = uint32_t(std::clamp(needed, 1.0, 4096.0));
            const PcmInputBlock block = input(wanted);
            if (block.frames == 0 || block.buffers.size() < inPlanes) {
                inputEnded_ = true;
                continue;
            }
            for (size_t p = 0; p < inPlanes; ++p) in[p] = reinterpret_cast<const uint8_t*>(block.buffers[p]);
            count = swr_convert(resampler, out.data(), space, in.data(), int(block.frames));
            if (count < 0) return failed(count);
            produced += uint32_t(count);
            continue;
        }
        // The input has ended: what the resampler still holds (its filter's tail) comes out.
        count = swr_convert(resampler, out.data(), space, nullptr, 0);
        if (count < 0) return failed(count);
        produced += uint32_t(count);
        if (count == 0) {
            ended_ = true;
            break;
        }
    }
    return PcmConverted{produced, ended_};
}

}  // namespace kiv::media
