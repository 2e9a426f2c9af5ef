/*
 * Loads an ONNX network into OpenCV's dnn runner and runs it on named features, converting between
 * the caller's tensors or pixel buffers and the runner's 32-bit float blobs. Loading checks every
 * feature's shape and type first, and the conversions later index shapes and read image formats on
 * the strength of those checks. Both predict overloads and predictInto end in run, which gathers
 * the inputs, fills the blobs and runs the network under one lock, then copies each output into
 * bound or new storage. Copies of a session share one network, so their calls take turns.
 */
#include "kiv/ml/inference_session.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>
#include <opencv2/dnn.hpp>

#include "kiv/compute/parallel.hpp"
#include "kiv/ml/onednn_convolution.hpp"

namespace kiv::ml {

namespace {

using foundation::Error;

// Used in error messages: {1, 3, 224, 224} reads "[1, 3, 224, 224]", and an empty shape reads
// "[]".
std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::string typeText(ElementType type) {
    switch (type) {
        case ElementType::float32:
            return "32-bit floats";
        case ElementType::float16:
            return "16-bit floats";
        case ElementType::other:
            break;
    }
    return "an unsupported element type";
}

// Gives `blob` the shape; one that has it already keeps its memory.
void shapeBlob(cv::Mat& blob, const std::vector<int64_t>& shape) {
    std::vector<int> sizes(shape.begin(), shape.end());
    if (sizes.empty()) sizes.push_back(1);
    // OpenCV's create does nothing when size and type already match. Since a feature's shape is
    // fixed, only the first call allocates. The type is CV_32F even for a 16-bit feature, because
    // the values are widened on the way in.
    blob.create(int(sizes.size()), sizes.data(), CV_32F);
}

// The picture's height and width when the feature is an image of one ([1, C, H, W]).
bool imageGrid(const FeatureDescription& feature, int64_t channels) {
    // The batch size must be 1 because one pixel buffer holds one picture. Callers pass 3 channels
    // for an input (RGB planes) and 1 for an output.
    return feature.shape.size() == 4 && feature.shape[0] == 1 && feature.shape[1] == channels;
}

// Writes the input's values into `blob` in the runner's form.
foundation::Status fillInputBlob(const FeatureDescription& feature, const FeatureValue& value,
                                 cv::Mat& blob) {
    // Sized from the model's description, not from the value, so the value has to be checked
    // against that description before anything is copied.
    shapeBlob(blob, feature.shape);
    float* out = blob.ptr<float>();
    if (feature.isImage()) {
        const auto* buffer = std::get_if<media::PixelBuffer>(&value);
        if (!buffer) return Error{"The input " + feature.name + " is an image and needs a pixel buffer."};
        const int64_t height = feature.shape[2], width = feature.shape[3];
        auto view = compute::PlaneView<compute::BGRA8>::of(*buffer);
        // The size must match exactly; nothing here scales or crops a picture.
        if (!view || view->width() != width || view->height() != height)
            return Error{"The input " + feature.name + " needs a BGRA picture of " + std::to_string(width) +
                         "x" + std::to_string(height) + " pixels."};
        // Interleaved pixels become three planes laid end to end: R, then G, then B, with alpha
        // dropped. For a picture 4 wide and 2 high, plane is 8, so the pixel at x 1, y 1 has at =
        // 5 and its values go to out[5], out[13] and out[21].
        const size_t plane = size_t(width * height);
        for (int32_t y = 0; y < view->height(); ++y) {
            const compute::BGRA8* row = view->row(y);
            for (int32_t x = 0; x < view->width(); ++x) {
                const size_t at = size_t(y) * size_t(width) + size_t(x);
                out[at] = float(row[x].r) / 255.0f;
                out[plane + at] = float(row[x].g) / 255.0f;
                out[2 * plane + at] = float(row[x].b) / 255.0f;
            }
        }
        return {};
    }
    const auto* tensor = std::get_if<Tensor>(&value);
    if (!tensor || tensor->shape != feature.shape || tensor->elementType != feature.elementType ||
        tensor->elementCount() != feature.elementCount())
        return Error{"The input " + feature.name + " needs a multi-array of " +
                     typeText(feature.elementType) + " shaped " + shapeText(feature.shape) + "."};
    const size_t count = size_t(feature.elementCount());
    if (feature.elementType == ElementType::float16) {
        // The shape and the value vectors are separate public fields, so a matching shape does not
        // prove that the vector is filled. Without this test the loop could read past its end.
        if (tensor->float16.size() != count)
            return Error{"The input " + feature.name + " holds too few values."};
        for (size_t i = 0; i < count; ++i) out[i] = compute::widen(tensor->float16[i]);
    } else {
        if (tensor->float32.size() != count)
            return Error{"The input " + feature.name + " holds too few values."};
        std::copy(tensor->float32.begin(), tensor->float32.end(), out);
    }
    return {};
}

// Writes the network's values of one output into `value`, which has the output's form.
foundation::Status fillOutput(const FeatureDescription& feature, const float* values, FeatureValue& value) {
    // The caller must have checked that `values` points at this many floats in one unbroken run;
    // run does so before each call.
    const size_t count = size_t(feature.elementCount());
    if (feature.isImage()) {
        auto* buffer = std::get_if<media::PixelBuffer>(&value);
        const int32_t height = int32_t(feature.shape[2]), width = int32_t(feature.shape[3]);
        if (!buffer || buffer->pixelFormat() != *feature.imageFormat || buffer->width() != width ||
            buffer->height() != height)
            return Error{"The storage bound to " + feature.name +
                         " is not a picture of its format and size."};
        // The buffer's own format picks the element type to write: halves are narrowed one by one,
        // floats are copied as they are.
        if (auto halves = compute::PlaneView<compute::Half>::of(*buffer)) {
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < width; ++x)
                    halves->at(x, y) = compute::narrow(values[size_t(y) * size_t(width) + size_t(x)]);
        } else if (auto floats = compute::PlaneView<float>::of(*buffer)) {
            // Copied row by row through the view, so the code does not depend on the buffer's rows
            // being adjacent in memory.
            for (int32_t y = 0; y < height; ++y)
                std::copy_n(values + size_t(y) * size_t(width), size_t(width), floats->row(y));
        }
        return {};
    }
    auto* tensor = std::get_if<Tensor>(&value);
    // Only the shape and element type have to match. The vector's length may be anything, as it is
    // set to the element count below.
    if (!tensor || tensor->shape != feature.shape || tensor->elementType != feature.elementType)
        return Error{"The storage bound to " + feature.name + " is not a multi-array of its shape and type."};
    if (feature.elementType == ElementType::float16) {
        tensor->float16.resize(count);
        for (size_t i = 0; i < count; ++i) tensor->float16[i] = compute::narrow(values[i]);
    } else {
        tensor->float32.assign(values, values + count);
    }
    return {};
}

// Makes storage that passes fillOutput's checks, for an output the caller did not bind. Relies on
// checkFeature having proved that an image feature has four dimensions.
foundation::Result<FeatureValue> emptyOutput(const FeatureDescription& feature) {
    if (!feature.isImage()) return FeatureValue(Tensor::zeros(feature.shape, feature.elementType));
    // Width comes first here, while the shape is [1, 1, H, W]: an output of [1, 1, 480, 640] makes
    // a buffer 640 wide and 480 high.
    auto buffer = media::PixelBuffer::create(int32_t(feature.shape[3]), int32_t(feature.shape[2]),
                                             *feature.imageFormat);
    if (!buffer) return buffer.error();
    return FeatureValue(std::move(*buffer));
}

// Runs at load for each feature, so that prediction can multiply out dimensions, index shape[2]
// and shape[3] and choose between two float types without checking again.
foundation::Status checkFeature(const FeatureDescription& feature, bool isInput) {
    if (!feature.hasFixedShape() || feature.shape.empty())
        return Error{"The model's feature " + feature.name + " has no fixed shape."};
    if (feature.elementType == ElementType::other)
        return Error{"The model's feature " + feature.name +
                     " is not a multi-array of 16- or 32-bit floats."};
    if (!feature.isImage()) return {};
    // The direction decides what is a picture. An input must be BGRA over [1, 3, H, W]; an output
    // must be a format other than BGRA over [1, 1, H, W]. A BGRA output is therefore refused at
    // load, even with three channels.
    const bool picture = isInput ? *feature.imageFormat == media::PixelFormat::bgra && imageGrid(feature, 3)
                                 : *feature.imageFormat != media::PixelFormat::bgra && imageGrid(feature, 1);
    if (!picture)
        return Error{"The model's image feature " + feature.name +
                     " has a shape or pixel format that cannot be " + (isInput ? "given" : "returned") +
                     " as a picture."};
    return {};
}

}  // namespace

