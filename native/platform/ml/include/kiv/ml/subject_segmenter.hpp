#pragma once
// Subject lifting: the foreground of a picture as a one-channel mask. A segmenter works in stages,
// each of which can run on one of the devices it offers; the caller picks one device per stage
// before the first frame. A frame is handed over in its coded orientation ('BGRA') together with
// the orientation that uprights it; the mask comes back at the upright (display) size as 'L00f'
// values in 0...1, or as nothing when the picture holds no subject.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/foundation/result.hpp"
#include "kiv/media/pixel_buffer.hpp"

namespace kiv::ml {

// How a coded picture is turned to be shown upright; the values are those of image metadata.
enum class ImageOrientation : uint32_t {
    up = 1,
    upMirrored = 2,
    down = 3,
    downMirrored = 4,
    leftMirrored = 5,
    right = 6,
    rightMirrored = 7,
    left = 8,
};

// The row-vector matrix (a, b, c, d) that takes coded axes to upright axes for an orientation.
struct OrientationMatrix {
    int a, b, c, d;
};
OrientationMatrix orientationMatrix(ImageOrientation orientation);

// A 'BGRA' picture turned upright by `orientation`, in a new buffer.
foundation::Result<media::PixelBuffer> uprighted(const media::PixelBuffer& coded,
                                                 ImageOrientation orientation);

enum class SegmenterDeviceKind : uint8_t { cpu, compute, neural };

struct SegmenterDevice {
    SegmenterDeviceKind kind = SegmenterDeviceKind::cpu;
    std::string description;
    bool operator==(const SegmenterDevice&) const = default;
};

class SubjectSegmenter {
  public:
    virtual ~SubjectSegmenter() = default;
    // Stage name to the devices that can run it, in the segmenter's order of preference.
    virtual foundation::Result<std::map<std::string, std::vector<SegmenterDevice>>> supportedDevices()
        const = 0;
    // Pins a stage to one of the devices it offers.
    virtual foundation::Status setDevice(const std::string& stage, const SegmenterDevice& device) = 0;
    // The display-size mask of a coded 'BGRA' frame; nothing when it holds no subject.
    virtual foundation::Result<std::optional<media::PixelBuffer>> segment(const media::PixelBuffer& coded,
                                                                          ImageOrientation orientation) = 0;
};

// Test hooks of the deterministic segmenter, each reaching a refusal its caller must handle.
struct DeterministicSegmenterHooks {
    bool noStages = false;       // reports no stage at all
    bool cpuOnly = false;        // its stage offers the CPU only
    bool halfFloatMask = false;  // returns its mask as 'L00h'
};

// A segmenter with no model, for tests and CI: a pixel is foreground (1) when one of its colour
// channels differs from the median colour of the picture's border by more than a fixed threshold,
// otherwise background (0). One stage, "segmentation", offered on the CPU and the compute device.
std::unique_ptr<SubjectSegmenter> makeDeterministicSegmenter(DeterministicSegmenterHooks hooks = {});

// The segmentation model installed in `folder` (its "model.onnx"): the upright picture is stretched
// to the model's input size as RGB in 0...1 less one half, and the model's "output" (a probability
// per pixel) is stretched back to the upright size. No pixel at one half or above means no subject.
// One stage, "segmentation", offered on the CPU and the compute device.
foundation::Result<std::unique_ptr<SubjectSegmenter>> makeModelSegmenter(const std::filesystem::path& folder);

}  // namespace kiv::ml
