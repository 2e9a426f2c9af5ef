#pragma once
// Colour kernels: 10-bit 4:2:0 video ('x420') to 8-bit BGRA, tone-mapping high-dynamic-range
// pictures (PQ or HLG) to standard range on the way.
#include <cstdint>

#include "kiv/foundation/result.hpp"
#include "kiv/media/color.hpp"
#include "kiv/media/pixel_buffer.hpp"

namespace kiv::compute {

// The tone curve: HDR pictures are taken to display light, and the ITU-R BT.2390 EETF (a Hermite
// knee in the PQ domain) compresses a 1000 cd/m2 source peak onto the BT.2408 HDR reference white
// of 203 cd/m2, which becomes standard-range white. Below the knee light is kept as it is, so HDR
// mid-grey (about 26 cd/m2) lands where a 100 cd/m2 display shows standard mid-grey.
struct ToneCurve {
    static constexpr double kSourcePeakNits = 1000;
    static constexpr double kReferenceWhiteNits = 203;
    // Display light after the EETF, in cd/m2.
    static double eetf(double nits);
    // SMPTE ST 2084 (PQ): signal in [0, 1] to cd/m2 and back.
    static double pqToNits(double signal);
    static double nitsToPq(double nits);
    // ARIB STD-B67 (HLG) inverse OETF: signal in [0, 1] to normalised scene light.
    static double hlgToScene(double signal);
};

// How tone-mapped standard-range light becomes 8-bit codes.
enum class StandardRangeEncoding : uint8_t {
    displayGamma,  // the inverse of a BT.1886 (gamma 2.4) display: the picture as shown
    bt709Oetf,     // the BT.709 camera curve, as BT.709-tagged video carries it
    srgb,          // the sRGB (IEC 61966-2-1) curve, for pictures handed to image models
};

// Converts `source` ('x420', video range) into `output` ('BGRA', full range, same size, alpha 255)
// with the Y'CbCr matrix the tags name (untagged: BT.601 up to 576 lines, BT.709 above). With `toneMap`, a PQ or HLG source
// (per its transfer tag) is linearised, tone-mapped to standard range (reference white at 1),
// taken from BT.2020 to BT.709 primaries and encoded as `encoding` says; other sources just
// convert, without linearising.
foundation::Status convertToBGRA(const media::PixelBuffer& source, media::PixelBuffer& output,
                                 const media::ColorAttachments& color, bool toneMap,
                                 StandardRangeEncoding encoding = StandardRangeEncoding::displayGamma);

}  // namespace kiv::compute