// Fills only the vector that belongs to the element type; the other stays empty. The shape must
// have no -1 dimension, since a negative count would turn into a huge size.
Tensor Tensor::zeros(std::vector<int64_t> shape, ElementType elementType) {
    Tensor tensor;
    // The shape is moved first because elementCount reads the member; the parameter must not be
    // used after this.
    tensor.shape = std::move(shape);
    tensor.elementType = elementType;
    if (elementType == ElementType::float16)
        tensor.float16.assign(size_t(tensor.elementCount()), compute::Half{});
    else
        tensor.float32.assign(size_t(tensor.elementCount()), 0.0f);
    return tensor;
}

int64_t Tensor::elementCount() const {
    // Starting from 1 makes an empty shape count as one element, and a dimension of 0 makes the
    // whole count 0. For example, {1, 3, 4, 5} gives 60.
    int64_t count = 1;
    for (int64_t dimension : shape) count *= dimension;
    return count;
}

namespace {

// The runner's own parallel loops (its layers other than the convolutions) on the compute pool
// rather than a pool of OpenCV's, so that the process keeps one set of threads, one for each
// processor it may use, that sleep when there is no work, and hands the pieces of a loop to
// whichever thread is free.
class ComputePoolLoops final : public cv::parallel::ParallelForAPI {
  public:
    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
        // Never more pieces than tasks, so no piece is empty. With 10 tasks and a width of 2 there
        // are min(10, 8) = 8 pieces.
        const int32_t pieces = std::min<int32_t>(tasks, int32_t(compute::parallelWidth()) * kPiecesPerThread);
        compute::forEachTask(pieces, [&](int32_t piece) {
            // Each piece ends where the next begins, so every task runs exactly once whatever the
            // remainder. With 10 tasks in 8 pieces, piece 2 covers [2, 3) and piece 3 covers [3,
            // 5). The product is taken in 64 bits because tasks * piece could overflow an int.
            body(int(int64_t(tasks) * piece / pieces), int(int64_t(tasks) * (piece + 1) / pieces), data);
        });
    }
    // No module of OpenCV's that the runner uses asks which thread of a loop it is on.
    int getThreadNum() const override { return 0; }
    int getNumThreads() const override { return int(compute::parallelWidth()); }
    // The pool follows the processors the process may use.
    int setNumThreads(int) override { return getNumThreads(); }
    const char* getName() const override { return "kiv-compute"; }

