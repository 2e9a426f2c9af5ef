#include "kiv/media/sync_samples.hpp"

#include <gtest/gtest.h>

#include "kiv/foundation/fourcc.hpp"

namespace kiv::media {
namespace {
using foundation::fourCharCode;

FormatDescription described(uint32_t codec) {
    FormatDescription format;
    format.mediaType = MediaType::video;
    format.codec = codec;
    // Four-byte unit lengths: 'avcC' says so in byte 4, 'hvcC' in byte 21 (with 2 temporal sub-layers).
    format.configuration.assign(23, 0);
    format.configuration[4] = 0xFF;
    format.configuration[21] = 0x13;
    return format;
}

// Units with four-byte lengths, each holding its header bytes and one byte of payload.
std::vector<uint8_t> units(std::initializer_list<std::vector<uint8_t>> headers) {
    std::vector<uint8_t> data;
    for (const auto& header : headers) {
        const uint32_t length = uint32_t(header.size() + 1);
        data.insert(data.end(), {0, 0, 0, uint8_t(length)});
        data.insert(data.end(), header.begin(), header.end());
        data.push_back(0x80);
    }
    return data;
}

TEST(SyncSamples, ReadsTheKindOfPictureFromItsUnits) {
    const struct {
        uint32_t codec;
        std::vector<uint8_t> data;
        bool nonReference;
        bool instantaneous;
    } cases[] = {
        {fourCharCode("avc1"), units({{0x09}, {0x65}}), false, true},        // delimiter, IDR slice
        {fourCharCode("avc1"), units({{0x41}}), false, false},               // referenced slice
        {fourCharCode("avc1"), units({{0x06}, {0x01}}), true, false},        // SEI, slice with nal_ref_idc 0
        {fourCharCode("avc3"), units({{0x01}, {0x21}}), false, false},       // one slice of two referenced
        {fourCharCode("avc1"), units({{0x06}}), false, false},               // no slice at all
        {fourCharCode("hvc1"), units({{0x00, 0x02}}), true, false},          // TRAIL_N, highest sub-layer
        {fourCharCode("hvc1"), units({{0x00, 0x01}}), false, false},         // TRAIL_N, a lower sub-layer
        {fourCharCode("hvc1"), units({{0x02, 0x01}}), false, false},         // TRAIL_R
        {fourCharCode("hev1"), units({{0x10, 0x02}}), true, false},          // RASL_N
        {fourCharCode("hvc1"), units({{0x2A, 0x01}}), false, false},         // CRA
        {fourCharCode("hvc1"), units({{0x26, 0x01}}), false, true},          // IDR_W_RADL
        {fourCharCode("hvc1"), units({{0x40, 0x01}, {0x28, 0x01}}), false, true},  // VPS, IDR_N_LP
        {fourCharCode("apcn"), units({{0x01}}), false, false},               // not a codec of units
        {fourCharCode("avc1"), {0, 0, 0, 9, 0x65}, false, false},            // a length past the end
    };
    for (const auto& c : cases) {
        const FormatDescription format = described(c.codec);
        EXPECT_EQ(isNonReferencePicture(format, c.data), c.nonReference) << foundation::fourCharCodeText(c.codec) << " " << int(c.data[4]);
        EXPECT_EQ(isInstantaneousRefresh(format, c.data), c.instantaneous) << foundation::fourCharCodeText(c.codec) << " " << int(c.data[4]);
    }
}

}  // namespace
}  // namespace kiv::media
