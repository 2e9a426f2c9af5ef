#pragma once
// Draws a job's correction strokes into two brush masks for one frame: restore and erase, each a
// frame-sized half-float ('L00h') plane whose value at a pixel is the strongest brush covering it.
// Every point of a stroke is one soft disc; tracked strokes are moved and scaled for the frame's
// time first.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kiv/compute/device.hpp"
#include "kiv/cutout/corrections.hpp"
#include "kiv/media/pixel_buffer.hpp"

namespace kiv::cutout {

// The restore and erase masks of one frame ('L00h', frame-sized, values 0 to 1).
struct CorrectionTextures {
    media::PixelBuffer restore;
    media::PixelBuffer erase;
};

// One disc as the drawing kernel reads it.
struct GPUBrush {
    float centerX = 0;  // fractions of the frame width and height, within 0 ... 1, y from the top
    float centerY = 0;
    float radius = 0;  // fraction of the smaller frame side
    float inner = 0;   // 1 - softness: the fraction of the radius drawn at full strength
    bool operator==(const GPUBrush&) const = default;
};
static_assert(sizeof(GPUBrush) == 16);

struct BrushLists {
    std::vector<GPUBrush> restore;
    std::vector<GPUBrush> erase;
};

class CorrectionRenderer {
  public:
    static CutoutResult<std::unique_ptr<CorrectionRenderer>> create(
        std::shared_ptr<compute::ComputeDevice> device, int32_t width, int32_t height,
        std::vector<CorrectionStroke> strokes);

    // The two masks at a frame time (seconds), fully drawn.
    CutoutResult<CorrectionTextures> render(double seconds);
    // The discs of each mode at a frame time, in stroke and point order.
    BrushLists brushes(double seconds) const;

  private:
    CorrectionRenderer(std::shared_ptr<compute::ComputeDevice> device, compute::CommandQueue queue,
                       compute::Kernel kernel, int32_t width, int32_t height,
                       std::vector<CorrectionStroke> strokes)
        : device_(std::move(device)),
          queue_(std::move(queue)),
          kernel_(std::move(kernel)),
          width_(width),
          height_(height),
          strokes_(std::move(strokes)) {}
    CutoutResult<void> encode(const std::vector<GPUBrush>& brushes, const media::PixelBuffer& target,
                              compute::CommandBuffer& command);

    std::shared_ptr<compute::ComputeDevice> device_;
    compute::CommandQueue queue_;
    compute::Kernel kernel_;
    int32_t width_;
    int32_t height_;
    std::vector<CorrectionStroke> strokes_;
    std::vector<float> strengths_;  // the drawing surface of one plane, reused
};

}  // namespace kiv::cutout
