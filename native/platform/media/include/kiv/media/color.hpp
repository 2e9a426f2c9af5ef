#pragma once
// Colour tags of video: the code points of ITU-T H.273, which is what 'colr' boxes and codec
// headers carry, so a value read from a file needs no translation.
#include <cstdint>
#include <optional>

namespace kiv::media {

enum class ColorPrimaries : uint16_t {
    bt709 = 1,
    unspecified = 2,
    bt470bg = 5,
    smpte170m = 6,
    bt2020 = 9,
    p3dci = 11,
    p3d65 = 12,
};

enum class TransferFunction : uint16_t {
    bt709 = 1,
    unspecified = 2,
    smpte170m = 6,
    linear = 8,
    sRGB = 13,
    bt202010 = 14,
    bt202012 = 15,
    smpte2084 = 16,   // PQ
    aribStdB67 = 18,  // HLG
};

enum class YCbCrMatrix : uint16_t {
    identity = 0,
    bt709 = 1,
    unspecified = 2,
    bt470bg = 5,
    smpte170m = 6,
    bt2020NonConstant = 9,
};

// Whether the transfer function is one of the high-dynamic-range curves (PQ, HLG).
bool isHighDynamicRange(TransferFunction transfer);

// The colour tags a pixel buffer carries.
struct ColorAttachments {
    std::optional<ColorPrimaries> colorPrimaries;
    std::optional<TransferFunction> transferFunction;
    std::optional<YCbCrMatrix> yCbCrMatrix;
    bool operator==(const ColorAttachments&) const = default;
};

// A colour space as a renderer needs it: primaries and transfer function (and the matrix for
// Y'CbCr data).
struct ColorSpace {
    ColorPrimaries primaries = ColorPrimaries::bt709;
    TransferFunction transfer = TransferFunction::bt709;
    std::optional<YCbCrMatrix> matrix;
    bool operator==(const ColorSpace&) const = default;
};

// The colour space the tags describe; nothing when primaries or transfer function are missing or
// unspecified.
std::optional<ColorSpace> colorSpaceFromAttachments(const ColorAttachments& attachments);

}  // namespace kiv::media
