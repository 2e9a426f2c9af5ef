#pragma once
// Stills from a movie: the picture shown at (or near) a time, upright and scaled to fit a box, as
// 8-bit RGB. One grabber serves many times of one file, one after another; it decodes with
// libavcodec and scales with libswscale.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/media_time.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::media {

// Three bytes a pixel (red, green, blue), rows packed without padding.
struct RgbImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;
    size_t bytesPerRow() const { return size_t(width) * 3; }
};

struct GrabbedFrame {
    RgbImage image;
    // The presentation time of the decoded frame on the file's timeline; invalid when the file
    // gives the frame no time.
    foundation::MediaTime time;
};

struct FrameGrabberOptions {
    // Turns the picture by the track's transform (its quarter turns and mirrors), so that a
    // recording made in portrait comes out in portrait.
    bool appliesPreferredTransform = true;
    // The box the (turned) picture is scaled down to fit, keeping its aspect ratio; it is never
    // enlarged. 0 leaves that side unbounded, so 0 x 0 keeps the picture's own size.
    int64_t maximumWidth = 0;
    int64_t maximumHeight = 0;
    // How far from the requested time the frame may lie. With both zero the frame is the one
    // shown at the time (the last one starting at or before it); otherwise the first decoded frame
    // inside the window is taken, which is usually the key frame the seek lands on and saves
    // decoding up to the exact frame.
    foundation::MediaTime toleranceBefore = foundation::MediaTime::zero();
    foundation::MediaTime toleranceAfter = foundation::MediaTime::zero();
    // The decoder's threads; 0 takes one per core. A program running many grabbers at once caps it.
    int decoderThreads = 0;
};

// What a grabber has done to find its pictures, counted from its opening: for those who measure it.
struct FrameGrabberWork {
    int64_t seeks = 0;           // placings of the demuxer, the start of the file included
    int64_t packetsDecoded = 0;  // compressed pictures given to the decoder
};

class FrameGrabber {
  public:
    // Fails with a complete sentence when the file is missing or unreadable, has no video track,
    // or its codec cannot be decoded.
    static foundation::Result<FrameGrabber> open(const std::filesystem::path& path,
                                                 const FrameGrabberOptions& options = {});
    FrameGrabber(FrameGrabber&&) noexcept;
    FrameGrabber& operator=(FrameGrabber&&) noexcept;
    ~FrameGrabber();

    // The picture for `time` on the file's timeline (0 is the file's start), through a movie's edit
    // list: only pictures an edit shows, with the time they are shown at. A time before the first
    // picture gives the first picture, one in an empty edit after pictures or after the last picture
    // the last picture shown before it. Fails when the time is not numeric, when no edit shows a
    // picture, or when the video cannot be read or decoded there.
    foundation::Result<GrabbedFrame> frameAt(const foundation::MediaTime& time);

    // The video track's transform as the container stores it.
    const foundation::AffineTransform& preferredTransform() const;

    const FrameGrabberWork& work() const;

    struct State;

  private:
    explicit FrameGrabber(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kiv::media
