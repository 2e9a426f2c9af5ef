/*
 * Runs a model that takes a normalized colour tensor and returns a one-channel mask tensor.
 * Creation checks the model's features and allocates the tensors, mask and kernels once; each
 * frame is then scaled, packed into the input tensor, predicted, unpacked into the mask and
 * resampled to the source size. Each step waits for the one before it and reads what that one left
 * in the shared buffers, so calls on one processor must not overlap.
 */
#include "kiv/cutout/model_tensor_processor.hpp"

#include <algorithm>
#include <cmath>

namespace kiv::cutout {
using compute::BGRA8;
using compute::Half;

namespace {

GPUModelFailure invalidProcessing(std::string message) {
    return GPUModelFailure(GPUModelError::invalid(std::move(message)));
}

// Rows the kernel covers in a band: the tensor's, never beyond the texture it was handed.
template <class View>
int32_t lastRow(const ModelTensorProcessor::KernelArguments& a, const View& view, int32_t end) {
    return std::min({end, int32_t(a.parameters.height), view.height()});
}

// The element type is fixed at compile time and the pointer carries no type, so the instantiation
// chosen has to match the tensor's real storage.
template <class Element>
void store(void* tensor, size_t index, float value) {
    if constexpr (std::is_same_v<Element, Half>) {
        static_cast<Half*>(tensor)[index] = compute::narrow(value);
    } else {
        static_cast<float*>(tensor)[index] = value;
    }
}

template <class Element>
float load(const void* tensor, size_t index) {
    if constexpr (std::is_same_v<Element, Half>) {
        return compute::widen(static_cast<const Half*>(tensor)[index]);
    } else {
        return static_cast<const float*>(tensor)[index];
    }
}

// (value - mean) / deviation of each colour, into the red, green and blue planes.
template <class Element>
void pack(const ModelTensorProcessor::KernelArguments& a, int32_t firstRow, int32_t endRow) {
    const ModelTensorProcessor::Parameters& p = a.parameters;
    const int32_t width = std::min(int32_t(p.width), a.picture.width());
    // The planes follow one another. In a 4 x 3 tensor a plane has 12 elements, so the pixel at x
    // = 1, y = 2 has index 9 and its red, green and blue go to 9, 21 and 33.
    const size_t plane = size_t(p.width) * size_t(p.height);
    const int32_t last = lastRow(a, a.picture, endRow);
    for (int32_t y = firstRow; y < last; ++y) {
        const BGRA8* row = a.picture.row(y);
        for (int32_t x = 0; x < width; ++x) {
            // The row stride is the tensor's full width, not the clamped loop width, so rows stay
            // aligned even when the picture is narrower.
            const size_t index = size_t(y) * p.width + size_t(x);
            // Bytes are first brought to 0 ... 1, the scale on which mean and deviation are given:
            // 255 with a mean of 0.5 and a deviation of 0.25 is stored as 2.
            const float r = float(row[x].r) / 255.0f, g = float(row[x].g) / 255.0f,
                        b = float(row[x].b) / 255.0f;
            store<Element>(a.tensor, index, (r - p.mean[0]) / p.deviation[0]);
            store<Element>(a.tensor, plane + index, (g - p.mean[1]) / p.deviation[1]);
            store<Element>(a.tensor, 2 * plane + index, (b - p.mean[2]) / p.deviation[2]);
        }
    }
}

// The first plane into the mask, through a sigmoid for logits, clamped to 0 ... 1 (NaN as 0).
template <class Element>
void unpack(const ModelTensorProcessor::KernelArguments& a, int32_t firstRow, int32_t endRow) {
    const ModelTensorProcessor::Parameters& p = a.parameters;
    const int32_t width = std::min(int32_t(p.width), a.mask.width());
    const int32_t last = lastRow(a, a.mask, endRow);
    for (int32_t y = firstRow; y < last; ++y) {
        float* row = a.mask.row(y);
        for (int32_t x = 0; x < width; ++x) {
            float v = load<Element>(a.tensor, size_t(y) * p.width + size_t(x));
            // A logit of 0 becomes 0.5 and a logit of 2 about 0.88.
            if (p.sigmoid != 0) v = 1.0f / (1.0f + std::exp(-v));
            // Any comparison with NaN is false, so this form sends NaN to 0 and the next line sees
            // only real numbers or infinity, which it caps at 1.
            v = v > 0.0f ? v : 0.0f;
            row[x] = v < 1.0f ? v : 1.0f;
        }
    }
}

using Arguments = ModelTensorProcessor::KernelArguments;

}  // namespace

// Has to run before the kernels are looked up by name, as creation does. Each direction has a
// version for both storage types.
void ModelTensorProcessor::registerKernels(compute::ComputeDevice& device) {
    device.registerKernel(compute::Kernel::make<Arguments>(kPackFloatKernel, pack<float>));
    device.registerKernel(compute::Kernel::make<Arguments>(kPackHalfKernel, pack<Half>));
    device.registerKernel(compute::Kernel::make<Arguments>(kUnpackFloatKernel, unpack<float>));
    device.registerKernel(compute::Kernel::make<Arguments>(kUnpackHalfKernel, unpack<Half>));
}

TensorOutcome<std::unique_ptr<ModelTensorProcessor>> ModelTensorProcessor::create(
    std::shared_ptr<compute::ComputeDevice> device, std::vector<TensorModelSequence::Program> models,
    std::string inputName, std::string outputName, int32_t sourceWidth, int32_t sourceHeight,
    const foundation::AffineTransform& orientation, const std::array<float, 3>& mean,
    const std::array<float, 3>& standardDeviation, bool outputIsLogits) {
    // Stays empty both without a device and when no queue can be made, so one check covers the two
    // cases.
    std::optional<compute::CommandQueue> queue;
    if (device) queue = device->makeCommandQueue();
    if (!queue) return invalidProcessing("Metal is required for tensor model processing.");

    auto sequence = TensorModelSequence::create(std::move(models));
    if (!sequence) return sequence.error();
    const auto& inputs = (*sequence)->inputDescriptions();
    const auto& outputs = (*sequence)->outputDescriptions();
    auto inputFeature = inputs.find(inputName);
    auto outputFeature = outputs.find(outputName);
    // The comparisons with end come first because the image tests dereference the iterators.
    if (inputFeature == inputs.end() || outputFeature == outputs.end() || inputFeature->second.isImage() ||
        outputFeature->second.isImage())
        return invalidProcessing("The model does not expose the required image and mask tensors.");

    for (size_t i = 0; i < 3; ++i) {
        // The packing kernel divides by the deviation, so a zero would fill the tensor with
        // infinities or NaN.
        if (!std::isfinite(mean[i]) || !std::isfinite(standardDeviation[i]) || !(standardDeviation[i] > 0))
            return invalidProcessing(
                "Model normalization requires finite means and positive standard deviations.");
    }

    auto input = MetalTensor::create(*device, inputFeature->second, 3);
    if (!input) return input.error();
    auto output = MetalTensor::create(*device, outputFeature->second, 1);
    if (!output) return output.error();
    // One set of parameters and one mask buffer serve both tensors, which works only if their
    // sides agree.
    if ((*input)->width() != (*output)->width() || (*input)->height() != (*output)->height())
        return invalidProcessing("The model's input and mask tensor dimensions must match.");
    const int32_t width = int32_t((*input)->width()), height = int32_t((*input)->height());

    // Stretching fills the whole tensor with picture, so no part of the model's input is spent on
    // bars.
    auto imageProcessor = ModelImageProcessor::create(device, sourceWidth, sourceHeight, width, height,
                                                      orientation, ModelImageSizingPolicy::stretch);
    if (!imageProcessor) return GPUModelFailure(imageProcessor.error());

    registerKernels(*device);
    // Input and output are chosen separately, as a model may take half floats and return full
    // ones.
    auto pack = device->kernel((*input)->isHalf() ? kPackHalfKernel : kPackFloatKernel);
    auto unpack = device->kernel((*output)->isHalf() ? kUnpackHalfKernel : kUnpackFloatKernel);
    if (!pack || !unpack) return invalidProcessing("The Metal tensor kernels are unavailable.");

    auto textureCache = device->makeTextureCache();
    if (!textureCache)
        return invalidProcessing("Could not create the model's Metal texture cache (" +
                                 std::to_string(textureCache.error()) + ").");
    auto pool = device->makePixelBufferPool({width, height, media::PixelFormat::l00f, 1, 1});
    if (!pool)
        return invalidProcessing("Could not create the model's floating-point mask (" +
                                 std::to_string(pool.error()) + ").");
    auto maskBuffer = device->makeBuffer(*pool);
    if (!maskBuffer) {
        return invalidProcessing("Could not create the model's floating-point mask (" +
                                 std::to_string(maskBuffer.error()) + ").");
    }

    std::unique_ptr<ModelTensorProcessor> processor(new ModelTensorProcessor(
        std::move(*pack), std::move(*unpack), std::move(*queue), std::move(*textureCache)));
    processor->input_ = std::move(*input);
    processor->output_ = std::move(*output);
    processor->model_ = std::move(*sequence);
    processor->inputName_ = std::move(inputName);
    processor->outputName_ = std::move(outputName);
    processor->imageProcessor_ = std::move(*imageProcessor);
    processor->maskBuffer_.emplace(std::move(*maskBuffer));
    Parameters& p = processor->parameters_;
    p.width = uint32_t(width);
    p.height = uint32_t(height);
    p.sigmoid = outputIsLogits ? 1 : 0;
    // The packing kernel reads the first three entries; the fourth pair, 0 and 1, would leave a
    // value unchanged.
    p.mean = {mean[0], mean[1], mean[2], 0.0f};
    p.deviation = {standardDeviation[0], standardDeviation[1], standardDeviation[2], 1.0f};
    // Binds the output tensor under its name so that the prediction can write straight into it.
    // The name is read from the processor because the parameter has already been moved from.
    processor->predictionOptions_.outputBackings.emplace(processor->outputName_, processor->output_->array());
    return processor;
}

// Produces the mask for one frame at the size of the source. The first step to fail ends the call
// with its error, and the later steps do not run.
TensorOutcome<FrameMask> ModelTensorProcessor::mask(const media::PixelBuffer& frame) {
    auto picture = imageProcessor_->prepare(frame);
    if (!picture) return GPUModelFailure(picture.error());
    if (auto packed = dispatch(pack_, *input_, *picture, media::PixelFormat::bgra); !packed)
        return packed.error();

    // Passes the very storage the packing kernel has just written, with no copy made here.
    FeatureProvider provider{{inputName_, input_->array()}};
    auto result = model_->prediction(provider, predictionOptions_);
    if (!result) return result.error();
    // Anything but the bound tensor itself would have to be copied on the CPU to reach the mask.
    auto produced = result->find(outputName_);
    // This compares addresses, not contents: a different feature value holding equal numbers is
    // refused too, because the next step reads only from the bound tensor.
    if (produced == result->end() || produced->second != output_->array())
        return invalidProcessing(
            "Core ML did not use the supplied Metal output storage. CPU copying is disabled.");

    if (auto unpacked = dispatch(unpack_, *output_, *maskBuffer_, media::PixelFormat::l00f); !unpacked)
        return unpacked.error();
    auto restored = imageProcessor_->restore(*maskBuffer_);
    if (!restored) return GPUModelFailure(restored.error());
    return std::move(*restored);
}

// Runs one kernel over a tensor and a pixel buffer and blocks until it ends. The caller has to
// pair the kernel with the tensor's storage type and the format with the kernel's direction, since
// neither is checked here.
TensorOutcome<void> ModelTensorProcessor::dispatch(const compute::Kernel& pipeline, const MetalTensor& tensor,
                                                   const media::PixelBuffer& pixelBuffer,
                                                   media::PixelFormat format) {
    auto refused = [](int32_t status) {
        return invalidProcessing("Could not encode the GPU tensor conversion (" + std::to_string(status) +
                                 ").");
    };
    KernelArguments arguments;
    arguments.tensor = tensor.contents();
    arguments.parameters = parameters_;
    // Only one view is filled: the picture that packing reads, or the mask that unpacking writes.
    if (format == media::PixelFormat::bgra) {
        auto view = textureCache_.map<BGRA8>(pixelBuffer);
        if (!view) return refused(view.error());
        arguments.picture = *view;
    } else {
        auto view = textureCache_.map<float>(pixelBuffer);
        if (!view) return refused(view.error());
        arguments.mask = *view;
    }
    auto command = queue_.makeCommandBuffer();
    // No status number is available for this failure or the next, so the message carries 0.
    if (!command) return refused(0);
    if (!command->encode(pipeline, arguments, int32_t(tensor.height()), tensor.width() * 16))
        return refused(0);
    // Waiting here keeps the raw tensor pointer and the mapped view valid while the kernel runs,
    // and lets the next step read finished data.
    const compute::CommandStatus status = command->commitAndWait();
    if (!status.completed) {
        // The device's own error is passed on when there is one; otherwise a general message
        // stands in.
        if (status.error) return GPUModelFailure(*status.error);
        return invalidProcessing("The GPU tensor conversion did not complete.");
    }
    return {};
}

}  // namespace kiv::cutout
