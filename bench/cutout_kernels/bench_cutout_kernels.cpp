// Times the cut-out engine's per-frame kernels on synthetic frames at 1080p and 4K: the matte, the
// colour conversion of standard-range and HLG frames, and the worst corrections frame (10000
// soft points of radius 0.1 at 1080p). libswscale converting the same 10-bit frames to BGRA is the
// peer of the conversion. Prints the best of several runs of each, in milliseconds.
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include <time.h>

#include "kiv/compute/device.hpp"
#include "kiv/cutout/correction_renderer.hpp"
#include "kiv/cutout/gpu_color_converter.hpp"
#include "kiv/cutout/metal_matte.hpp"

namespace {
using kiv::compute::BGRA8;
using kiv::compute::ComputeDevice;
using kiv::compute::PlaneView;
using kiv::cutout::CorrectionRenderer;
using kiv::cutout::CorrectionStroke;
using kiv::cutout::CorrectionTextures;
using kiv::cutout::GPUColorConverter;
using kiv::cutout::MetalMatte;
using kiv::media::PixelBuffer;
using kiv::media::PixelFormat;

// The warm-up call in measure is not among these runs, and the processor mean divides by the same
// count.
constexpr int kRuns = 15;

// The two figures are different statistics: best is the minimum over the runs, cpu their mean. cpu
// can be larger than best when work is spread over threads: four threads busy for 5 ms each give
// about 20 ms of cpu beside 5 ms of wall time.
struct Timing {
    // Starts above any real run, so that the first one always replaces it.
    double best = 1e30;  // wall-clock milliseconds, best run
    double cpu = 0;      // processor milliseconds of all threads, mean per run
};

// The clock sums the time of all threads in the process, so worker threads that a kernel starts
// are counted along with the caller. Only the difference of two readings is of use.
double processCpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Wall time shows what a frame costs on this machine as loaded; processor time, which load hardly
// changes, shows the work itself (divided by the cores, an idle machine's wall time at best).
Timing measure(const std::function<void()>& work) {
    work();  // warm-up: tables, pool buffers, threads
    Timing timing;
    // Read after the warm-up, so that one-off setup does not enter the mean.
    const double cpuStart = processCpuMilliseconds();
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        timing.best = std::min(timing.best, took.count());
    }
    // The difference covers the whole loop: 300 ms over 15 runs gives 20 ms per run.
    timing.cpu = (processCpuMilliseconds() - cpuStart) / kRuns;
    return timing;
}

// Never returns, so a caller may use a result straight after the check that leads here.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_cutout_kernels: %s\n", what.c_str());
    std::exit(1);
}

// A 10-bit frame with a soft picture in it: gradients and a moving-looking pattern.
PixelBuffer yuvFrame(int32_t width, int32_t height, const kiv::media::ColorAttachments& tags) {
    auto buffer = PixelBuffer::create(width, height, PixelFormat::x420);
    if (!buffer) fail(buffer.error().message);
    for (int32_t y = 0; y < height; ++y) {
        // Rows are found through bytesPerRow, not the width, because a row may be padded.
        auto* luma = reinterpret_cast<uint16_t*>(buffer->baseAddress(0) + size_t(y) * buffer->bytesPerRow(0));
        // Luma stays within 64 to 939, the limited range of 10 bits, and the shift puts it in the
        // upper ten bits of the 16-bit sample. At x 960, y 540 of a 1080p frame: 438 + 150 = 588,
        // plus 64 is 652, stored as 41728. The remainder makes the ramp start again where the sum
        // reaches 876.
        for (int32_t x = 0; x < width; ++x)
            luma[x] = uint16_t((64 + (x * 876 / width + y * 300 / height) % 876) << 6);
    }
    // Chroma has half the size in both directions; rounding up covers the last row and column of
    // an odd size.
    for (int32_t y = 0; y < (height + 1) / 2; ++y) {
        auto* chroma =
            reinterpret_cast<uint16_t*>(buffer->baseAddress(1) + size_t(y) * buffer->bytesPerRow(1));
        for (int32_t x = 0; x < (width + 1) / 2; ++x) {
            // The two chroma samples lie side by side in one plane. x stops at half the width, so
            // the first runs from 300 to 499 and, in the next line, the second falls from 700 to
            // 501.
            chroma[2 * x] = uint16_t((300 + (x * 400 / width)) << 6);
            chroma[2 * x + 1] = uint16_t((700 - (y * 400 / height)) << 6);
        }
    }
    // The samples are the same whatever the tags, so these alone set the HLG frame apart from the
    // standard-range one.
    buffer->setAttachments(tags, kiv::media::AttachmentMode::shouldPropagate);
    return std::move(*buffer);
}