  private:
    // Several small pieces for each thread let one that finishes early take more work, instead of
    // waiting on the slowest.
    static constexpr int32_t kPiecesPerThread = 4;
};

// OpenCV takes its loops' backend once, before its first loop.
void runOpenCvLoopsOnTheComputePool() {
    // The flag is shared by the whole process, so sessions loaded at the same time on different
    // threads install the backend once, and the later ones wait until it is in place.
    static std::once_flag set;
    std::call_once(set, [] { cv::parallel::setParallelForBackend(std::make_shared<ComputePoolLoops>()); });
}

}  // namespace

// The state behind a session, held by shared pointer. The mutable members let the const predict
// methods run the network, and they may be touched only under `lock` once load has returned.
struct InferenceSession::Network {
    mutable std::mutex lock;  // the runner's network holds its blobs between calls
    mutable cv::dnn::Net net;
    // The inputs in the runner's form, kept from one call to the next (under the lock) so that each
    // call writes into memory the last one used.
    mutable std::vector<cv::Mat> inputBlobs;
    // Fixed after load, so they are read without the lock. The order of `inputs` is also the order
    // of inputBlobs.
    std::vector<FeatureDescription> inputs;
    std::vector<FeatureDescription> outputs;
};

ConvolutionEngine defaultConvolutionEngine() {
    // The variable is read anew on each call, so a change affects sessions loaded later, not
    // existing ones. The match is exact: "OpenCV" or an empty value still selects oneDNN. The null
    // test must come first, as a string_view cannot be made from a null pointer.
    const char* choice = std::getenv("KIV_ML_CONVOLUTION");
    return choice && std::string_view(choice) == "opencv" ? ConvolutionEngine::openCv
                                                          : ConvolutionEngine::oneDnn;
}

