/*
 * Compresses one in-memory picture to JPEG bytes through TurboJPEG. The source and quality are
 * checked before any library call; the compressor handle and output buffer then sit in owning
 * pointers, so every return path releases them. Failures come back as Error values, with the
 * library's own text when compression fails.
 */
#include "kiv/media/jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace kiv::media {

using foundation::Error;
using foundation::Result;

namespace {

struct TurboJpegDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TurboJpegPtr = std::unique_ptr<void, TurboJpegDeleter>;

struct TurboJpegBufferDeleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
using TurboJpegBufferPtr = std::unique_ptr<unsigned char, TurboJpegBufferDeleter>;

std::string encoderText(void* handle) {
    std::string text = tjGetErrorStr2(handle);
    if (!text.empty() && text.back() != '.') text += '.';
    return text;
}

}  // namespace

Result<std::vector<uint8_t>> encodeJpeg(const JpegSource& source, double quality) {
    const size_t bytesPerPixel = source.layout == JpegPixelLayout::rgb ? 3 : 4;
    if (source.pixels == nullptr || source.width <= 0 || source.height <= 0)
        return Error{"The picture to encode as JPEG is empty."};
    // The upper bound keeps the later cast to int in range; an RGB row 100 pixels wide needs at
    // least 300 bytes.
    if (source.bytesPerRow < size_t(source.width) * bytesPerPixel || source.bytesPerRow > size_t(INT32_MAX))
        return Error{"The picture to encode as JPEG has rows shorter than its width."};
    if (!std::isfinite(quality) || quality < 0 || quality > 1)
        return Error{"The JPEG quality must lie between 0 and 1."};

    TurboJpegPtr handle(tjInitCompress());
    if (!handle) return Error{"The JPEG encoder could not be created."};
    // TurboJPEG takes 1 to 100: 0.856 becomes 86, while 0.004 rounds to 0 and is raised to 1.
    const int level = std::max(1, int(std::round(quality * 100)));
    const int pixelFormat = source.layout == JpegPixelLayout::rgb ? TJPF_RGB : TJPF_BGRX;
    // Null makes TurboJPEG allocate the output itself.
    unsigned char* raw = nullptr;
    unsigned long size = 0;
    const int status = tjCompress2(handle.get(), source.pixels, source.width, int(source.bytesPerRow),
                                   source.height, pixelFormat, &raw, &size, TJSAMP_420, level, 0);
    // Owned before the status check, so a buffer left by a failed call is freed too.
    TurboJpegBufferPtr output(raw);
    if (status != 0 || !output)
        return Error{"The picture could not be encoded as JPEG: " + encoderText(handle.get())};
    return std::vector<uint8_t>(output.get(), output.get() + size);
}

}  // namespace kiv::media
