// The colour converter on frames decoded from real 10-bit movies.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>

#include "kiv/compute/tone_map.hpp"
#include "kiv/cutout/gpu_color_converter.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/video_core/hardware_video_decoder.hpp"
#include "kiv/video_core/video_source.hpp"

namespace kiv::cutout {
namespace {
namespace fs = std::filesystem;
namespace ts = kiv::testsupport;
using compute::BGRA8;
using compute::PlaneView;
using video_core::DecodedPixelFormat;
using video_core::HardwareVideoDecoder;
using video_core::VideoSource;

// With 256 columns the luma steps by 876/255, about 3.4 ten-bit codes per column. With 64 rows the
// 4:2:0 chroma planes have 32, so the neutral chroma row 16 covers luma rows 32 and 33.
constexpr int kImageWidth = 256, kImageHeight = 64;

// A lossless 10-bit HEVC ramp: luma from black to white left to right, chroma varying gently from
// row to row and neutral in the middle rows; tagged with ffmpeg's names of the colour tags.
fs::path makeRamp(const fs::path& output, const std::string& primaries, const std::string& transfer,
                  const std::string& matrix, const std::vector<std::string>& extra = {}) {
    // The geq formula writes 64 at X=0 and 64+876=940 at X=255, the ends of 10-bit video range.
    // Chroma stays well inside its range: cb runs from 512-16*6=416 to 512+15*6=602. Lossless
    // coding keeps these samples exact, so differences measured later come from the conversion and
    // not from the encoder.
    std::vector<std::string> args{
        "-f",
        "lavfi",
        "-i",
        "nullsrc=size=" + std::to_string(kImageWidth) + "x" + std::to_string(kImageHeight) +
            ":rate=30:duration=0.1",
        "-vf",
        "format=yuv420p10le,geq=lum='64+X*876/(W-1)':cb='512+(Y-H/2)*6':cr='512-(Y-H/2)*5'",
        "-c:v",
        "libx265",
        "-x265-params",
        "lossless=1:log-level=error",
        "-pix_fmt",
        "yuv420p10le",
        "-color_primaries",
        primaries,
        "-color_trc",
        transfer,
        "-colorspace",
        matrix,
        "-color_range",
        "tv"};
    // For a repeated option ffmpeg takes the last one, so the extra options can override those
    // above.
    args.insert(args.end(), extra.begin(), extra.end());
    return ts::runFfmpeg(args, output);
}

struct ConverterFixtures {
    ts::TempDir dir;
    fs::path sdr, hlg, turned;
};

// The movies are encoded once, on the first call, and shared by the tests of this process, so a
// test may add files to the directory but must not change these three.
const ConverterFixtures& converterFixtures() {
    static const std::unique_ptr<ConverterFixtures> kMade = [] {
        auto f = std::make_unique<ConverterFixtures>();
        f->sdr = makeRamp(f->dir.file("sdr.mov"), "bt709", "bt709", "bt709");
        f->hlg = makeRamp(f->dir.file("hlg.mov"), "bt2020", "arib-std-b67", "bt2020nc");
        // A stream copy changes only the rotation in the container: the coded pictures stay those
        // of the sdr movie, 256 by 64. It reads that movie, so it has to come after it.
        f->turned = ts::runFfmpeg({"-i", f->sdr.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"},
                                  f->dir.file("turned.mov"));
        return f;
    }();
    return *kMade;
}

// Width and height come from the source and not from the buffer; convert() sizes its converter by
// them.
struct Decoded {
    media::PixelBuffer buffer;
    int64_t width = 0, height = 0;
    foundation::AffineTransform transform;
};

// The first frame of a movie, decoded as the cut-out pipeline decodes it.
Decoded firstFrame(const fs::path& file, DecodedPixelFormat format) {
    auto source = VideoSource::open(file);
    EXPECT_TRUE(source.ok());
    auto decoder = HardwareVideoDecoder::create(source->format(), format);
    EXPECT_TRUE(decoder.ok()) << (decoder.ok() ? "" : decoder.error().errorDescription());
    std::vector<video_core::DecodedFrame> frames;
    // A decoder may hold pictures back to reorder them, so a sample can yield no frame. Samples
    // are fed until one comes out, the movie ends or reading fails.
    for (;;) {
        auto sample = source->nextSample();
        EXPECT_TRUE(sample.ok());
        if (!sample.ok() || !sample->has_value()) break;
        auto decoded = (*decoder)->decode(**sample, true, true);
        EXPECT_TRUE(decoded.ok());
        for (auto& frame : *decoded) frames.push_back(std::move(frame));
        if (!frames.empty()) break;
    }
    // If the samples ran out with nothing delivered, finishing the decoder hands over the pictures
    // it still holds.
    if (frames.empty()) {
        auto rest = (*decoder)->finish();
        EXPECT_TRUE(rest.ok());
        frames = std::move(*rest);
    }
    EXPECT_FALSE(frames.empty());
    return Decoded{frames.front().buffer, source->width(), source->height(),
                   source->track().preferredTransform()};
}

// Converts with a new converter made for this size, and checks the colour tags on the way, so each
// test that calls it covers them too. The tags must be BT.709 whatever came in, including the
// BT.2020 HLG movie.
media::PixelBuffer convert(const Decoded& decoded) {
    auto converter = GPUColorConverter::create(compute::ComputeDevice::systemDefault(),
                                               int32_t(decoded.width), int32_t(decoded.height));
    EXPECT_TRUE(converter.ok());
    auto converted = (*converter)->convert(decoded.buffer);
    EXPECT_TRUE(converted.ok()) << (converted.ok() ? "" : converted.error().errorDescription());
    const media::ColorAttachments tags = converted->attachments();
    EXPECT_EQ(tags.colorPrimaries, media::ColorPrimaries::bt709);
    EXPECT_EQ(tags.transferFunction, media::TransferFunction::bt709);
    EXPECT_EQ(tags.yCbCrMatrix, media::YCbCrMatrix::bt709);
    // The tags must also be among the attachments that propagate, not just on this buffer.
    EXPECT_EQ(converted->propagatedAttachments(), tags);
    return std::move(*converted);
}

// Both sides start from the same lossless movie, so the limit of 2 steps per channel covers only
// the difference in rounding between the two conversions.
TEST(GPUColorConverterMedia, StandardRangeMatchesAnEightBitReference) {
    const Decoded hdr = firstFrame(converterFixtures().sdr, DecodedPixelFormat::sourceHDR);
    ASSERT_EQ(hdr.buffer.pixelFormat(), media::PixelFormat::x420);
    const media::PixelBuffer converted = convert(hdr);
    // ffmpeg's own conversion of the first frame to 8-bit BGRA, with accurate rounding.
    const fs::path raw =
        ts::runFfmpeg({"-i", converterFixtures().sdr.string(), "-frames:v", "1", "-vf",
                       "scale=in_color_matrix=bt709:out_color_matrix=bt709:in_range=tv:out_range=full:"
                       "flags=accurate_rnd+full_chroma_int+bitexact+neighbor",
                       "-pix_fmt", "bgra", "-f", "rawvideo"},
                      converterFixtures().dir.file("reference.bgra"));
    std::ifstream file(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Raw video has neither header nor row padding, so one frame is exactly 256*64*4 = 65536
    // bytes. The view below relies on that size, hence the assertion that stops the test.
    ASSERT_EQ(bytes.size(), size_t(kImageWidth) * kImageHeight * 4);
    auto out = *PlaneView<BGRA8>::of(converted);
    // The view borrows the bytes, so the vector must outlive it and keep its size.
    const PlaneView<BGRA8> ref(reinterpret_cast<uint8_t*>(bytes.data()), kImageWidth, kImageHeight,
                               size_t(kImageWidth) * 4);
    // Only the largest channel difference is kept and checked once after the loops, so a bad
    // conversion gives one failure instead of up to 16384.
    int worst = 0;
    for (int32_t y = 0; y < kImageHeight; ++y) {
        for (int32_t x = 0; x < kImageWidth; ++x) {
            const BGRA8 a = out.at(x, y), b = ref.at(x, y);
            ASSERT_EQ(a.a, 255);
            const int d = std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
            worst = std::max(worst, d);
        }
    }
    EXPECT_LE(worst, 2);
}

TEST(GPUColorConverterMedia, HlgIsToneMappedMonotonicallyWithoutWrapping) {
    const Decoded hdr = firstFrame(converterFixtures().hlg, DecodedPixelFormat::sourceHDR);
    EXPECT_EQ(hdr.buffer.attachments().transferFunction, media::TransferFunction::aribStdB67);
    const media::PixelBuffer converted = convert(hdr);
    auto out = *PlaneView<BGRA8>::of(converted);
    // The middle row has neutral chroma: a grey ramp.
    const int32_t row = 32;
    // Starting at -1 lets the first pixel have any value, black included. After that green may
    // stay level but never drop; a value that wrapped past 255 would show up as a drop.
    int previous = -1;
    for (int32_t x = 0; x < kImageWidth; ++x) {
        const BGRA8 p = out.at(x, row);
        EXPECT_GE(int(p.g), previous) << x;
        previous = p.g;
        // Neutral chroma must stay grey through the change from BT.2020 to BT.709 primaries, so
        // red and blue follow green.
        EXPECT_NEAR(p.r, p.g, 3) << x;
        EXPECT_NEAR(p.b, p.g, 3) << x;
    }
    EXPECT_LE(out.at(0, row).g, 2);
    // The last column is full HLG signal, 1000 cd/m2 before the tone curve, and has to land close
    // to white without being cut short.
    EXPECT_GE(out.at(kImageWidth - 1, row).g, 250);

    // HLG mid-grey (38% signal, about 26 cd/m2) against the 203 cd/m2 reference white, through the
    // BT.709 camera curve.
    const int32_t x = int32_t(std::lround(0.38 * (kImageWidth - 1)));
    const double signal = (64 + x * 876.0 / (kImageWidth - 1) - 64) / 876;
    // Below half signal the HLG curve gives signal squared over 3, here 0.0482. Raised to the
    // system gamma of 1.2 and scaled to a 1000 cd/m2 display, that is about 26.3 cd/m2.
    const double scene = compute::ToneCurve::hlgToScene(signal);
    const double nits = compute::ToneCurve::eetf(1000 * std::pow(scene, 1.2));
    const double linear = nits / compute::ToneCurve::kReferenceWhiteNits;
    // With 26.3 cd/m2 left as it is by the tone curve, linear is 26.3/203 = 0.13, and the camera
    // curve gives 0.339*255, about 86.5.
    const double expected = (1.099 * std::pow(linear, 0.45) - 0.099) * 255;
    EXPECT_NEAR(out.at(x, row).g, expected, 3);
    // The expected value is itself computed with ToneCurve, so it is pinned to the hand-worked
    // figure; otherwise an error in that class could move the target unnoticed.
    EXPECT_NEAR(expected, 86, 2);
}

// The turn lives only in the track's transform. Decoding and conversion keep the coded
// orientation, so 256 by 64 must not become 64 by 256.
TEST(GPUColorConverterMedia, QuarterTurnKeepsTheCodedSize) {
    const Decoded turned = firstFrame(converterFixtures().turned, DecodedPixelFormat::sourceHDR);
    // This shows that the rotation was really read from the movie; without it the size checks
    // would also pass for an unturned one.
    EXPECT_FALSE(turned.transform.isIdentity());
    EXPECT_EQ(turned.width, kImageWidth);
    EXPECT_EQ(turned.height, kImageHeight);
    const media::PixelBuffer converted = convert(turned);
    EXPECT_EQ(converted.width(), kImageWidth);
    EXPECT_EQ(converted.height(), kImageHeight);
    EXPECT_EQ(converted.pixelFormat(), media::PixelFormat::bgra);
}

}  // namespace
}  // namespace kiv::cutout
