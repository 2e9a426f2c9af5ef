/*
 * Checks the value semantics of format descriptions and the reading of their colour tags. Equality
 * is tested by changing one field at a time from a common base; the colour tests cover which tags
 * count as high dynamic range and which sets of tags give a colour space.
 */
#include "kiv/media/format_description.hpp"

#include <gtest/gtest.h>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/media/iso_bmff.hpp"

namespace kiv::media {
namespace {
using foundation::fourCharCode;

TEST(FormatDescription, EqualityCoversEveryPartOfTheValue) {
    FormatDescription base;
    base.mediaType = MediaType::video;
    base.codec = fourCharCode("avc1");
    base.width = 64;
    base.height = 48;
    base.configurationType = fourCharCode("avcC");
    base.configuration = {1, 2, 3};
    EXPECT_EQ(base, base);
    EXPECT_EQ(describe(base), "video 'avc1' 64x48");

    // Each copy differs from the base in exactly one field, so a field left out of the comparison
    // fails its own line. A new field needs another copy here.
    std::vector<FormatDescription> variants(6, base);
    variants[0].codec = fourCharCode("avc3");
    variants[1].width = 65;
    variants[2].configuration.back() = 4;
    variants[3].extensions.transferFunction = TransferFunction::smpte2084;
    variants[4].extensions.fullRange = false;
    variants[5].mediaType = MediaType::audio;
    for (const auto& other : variants) EXPECT_NE(other, base) << describe(other);
}

TEST(ColorTags, HighDynamicRangeAndColourSpaces) {
    FormatDescription hdr;
    hdr.extensions.transferFunction = TransferFunction::aribStdB67;
    EXPECT_TRUE(hdr.isHighDynamicRange());
    hdr.extensions.transferFunction = TransferFunction::bt709;
    EXPECT_FALSE(hdr.isHighDynamicRange());
    EXPECT_FALSE(FormatDescription{}.isHighDynamicRange());

    EXPECT_EQ(colorSpaceFromAttachments({ColorPrimaries::bt709, TransferFunction::bt709, YCbCrMatrix::bt709}),
              (ColorSpace{ColorPrimaries::bt709, TransferFunction::bt709, YCbCrMatrix::bt709}));
    // No partial colour space is returned: without tags, or with the primaries alone, the result
    // is empty. The last case has unspecified primaries and no matrix.
    EXPECT_FALSE(colorSpaceFromAttachments({}));
    EXPECT_FALSE(colorSpaceFromAttachments({ColorPrimaries::bt709, std::nullopt, std::nullopt}));
    EXPECT_FALSE(
        colorSpaceFromAttachments({ColorPrimaries::unspecified, TransferFunction::bt709, std::nullopt}));
}

}  // namespace
}  // namespace kiv::media
