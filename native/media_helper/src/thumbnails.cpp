#include "kiv/media_helper/thumbnails.hpp"

#include <optional>

#include "kiv/foundation/base64.hpp"
#include "kiv/media/jpeg.hpp"
#include "kiv/media_helper/source_file.hpp"

namespace kiv::media_helper {

using foundation::Error;
using foundation::MediaTime;
using foundation::Result;

namespace {

constexpr int kThumbnailDecoderThreads = 2;

Result<std::vector<uint8_t>> encodeThumbnail(const media::RgbImage& image) {
    return media::encodeJpeg(media::JpegSource{image.pixels.data(), image.width, image.height,
                                               image.bytesPerRow(), media::JpegPixelLayout::rgb},
                             kThumbnailQuality);
}

}  // namespace

std::string jpegDataUrl(const std::vector<uint8_t>& jpeg) {
    return "data:image/jpeg;base64," + foundation::base64Encode(jpeg);
}

Result<std::vector<Thumbnail>> makeThumbnails(const std::string& path, const std::vector<int64_t>& ticks,
                                              int64_t width, int64_t height, bool exact,
                                              const CancellationCheck& isCancelled,
                                              const ThumbnailEncoder& encoder) {
    if (width < 0 || height < 0) return Error{"A thumbnail cannot have a negative width or height."};
    std::vector<Thumbnail> made;
    if (ticks.empty()) return made;

    media::FrameGrabberOptions options;
    options.appliesPreferredTransform = true;
    options.maximumWidth = width;
    options.maximumHeight = height;
    // Half a second either side, as 300 units of 1/600 s.
    const MediaTime tolerance = exact ? MediaTime::zero() : MediaTime::make(300, 600);
    options.toleranceBefore = tolerance;
    options.toleranceAfter = tolerance;
    // Several requests decode at once, each on about one core: more threads per request would only
    // multiply threads and frame buffers.
    options.decoderThreads = kThumbnailDecoderThreads;

    // The file is opened at the first time that is served, so a request cancelled before it
    // starts (or one without times) never touches it.
    std::optional<media::FrameGrabber> grabber;
    for (const int64_t tick : ticks) {
        if (isCancelled && isCancelled()) break;
        if (!grabber) {
            if (auto checked = checkSourceFile(path); !checked) return checked.error();
            auto opened = media::FrameGrabber::open(path, options);
            if (!opened) return opened.error();
            grabber.emplace(std::move(*opened));
        }
        auto frame = grabber->frameAt(MediaTime::make(tick, 1000000));
        if (!frame) return frame.error();
        auto jpeg = encoder ? encoder(frame->image) : encodeThumbnail(frame->image);
        if (!jpeg) continue;
        Thumbnail thumbnail;
        thumbnail.requestedTicks = tick;
        if (frame->time.isNumeric()) {
            const MediaTime actual =
                frame->time.convertScale(1000000, foundation::Rounding::halfAwayFromZero);
            thumbnail.actualTicks = actual.isNumeric() ? actual.value : 0;
        }
        thumbnail.dataUrl = jpegDataUrl(*jpeg);
        made.push_back(std::move(thumbnail));
    }
    return made;
}

}  // namespace kiv::media_helper
