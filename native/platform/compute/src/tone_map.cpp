/*
 * Converts 10-bit 4:2:0 video frames to 8-bit BGRA and, when asked, maps PQ or HLG pictures to
 * standard range. convertToBGRA chooses the curve, matrix, gamut step and output encoding once a
 * frame, then applies them pixel by pixel over row bands. The ToneCurve functions hold the
 * formulas in double precision; the pixel loop reads them through tables that are built on first
 * use and only read afterwards. The tone-mapped path goes from signal to linear light, through the
 * gamut matrix where needed, and on to output codes, while the other path applies the colour
 * matrix alone.
 */
#include "kiv/compute/tone_map.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "kiv/compute/parallel.hpp"
#include "kiv/media/untagged_color.hpp"

namespace kiv::compute {
using foundation::Error;
using foundation::Status;
using media::ColorAttachments;
using media::TransferFunction;
using media::YCbCrMatrix;

namespace {

// SMPTE ST 2084 constants.
constexpr double kM1 = 2610.0 / 16384.0;
constexpr double kM2 = 2523.0 / 4096.0 * 128.0;
constexpr double kC1 = 3424.0 / 4096.0;
constexpr double kC2 = 2413.0 / 4096.0 * 32.0;
constexpr double kC3 = 2392.0 / 4096.0 * 32.0;

// HLG: the nominal peak of the reference display and its system gamma (BT.2100).
constexpr double kHlgPeakNits = 1000;
constexpr double kHlgGamma = 1.2;

// Lookup tables are sampled this finely and read with linear interpolation.
constexpr int kTableSize = 4096;

// A function over 0 to 1, sampled at 4097 points. The extra entry gives the last interval its
// right-hand end.
struct Table {
    std::array<float, kTableSize + 1> values{};
    template <class F>
    explicit Table(F f) {
        for (int i = 0; i <= kTableSize; ++i) values[size_t(i)] = float(f(double(i) / kTableSize));
    }
    float operator()(float x) const {
        const float position = std::clamp(x, 0.0f, 1.0f) * kTableSize;
        // The cap matters for x = 1: position is 4096, index stays 4095 and fraction becomes 1,
        // which yields the last entry without reading past it.
        const int index = std::min(int(position), kTableSize - 1);
        const float fraction = position - float(index);
        return values[size_t(index)] + (values[size_t(index) + 1] - values[size_t(index)]) * fraction;
    }
};

// The weights of red and blue in luma. Green's weight is whatever remains up to 1.
struct Coefficients {
    double kr, kb;
};

Coefficients coefficients(YCbCrMatrix matrix) {
    switch (matrix) {
        case YCbCrMatrix::bt2020NonConstant:
            return {0.2627, 0.0593};
        case YCbCrMatrix::bt470bg:
        case YCbCrMatrix::smpte170m:
            return {0.299, 0.114};
        // Any other matrix is treated as BT.709.
        default:
            return {0.2126, 0.0722};
    }
}

// Linear BT.2020 RGB to linear BT.709 RGB (BT.2087).
constexpr float kBt2020To709[3][3] = {
    {1.660491f, -0.587641f, -0.072850f},
    {-0.124550f, 1.132900f, -0.008349f},
    {-0.018151f, -0.100579f, 1.118730f},
};

// Standard-range output: linear light to the 8-bit code of a BT.1886 (gamma 2.4) display.
const Table& encodeSdr() {
    static const Table kTable([](double linear) { return std::pow(linear, 1 / 2.4) * 255.0; });
    return kTable;
}

// Standard-range output: linear light through the BT.709 OETF to an 8-bit code.
const Table& encodeBt709() {
    static const Table kTable([](double linear) {
        const double v = linear < 0.018 ? 4.5 * linear : 1.099 * std::pow(linear, 0.45) - 0.099;
        return v * 255.0;
    });
    return kTable;
}

// Standard-range output: linear light through the sRGB curve to an 8-bit code.
const Table& encodeSrgb() {
    static const Table kTable([](double linear) {
        const double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
        return v * 255.0;
    });
    return kTable;
}

// Per-channel signal to standard-range linear light (reference white = 1) for PQ.
const Table& pqToSdrLinear() {
    static const Table kTable([](double signal) {
        return ToneCurve::eetf(ToneCurve::pqToNits(signal)) / ToneCurve::kReferenceWhiteNits;
    });
    return kTable;
}

// HLG signal to scene light, channel by channel. The system gain has to follow on all three
// channels together, which is why this table does not go straight to display light.
const Table& hlgToScene() {
    static const Table kTable([](double signal) { return ToneCurve::hlgToScene(signal); });
    return kTable;
}

// Display light normalised to the HLG peak, through the EETF, to standard-range linear light.
const Table& hlgDisplayToSdrLinear() {
    static const Table kTable([](double normalised) {
        return ToneCurve::eetf(normalised * kHlgPeakNits) / ToneCurve::kReferenceWhiteNits;
    });
    return kTable;
}

// The HLG OOTF's luminance gain, Ys^(gamma - 1).
const Table& hlgSystemGain() {
    // The curve is steep near black: between the first two samples, 0 and 1/4096, the gain runs in
    // a straight line from 0 to about 0.19.
    static const Table kTable([](double ys) { return std::pow(ys, kHlgGamma - 1); });
    return kTable;
}

// Rounds to the nearest code; NaN becomes 0.
inline uint8_t toByte(float code) {
    // A NaN fails this comparison and becomes 0; with the two clamps swapped it would come out as
    // 255. After both, code + 0.5 lies between 0.5 and 255.5, so the truncating cast rounds and
    // cannot overflow a byte.
    code = code > 0.0f ? code : 0.0f;
    code = code < 255.0f ? code : 255.0f;
    return uint8_t(int32_t(code + 0.5f));
}

}  // namespace

// Signal 0 gives 0 nits, because the max keeps the base of the outer power from going negative.
// Signal 1 gives e = 1, where numerator and denominator are both 0.1640625, hence 10000 nits.
double ToneCurve::pqToNits(double signal) {
    const double e = std::pow(std::clamp(signal, 0.0, 1.0), 1 / kM2);
    return 10000.0 * std::pow(std::max(e - kC1, 0.0) / (kC2 - kC3 * e), 1 / kM1);
}

// The inverse of pqToNits, with light above 10000 nits clipped. Zero nits gives a tiny positive
// signal, about 7e-7, not exactly 0.
double ToneCurve::nitsToPq(double nits) {
    const double y = std::pow(std::clamp(nits / 10000.0, 0.0, 1.0), kM1);
    return std::pow((kC1 + kC2 * y) / (1 + kC3 * y), kM2);
}

double ToneCurve::hlgToScene(double signal) {
    constexpr double kA = 0.17883277, kB = 1 - 4 * kA, kC = 0.55991072952956202016;
    signal = std::clamp(signal, 0.0, 1.0);
    // Both segments give 1/12 at a signal of 0.5, so the switch leaves no step.
    if (signal <= 0.5) return signal * signal / 3;
    return (std::exp((signal - kC) / kA) + kB) / 12;
}

double ToneCurve::eetf(double nits) {
    // BT.2390 section 5.4, with the source black at 0 and no black lift for the target.
    const double sourcePeak = nitsToPq(kSourcePeakNits);
    // Works on PQ signals relative to the source peak, so 1 stands for that peak and brighter
    // light is clipped to it.
    const double e1 = std::min(nitsToPq(nits) / sourcePeak, 1.0);
    const double maxLum = nitsToPq(kReferenceWhiteNits) / sourcePeak;
    // The knee, below which light passes unchanged. If maxLum were 0.8, it would sit at 0.7.
    const double ks = 1.5 * maxLum - 0.5;
    double e2 = e1;
    if (e1 >= ks) {
        // A Hermite spline from the knee, which it leaves with slope 1, to maxLum, which it
        // reaches with slope 0. With ks = 0.7 and maxLum = 0.8, an e1 of 0.85 gives t = 0.5 and e2
        // = 0.7875.
        const double t = (e1 - ks) / (1 - ks), t2 = t * t, t3 = t2 * t;
        e2 = (2 * t3 - 3 * t2 + 1) * ks + (t3 - 2 * t2 + t) * (1 - ks) + (-2 * t3 + 3 * t2) * maxLum;
    }
    return pqToNits(e2 * sourcePeak);
}

// The encoding takes effect only when a PQ or HLG curve is applied. Otherwise the decoded signal
// keeps the transfer curve it came with, even if toneMap is set.
Status convertToBGRA(const media::PixelBuffer& source, media::PixelBuffer& output,
                     const ColorAttachments& color, bool toneMap, StandardRangeEncoding encoding) {
    if (source.pixelFormat() != media::PixelFormat::x420 ||
        output.pixelFormat() != media::PixelFormat::bgra || source.width() != output.width() ||
        source.height() != output.height()) {
        return Error{"The pixel buffers do not fit the colour conversion."};
    }
    const TransferFunction transfer = color.transferFunction.value_or(TransferFunction::bt709);
    enum class Curve { none, pq, hlg };
    const Curve curve = !toneMap                                   ? Curve::none
                        : transfer == TransferFunction::smpte2084  ? Curve::pq
                        : transfer == TransferFunction::aribStdB67 ? Curve::hlg
                                                                   : Curve::none;
    // Untagged standard-range pictures take the matrix the decoder session gives them, so a frame
    // converted here matches the same frame converted there.
    const YCbCrMatrix matrix = color.yCbCrMatrix.value_or(
        curve == Curve::none ? media::untaggedMatrix(source.height()) : YCbCrMatrix::bt2020NonConstant);
    // The gamut matrix needs linear light, so it is limited to the tone-mapped path. There,
    // missing primaries count as BT.2020.
    const bool wideGamut =
        curve != Curve::none &&
        color.colorPrimaries.value_or(media::ColorPrimaries::bt2020) == media::ColorPrimaries::bt2020;
    const Coefficients k = coefficients(matrix);
    // These factors solve Y = kr R + kg G + kb B for RGB. For BT.709, kg is 0.7152, crToR 1.5748,
    // cbToB 1.8556, cbToG about 0.187 and crToG about 0.468.
    const float kg = float(1 - k.kr - k.kb);
    const float crToR = float(2 * (1 - k.kr));
    const float cbToB = float(2 * (1 - k.kb));
    const float cbToG = float(2 * k.kb * (1 - k.kb)) / kg;
    const float crToG = float(2 * k.kr * (1 - k.kr)) / kg;

    const media::PlaneLayout& luma = source.plane(0);
    const media::PlaneLayout& chroma = source.plane(1);
    const uint8_t* lumaBase = source.baseAddress(0);
    const uint8_t* chromaBase = source.baseAddress(1);
    uint8_t* out = output.baseAddress();
    const size_t outRow = output.bytesPerRow();
    const int32_t width = source.width();
    const Table& encode = encoding == StandardRangeEncoding::bt709Oetf ? encodeBt709()
                          : encoding == StandardRangeEncoding::srgb    ? encodeSrgb()
                                                                       : encodeSdr();
    // Fetched ahead of the split, so the tables are complete before any band reads them.
    const Table& pq = pqToSdrLinear();
    const Table& hlgScene = hlgToScene();
    const Table& hlgGain = hlgSystemGain();
    const Table& hlgDisplay = hlgDisplayToSdrLinear();

    forEachRowBand(source.height(), int64_t(width) * 16, [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y) {
            const uint16_t* lumaRow =
                reinterpret_cast<const uint16_t*>(lumaBase + size_t(y) * luma.bytesPerRow);
            // One chroma row serves two luma rows.
            const uint16_t* chromaRow =
                reinterpret_cast<const uint16_t*>(chromaBase + size_t(y / 2) * chroma.bytesPerRow);
            uint8_t* row = out + size_t(y) * outRow;
            for (int32_t x = 0; x < width; ++x) {
                // 10-bit values in the upper bits of 16-bit samples; video range.
                const float yv = (float(lumaRow[x] >> 6) - 64.0f) / 876.0f;
                // Cb and Cr alternate, one pair for two pixels: x = 4 and x = 5 both read samples
                // 4 and 5. Code 512 is neutral, and 64 to 960 spans -0.5 to 0.5.
                const float cb = (float(chromaRow[size_t(x / 2) * 2] >> 6) - 512.0f) / 896.0f;
                const float cr = (float(chromaRow[size_t(x / 2) * 2 + 1] >> 6) - 512.0f) / 896.0f;
                float rgb[3] = {yv + crToR * cr, yv - cbToG * cb - crToG * cr, yv + cbToB * cb};
                if (curve == Curve::none) {
                    // Already display-coded, so only scaling is left; toByte clips what video
                    // range allows below black or above white.
                    for (float& v : rgb) v *= 255.0f;
                } else {
                    if (curve == Curve::pq) {
                        for (float& v : rgb) v = pq(v);
                    } else {
                        for (float& v : rgb) v = hlgScene(v);
                        // Luminance of the scene light. The weights add up to 1, which keeps ys
                        // within the gain table, and one gain for all channels preserves their
                        // ratios.
                        const float ys = 0.2627f * rgb[0] + 0.6780f * rgb[1] + 0.0593f * rgb[2];
                        const float gain = hlgGain(ys);
                        for (float& v : rgb) v = hlgDisplay(v * gain);
                    }
                    if (wideGamut) {
                        // Copies are needed because the loop overwrites rgb while later rows still
                        // use the old values. Saturated colours can turn negative here; the encode
                        // table clamps them to 0.
                        const float r = rgb[0], g = rgb[1], b = rgb[2];
                        for (int c = 0; c < 3; ++c)
                            rgb[c] = kBt2020To709[c][0] * r + kBt2020To709[c][1] * g + kBt2020To709[c][2] * b;
                    }
                    for (float& v : rgb) v = encode(v);
                }
                row[size_t(x) * 4 + 0] = toByte(rgb[2]);
                row[size_t(x) * 4 + 1] = toByte(rgb[1]);
                row[size_t(x) * 4 + 2] = toByte(rgb[0]);
                row[size_t(x) * 4 + 3] = 255;
            }
        }
    });
    return {};
}

}  // namespace kiv::compute
