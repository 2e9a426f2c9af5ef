#pragma once
// Inference on the CPU over OpenCV's dnn runner, its 2-D convolutions computed by oneDNN. Features are named
// and of fixed shape: multi-arrays of 32- or 16-bit floats (halves are widened on the way in and narrowed on
// the way out, since the runner computes in 32-bit floats), and images passed as pixel buffers. A 'BGRA'
// input image reaches the network as its RGB planes in 0...1; an 'L00h' or 'L00f' output image is the
// network's [1, 1, H, W] plane.
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kiv/compute/device.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media/pixel_buffer.hpp"
#include "kiv/ml/model_bundle.hpp"

namespace kiv::ml {

// A multi-array: the values of the element type it has, in row-major order.
struct Tensor {
    std::vector<int64_t> shape;
    ElementType elementType = ElementType::float32;
    std::vector<float> float32;
    std::vector<compute::Half> float16;

    // Zeros of a fixed shape and a floating element type.
    static Tensor zeros(std::vector<int64_t> shape, ElementType elementType);
    int64_t elementCount() const;
};

using FeatureValue = std::variant<Tensor, media::PixelBuffer>;

// The operations the runner's graph importer runs.
const OperationTable& cpuRunnerOperations();

// Who computes the network's convolutions: oneDNN, or OpenCV's dnn itself (the same results to
// rounding; oneDNN's are faster).
enum class ConvolutionEngine { oneDnn, openCv };

// oneDNN, unless the environment's KIV_ML_CONVOLUTION is "opencv".
ConvolutionEngine defaultConvolutionEngine();

class InferenceSession {
  public:
    // Loads the bundle's network; the runner's own description of a failure passes through. Every
    // feature must have a fixed shape and a 32- or 16-bit float element type.
    static foundation::Result<InferenceSession> load(const ModelBundle& bundle);
    static foundation::Result<InferenceSession> load(const ModelBundle& bundle, ConvolutionEngine engine);

    const std::vector<FeatureDescription>& inputs() const;
    const std::vector<FeatureDescription>& outputs() const;

    // Runs the network on every input feature. An output named in `bound` is written into the
    // caller's value there, which must already have the output's form (a tensor of its shape and
    // element type, or a pixel buffer of its format and size), and is left out of the result.
    foundation::Result<std::map<std::string, FeatureValue>> predict(
        const std::map<std::string, FeatureValue>& inputs,
        const std::map<std::string, FeatureValue*>& bound = {}) const;
    // The same over inputs the caller keeps, so large tensors are not copied into a map first.
    foundation::Result<std::map<std::string, FeatureValue>> predict(
        const std::map<std::string, const FeatureValue*>& inputs,
        const std::map<std::string, FeatureValue*>& bound = {}) const;

    // Runs only what the outputs in `bound` need and writes each into the caller's value there (of the
    // output's form, as above); no other output is made.
    foundation::Status predictInto(const std::map<std::string, const FeatureValue*>& inputs,
                                   const std::map<std::string, FeatureValue*>& bound) const;

  private:
    struct Network;
    foundation::Result<std::map<std::string, FeatureValue>> run(
        const std::map<std::string, const FeatureValue*>& inputs,
        const std::map<std::string, FeatureValue*>& bound, bool boundOnly) const;
    std::shared_ptr<Network> network_;
};

}  // namespace kiv::ml