foundation::Result<InferenceSession> InferenceSession::load(const ModelBundle& bundle) {
    return load(bundle, defaultConvolutionEngine());
}

foundation::Result<InferenceSession> InferenceSession::load(const ModelBundle& bundle,
                                                            ConvolutionEngine engine) {
    auto network = std::make_shared<Network>();
    network->inputs = bundle.inputs();
    network->outputs = bundle.outputs();
    // Features are checked before the network is parsed, so an unsuitable model is refused without
    // that cost.
    for (const auto& feature : network->inputs)
        if (auto status = checkFeature(feature, true); !status) return status.error();
    for (const auto& feature : network->outputs)
        if (auto status = checkFeature(feature, false); !status) return status.error();
    // Has to come before the network is read, since OpenCV may run its first loop from then on.
    runOpenCvLoopsOnTheComputePool();
    try {
        // Declared inside the try block so that the scope covers both reading the network and
        // making its layers, and ends on success or exception alike. Networks made later on this
        // thread are then unaffected.
        std::optional<OneDnnConvolutionScope> oneDnn;
        if (engine == ConvolutionEngine::oneDnn) oneDnn.emplace();
        // From the bytes the bundle has read: the runner's import from a file parses it from a
        // stream, piece by piece, several times slower than from memory.
        const std::string_view bytes = bundle.modelBytes();
        network->net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
        // The runner makes each layer when first asked for it: all of them now, while the choice of
        // convolution holds.
        for (const cv::String& name : network->net.getLayerNames()) network->net.getLayer(name);
        // Keeps the graph on OpenCV's own backend and on the CPU, whatever default the OpenCV
        // build has.
        network->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        network->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    } catch (const cv::Exception& error) {
        return Error{"The model " + bundle.location().filename().string() +
                     " cannot be loaded: " + error.what()};
    }
    if (network->net.empty())
        return Error{"The model " + bundle.location().filename().string() + " has no network."};
    InferenceSession session;
    session.network_ = std::move(network);
    return session;
}

// The reference lives as long as some copy of the session does. It needs a session that came from
// load; a default-made or moved-from one has no network.
const std::vector<FeatureDescription>& InferenceSession::inputs() const {
    return network_->inputs;
}
const std::vector<FeatureDescription>& InferenceSession::outputs() const {
    return network_->outputs;
}

foundation::Result<std::map<std::string, FeatureValue>> InferenceSession::predict(
    const std::map<std::string, FeatureValue>& inputs,
    const std::map<std::string, FeatureValue*>& bound) const {
    // Holds pointers into the caller's map, so no tensor is copied. They stay valid because the
    // run finishes before this returns.
    std::map<std::string, const FeatureValue*> held;
    for (const auto& [name, value] : inputs) held.emplace(name, &value);
    return predict(held, bound);
}

foundation::Result<std::map<std::string, FeatureValue>> InferenceSession::predict(
    const std::map<std::string, const FeatureValue*>& inputs,
    const std::map<std::string, FeatureValue*>& bound) const {
    return run(inputs, bound, false);
}

foundation::Status InferenceSession::predictInto(const std::map<std::string, const FeatureValue*>& inputs,
                                                 const std::map<std::string, FeatureValue*>& bound) const {
    // Refused here because run would otherwise ask the network for an empty list of outputs.
    if (bound.empty()) return Error{"No output was bound to receive the model's values."};
    // With boundOnly set, each wanted output is a bound one, so the returned map is empty and only
    // its error matters.
    auto produced = run(inputs, bound, true);
    if (!produced) return produced.error();
    return {};
}

