#pragma once
// Times in a movie turned into small JPEG pictures that the host puts straight into its timeline.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kiv/foundation/result.hpp"
#include "kiv/media/frame_grabber.hpp"
#include "kiv/media_helper/messages.hpp"

namespace kiv::media_helper {

// Asked before each time; true stops the routine, which then returns what it has made.
using CancellationCheck = std::function<bool()>;

// Encodes one picture as JPEG; a failure skips that time without an error. Tests replace it.
using ThumbnailEncoder = std::function<foundation::Result<std::vector<uint8_t>>(const media::RgbImage&)>;

// The JPEG quality of thumbnails on the scale 0 to 1.
inline constexpr double kThumbnailQuality = 0.84;

// One thumbnail per requested time (ticks are microseconds), in request order, each upright and
// scaled down to fit `width` x `height` (0 x 0 keeps the movie's size; never enlarged). With
// `exact` the picture is the frame shown at the time; otherwise any frame within half a second
// of it. An empty list of times returns at once without opening the file. Fails with the error
// of the first time that cannot be served (a missing file, a file without a picture); the
// pictures made so far are then dropped. A negative size is refused.
foundation::Result<std::vector<Thumbnail>> makeThumbnails(const std::string& path,
                                                          const std::vector<int64_t>& ticks, int64_t width,
                                                          int64_t height, bool exact,
                                                          const CancellationCheck& isCancelled = {},
                                                          const ThumbnailEncoder& encoder = {});

// "data:image/jpeg;base64," and the bytes in standard, padded Base64 without line breaks.
std::string jpegDataUrl(const std::vector<uint8_t>& jpeg);

}  // namespace kiv::media_helper