PixelBuffer maskFrame(int32_t width, int32_t height) {
    auto buffer = PixelBuffer::create(width, height, PixelFormat::l00f);
    if (!buffer) fail(buffer.error().message);
    auto view = *PlaneView<float>::of(*buffer);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            view.at(x, y) = std::clamp(
                1.5f - std::hypot(float(x) / width - 0.5f, float(y) / height - 0.5f) * 4, 0.0f, 1.0f);
    return std::move(*buffer);
}

// Source and output must have the same size, as the source's width and height serve for both.
// Nothing is scaled, only converted, and making the scaler is left out of the time.
Timing swscaleTiming(const PixelBuffer& source, PixelBuffer& output) {
    const int w = source.width(), h = source.height();
    // P010 has the layout that yuvFrame writes: ten bits at the top of each sample and interleaved
    // chroma. The flags ask for accurate rounding and chroma interpolated to full width, which
    // cost time but keep precision.
    SwsContext* scaler =
        sws_getContext(w, h, AV_PIX_FMT_P010LE, w, h, AV_PIX_FMT_BGRA,
                       SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    if (!scaler) fail("libswscale made no scaler");
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
    // The 0 after the first table marks the source as limited range and the 1 after the second the
    // output as full range. Brightness is 0; contrast and saturation are 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(scaler, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    const uint8_t* in[4] = {source.baseAddress(0), source.baseAddress(1), nullptr, nullptr};
    const int inStrides[4] = {int(source.bytesPerRow(0)), int(source.bytesPerRow(1)), 0, 0};
    uint8_t* out[4] = {output.baseAddress(), nullptr, nullptr, nullptr};
    const int outStrides[4] = {int(output.bytesPerRow()), 0, 0, 0};
    const Timing timing = measure([&] { sws_scale(scaler, in, inStrides, 0, h, out, outStrides); });
    sws_freeContext(scaler);
    return timing;
}

// Buffers and engines are made outside the timed lambdas, so the figures hold the per-frame work
// alone.
void frameSize(const char* label, int32_t width, int32_t height) {
    auto device = ComputeDevice::systemDefault();
    auto converter = GPUColorConverter::create(device, width, height);
    if (!converter) fail(converter.error().errorDescription());
    const kiv::media::ColorAttachments sdrTags{kiv::media::ColorPrimaries::bt709,
                                               kiv::media::TransferFunction::bt709,
                                               kiv::media::YCbCrMatrix::bt709};
    const kiv::media::ColorAttachments hlgTags{kiv::media::ColorPrimaries::bt2020,
                                               kiv::media::TransferFunction::aribStdB67,
                                               kiv::media::YCbCrMatrix::bt2020NonConstant};
    const PixelBuffer sdr = yuvFrame(width, height, sdrTags);
    const PixelBuffer hlg = yuvFrame(width, height, hlgTags);
    // The converted frame is let go at the end of each call, so no run holds the output of an
    // earlier one.
    auto convert = [&](const PixelBuffer& source) {
        auto converted = (*converter)->convert(source);
        if (!converted) fail(converted.error().errorDescription());
    };
    const Timing sdrTiming = measure([&] { convert(sdr); });
    const Timing hlgTiming = measure([&] { convert(hlg); });
    auto peerOutput = PixelBuffer::create(width, height, PixelFormat::bgra);
    if (!peerOutput) fail(peerOutput.error().message);
    // The peer gets only the standard-range frame, which matches the BT.709 table it is set up
    // with.
    const Timing peer = swscaleTiming(sdr, *peerOutput);

    auto matte = MetalMatte::create(device);
    if (!matte) fail(matte.error().errorDescription());
    // Converted once, ahead of the matte's timing, to give the matte a real input without counting
    // the conversion.
    auto source = (*converter)->convert(sdr);
    if (!source) fail(source.error().errorDescription());
    const PixelBuffer mask = maskFrame(width, height);
    auto output = PixelBuffer::create(width, height, PixelFormat::bgra);
    // No strokes are passed: the matte needs correction textures as an argument, but the cost of
    // drawing strokes is measured in corrections().
    auto renderer = CorrectionRenderer::create(device, width, height, {});
    if (!renderer || !output) fail("the matte's buffers could not be made");
    auto corrections = (*renderer)->render(0);
    if (!corrections) fail(corrections.error().errorDescription());
    const Timing matteTiming = measure([&] {
        auto status = (*matte)->process(*source, mask, *output, *corrections, 0.12f);
        if (!status) fail(status.error().errorDescription());
    });

    // Both ratios are ours over the peer's, so below 1 means ours is faster: 4 ms against 8 ms
    // prints 0.50.
    std::printf(
        "%-6s matte %6.2f ms (cpu %6.2f)  convert SDR %6.2f ms (cpu %6.2f)  HLG %6.2f ms (cpu %6.2f)"
        "  libswscale SDR %6.2f ms (cpu %6.2f)  SDR ours/peer %.2f (cpu %.2f)\n",
        label, matteTiming.best, matteTiming.cpu, sdrTiming.best, sdrTiming.cpu, hlgTiming.best,
        hlgTiming.cpu, peer.best, peer.cpu, sdrTiming.best / peer.best, sdrTiming.cpu / peer.cpu);
}

void corrections() {
    // Ten strokes of 1000 points each spread over the frame: 10000 discs of radius 0.1 in all,
    // half restore and half erase, soft (the costlier kind) and hard.
    std::mt19937 random(7);
    // The generator is seeded once, outside the softness loop. Every execution therefore draws the
    // same points, but the hard pass continues the sequence and gets other points than the soft
    // one.
    std::uniform_real_distribution<float> unit(0, 1);
    for (float softness : {1.0f, 0.0f}) {
        std::vector<CorrectionStroke> strokes;
        for (int s = 0; s < 10; ++s) {
            CorrectionStroke stroke;
            stroke.mode = s % 2 ? kiv::cutout::CorrectionMode::erase : kiv::cutout::CorrectionMode::restore;
            stroke.radius = 0.1f;
            stroke.softness = softness;
            for (int p = 0; p < 1000; ++p) stroke.points.push_back({unit(random), unit(random)});
            strokes.push_back(std::move(stroke));
        }
        // The strokes are moved into the renderer, which is why the vector is built anew for each
        // softness.
        auto renderer =
            CorrectionRenderer::create(ComputeDevice::systemDefault(), 1920, 1080, std::move(strokes));
        if (!renderer) fail(renderer.error().errorDescription());
        const Timing timing = measure([&] {
            auto drawn = (*renderer)->render(0);
            if (!drawn) fail(drawn.error().errorDescription());
        });
        std::printf("corrections 1080p, 10000 points of radius 0.1, softness %.0f: %7.2f ms (cpu %7.2f)\n",
                    softness, timing.best, timing.cpu);
    }
}

}  // namespace

// A 4K frame has four times the pixels of a 1080p one, so the two rows show how each kernel's cost
// grows with size.
int main() {
    frameSize("1080p", 1920, 1080);
    frameSize("4K", 3840, 2160);
    corrections();
    return 0;
}
