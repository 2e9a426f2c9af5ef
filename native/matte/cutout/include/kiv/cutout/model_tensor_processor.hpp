#pragma once
// Runs a tensor model on one frame with no pixel passing through the CPU: the model picture is
// packed by a kernel into the input tensor as normalised RGB planes, the model writes its one
// channel into the output tensor bound as its output storage, and a second kernel unpacks that
// (through a sigmoid when the model returns logits) into a float mask, which the image processor
// maps back onto the source grid.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/compute/device.hpp"
#include "kiv/cutout/frame_mask.hpp"
#include "kiv/cutout/metal_tensor.hpp"
#include "kiv/cutout/model_image_processor.hpp"
#include "kiv/cutout/tensor_model_sequence.hpp"
#include "kiv/foundation/geometry.hpp"

namespace kiv::cutout {

inline constexpr const char* kPackFloatKernel = "packFloat";
inline constexpr const char* kPackHalfKernel = "packHalf";
inline constexpr const char* kUnpackFloatKernel = "unpackFloat";
inline constexpr const char* kUnpackHalfKernel = "unpackHalf";

class ModelTensorProcessor {
  public:
    // The constants every tensor kernel reads; its layout is shared with the kernels.
    struct Parameters {
        uint32_t width = 0;  // of the tensors
        uint32_t height = 0;
        uint32_t sigmoid = 0;  // 1 when the model's output is logits
        uint32_t reserved = 0;
        std::array<float, 4> mean{};       // red, green, blue, then 0
        std::array<float, 4> deviation{};  // red, green, blue, then 1
    };

    // What one dispatch of a tensor kernel works on: the tensor's storage, the constants, and the
    // picture (pack reads it) or the mask (unpack writes it).
    struct KernelArguments {
        void* tensor = nullptr;
        Parameters parameters;
        compute::PlaneView<compute::BGRA8> picture;
        compute::PlaneView<float> mask;
    };

    // Makes the four tensor kernels available on the device.
    static void registerKernels(compute::ComputeDevice& device);

    // `models`: the programs in running order. `device`: the compute device, nothing when the
    // system gives none.
    static TensorOutcome<std::unique_ptr<ModelTensorProcessor>> create(
        std::shared_ptr<compute::ComputeDevice> device, std::vector<TensorModelSequence::Program> models,
        std::string inputName, std::string outputName, int32_t sourceWidth, int32_t sourceHeight,
        const foundation::AffineTransform& orientation, const std::array<float, 3>& mean,
        const std::array<float, 3>& standardDeviation, bool outputIsLogits);

    // The mask of one decoded source frame on the coded source grid; the image processor's own
    // buffer, overwritten by the next call.
    TensorOutcome<FrameMask> mask(const media::PixelBuffer& frame);

    const MetalTensor& input() const { return *input_; }
    const MetalTensor& output() const { return *output_; }
    const Parameters& parameters() const { return parameters_; }
    const std::string& packKernel() const { return pack_.name(); }
    const std::string& unpackKernel() const { return unpack_.name(); }

    // Lets a test stand in for a runner that writes its result somewhere other than the bound
    // output tensor.
    void ignoreOutputBackingForTesting() { model_->ignoreOutputBackingsForTesting(); }

  private:
    ModelTensorProcessor(compute::Kernel pack, compute::Kernel unpack, compute::CommandQueue queue,
                         compute::TextureCache textureCache)
        : queue_(std::move(queue)),
          pack_(std::move(pack)),
          unpack_(std::move(unpack)),
          textureCache_(std::move(textureCache)) {}

    TensorOutcome<void> dispatch(const compute::Kernel& pipeline, const MetalTensor& tensor,
                                 const media::PixelBuffer& pixelBuffer, media::PixelFormat format);

    std::unique_ptr<MetalTensor> input_;
    std::unique_ptr<MetalTensor> output_;
    std::unique_ptr<TensorModelSequence> model_;
    std::string inputName_;
    std::string outputName_;
    std::unique_ptr<ModelImageProcessor> imageProcessor_;
    compute::CommandQueue queue_;
    compute::Kernel pack_;
    compute::Kernel unpack_;
    compute::TextureCache textureCache_;
    std::optional<media::PixelBuffer> maskBuffer_;
    Parameters parameters_;
    PredictionOptions predictionOptions_;
};

static_assert(sizeof(ModelTensorProcessor::Parameters) == 48);
static_assert(offsetof(ModelTensorProcessor::Parameters, width) == 0);
static_assert(offsetof(ModelTensorProcessor::Parameters, height) == 4);
static_assert(offsetof(ModelTensorProcessor::Parameters, sigmoid) == 8);
static_assert(offsetof(ModelTensorProcessor::Parameters, reserved) == 12);
static_assert(offsetof(ModelTensorProcessor::Parameters, mean) == 16);
static_assert(offsetof(ModelTensorProcessor::Parameters, deviation) == 32);

}  // namespace kiv::cutout
