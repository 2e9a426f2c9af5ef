/*
 * Turns a model's feature description into a tensor whose storage comes from the compute device
 * and is held in a shared feature value. The element type decides which of the array's two storage
 * members gets filled, and the raw pointer handed out later is taken from that same member.
 */
#include "kiv/cutout/metal_tensor.hpp"

#include <string>

namespace kiv::cutout {

TensorOutcome<std::unique_ptr<MetalTensor>> MetalTensor::create(compute::ComputeDevice& device,
                                                                const ml::FeatureDescription& constraint,
                                                                int64_t channels) {
    const auto& shape = constraint.shape;
    // Zero and negative sizes fail here, so the element count below is a product of positive
    // factors, each side capped.
    auto side = [](int64_t value) { return value >= 1 && value <= kMaximumTensorSide; };
    if (shape.size() != 4 || shape[0] != 1 || shape[1] != channels || !side(shape[2]) || !side(shape[3])) {
        return GPUModelFailure(GPUModelError::invalid("The model requires a fixed NCHW tensor with " +
                                                      std::to_string(channels) + " channels."));
    }
    if (constraint.elementType != ml::ElementType::float16 &&
        constraint.elementType != ml::ElementType::float32)
        return GPUModelFailure(GPUModelError::invalid("GPU tensors must use Float16 or Float32 storage."));

    std::unique_ptr<MetalTensor> tensor(new MetalTensor());
    tensor->channels_ = channels;
    tensor->height_ = shape[2];
    tensor->width_ = shape[3];
    tensor->isHalf_ = constraint.elementType == ml::ElementType::float16;
    // For 3 channels at 512 x 256 this is 393,216 elements, counted in elements and not in bytes.
    const size_t count = size_t(channels * tensor->height_ * tensor->width_);
    ml::Tensor array;
    array.shape = shape;
    array.elementType = constraint.elementType;
    bool allocated = false;
    if (tensor->isHalf_) {
        if (auto storage = device.makeStorage<compute::Half>(count)) {
            array.float16 = std::move(*storage);
            allocated = true;
        }
    } else if (auto storage = device.makeStorage<float>(count)) {
        array.float32 = std::move(*storage);
        allocated = true;
    }
    if (!allocated)
        return GPUModelFailure(
            GPUModelError::invalid("Could not allocate the model's Metal tensor storage."));
    // Shared ownership lets the same object be bound to a prediction and later recognised by its
    // address.
    tensor->array_ = std::make_shared<ml::FeatureValue>(std::move(array));
    return tensor;
}

void* MetalTensor::contents() const {
    auto& array = std::get<ml::Tensor>(*array_);
    return isHalf_ ? static_cast<void*>(array.float16.data()) : static_cast<void*>(array.float32.data());
}

}  // namespace kiv::cutout