// Checks names and pointers before any work, but the form of bound storage only when it is
// written, after the network has run. If a later output fails, bound outputs earlier in the
// model's order already hold new values.
foundation::Result<std::map<std::string, FeatureValue>> InferenceSession::run(
    const std::map<std::string, const FeatureValue*>& inputs,
    const std::map<std::string, FeatureValue*>& bound, bool boundOnly) const {
    // Collected in the model's input order, so that given[i], inputs[i] and inputBlobs[i] belong
    // together. Names the model does not have are ignored in `inputs`, whereas in `bound` they are
    // an error.
    std::vector<const FeatureValue*> given;
    for (const auto& feature : network_->inputs) {
        auto value = inputs.find(feature.name);
        if (value == inputs.end() || !value->second)
            return Error{"The model's input " + feature.name + " was not given."};
        given.push_back(value->second);
    }
    for (const auto& [name, storage] : bound)
        if (!storage || !std::any_of(network_->outputs.begin(), network_->outputs.end(),
                                     [&](const FeatureDescription& f) { return f.name == name; }))
            return Error{"The model has no output " + name + " to write into the bound storage."};

    // Asking the runner for fewer outputs also spares the layers that only the others need.
    std::vector<const FeatureDescription*> wanted;
    // Runs parallel to `wanted`: results[i] is later read as the output that wanted[i] describes.
    std::vector<cv::String> names;
    for (const auto& feature : network_->outputs)
        if (!boundOnly || bound.count(feature.name)) {
            wanted.push_back(&feature);
            names.push_back(feature.name);
        }
    std::vector<cv::Mat> results;
    {
        // Held from filling the blobs to the end of forward, because the blobs are shared by all
        // calls. Released any sooner, another call could overwrite the inputs before the network
        // had read them.
        std::lock_guard hold(network_->lock);
        std::vector<cv::Mat>& blobs = network_->inputBlobs;
        blobs.resize(network_->inputs.size());
        // A refusal may leave the blobs partly rewritten. That does no harm, because each call
        // fills all of them again before running.
        for (size_t i = 0; i < blobs.size(); ++i)
            if (auto filled = fillInputBlob(network_->inputs[i], *given[i], blobs[i]); !filled)
                return filled.error();
        try {
            for (size_t i = 0; i < blobs.size(); ++i)
                network_->net.setInput(blobs[i], network_->inputs[i].name);
            network_->net.forward(results, names);
        } catch (const cv::Exception& error) {
            return Error{std::string("The model could not run: ") + error.what()};
        }
    }
    if (results.size() != names.size()) return Error{"The model did not return all its outputs."};

    std::map<std::string, FeatureValue> produced;
    for (size_t i = 0; i < names.size(); ++i) {
        const auto& feature = *wanted[i];
        // The copying code reads the values as one plain run of floats, so a result with gaps
        // between its rows is first cloned into a compact one.
        cv::Mat values = results[i].isContinuous() ? results[i] : results[i].clone();
        // Compares the number of elements, not the dimensions: for an output described as [1, 1,
        // 4, 4], a 4 by 4 result passes with 16 values, and one with 8 values is refused. This
        // keeps fillOutput from reading past the end.
        if (values.type() != CV_32F || int64_t(values.total()) != feature.elementCount())
            return Error{"The model's output " + feature.name + " is not shaped " + shapeText(feature.shape) +
                         "."};
        // A bound output goes straight into the caller's storage and is left out of the returned
        // map.
        if (auto target = bound.find(feature.name); target != bound.end()) {
            if (auto status = fillOutput(feature, values.ptr<float>(), *target->second); !status)
                return status.error();
            continue;
        }
        auto value = emptyOutput(feature);
        if (!value) return value.error();
        // New storage takes the same path as bound storage, so both get the same narrowing and
        // layout.
        if (auto status = fillOutput(feature, values.ptr<float>(), *value); !status) return status.error();
        produced.emplace(feature.name, std::move(*value));
    }
    return produced;
}

}  // namespace kiv::ml
