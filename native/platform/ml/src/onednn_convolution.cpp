#include "kiv/ml/onednn_convolution.hpp"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/layer.hpp>

#include "kiv/compute/parallel.hpp"

namespace kiv::ml {

namespace {

using dnnl::memory;

thread_local int activeScopes = 0;

// Bands of output rows a thread of a convolution: several, so that the threads that run at full
// speed take over the rows of one that another process slows down.
constexpr memory::dim kBandsPerThread = 4;

const dnnl::engine& cpuEngine() {
    static const dnnl::engine kCpu(dnnl::engine::kind::cpu, 0);
    return kCpu;
}

// oneDNN spreads a primitive over as many OpenMP threads as the making thread's OpenMP setting
// allows, and OpenMP's threads spin at each primitive's end while they wait for the slowest. Our
// convolutions are split into bands on the compute pool instead, each band one primitive on one
// thread, so oneDNN is told to stay on the thread that makes or runs a primitive.
void runOneDnnOnThisThreadOnly() {
    static thread_local bool single = false;
    if (single) return;
    omp_set_num_threads(1);
    single = true;
}

// Storage that grows to the largest size asked and is kept from one forward pass to the next.
class ScratchBuffer {
  public:
    void* reserve(size_t bytes) {
        if (bytes > size_) {
            data_.reset(static_cast<std::byte*>(::operator new(bytes, std::align_val_t(64))));
            size_ = bytes;
        }
        return data_.get();
    }

  private:
    struct Release {
        void operator()(std::byte* data) const { ::operator delete(data, std::align_val_t(64)); }
    };
    std::unique_ptr<std::byte, Release> data_;
    size_t size_ = 0;
};

// A band's activations in the layout the convolution wants, and the primitives' own working memory.
// A thread runs one band at a time, so its bands share these.
struct ThreadScratch {
    ScratchBuffer source;
    ScratchBuffer destination;
    ScratchBuffer scratchpad;
};

ThreadScratch& threadScratch() {
    static thread_local ThreadScratch scratch;
    return scratch;
}

dnnl::stream& threadStream() {
    static thread_local dnnl::stream stream(cpuEngine());
    return stream;
}

// A layout conversion whose working memory, if it needs any, comes from the thread's scratch.
class Reorder {
  public:
    Reorder(const memory::desc& from, const memory::desc& to) {
        dnnl::primitive_attr attributes;
        attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        description_ = dnnl::reorder::primitive_desc(cpuEngine(), from, cpuEngine(), to, attributes);
        reorder_ = dnnl::reorder(description_);
    }

    void execute(dnnl::stream& stream, const memory& from, const memory& to) const {
        const memory::desc scratchpadDesc = description_.scratchpad_desc();
        memory scratchpad(scratchpadDesc, cpuEngine(),
                          threadScratch().scratchpad.reserve(scratchpadDesc.get_size()));
        reorder_.execute(stream,
                         {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}, {DNNL_ARG_SCRATCHPAD, scratchpad}});
    }

  private:
    dnnl::reorder::primitive_desc description_;
    dnnl::reorder reorder_;
};

memory::dims dimsOf(const cv::Mat& blob) {
    return memory::dims(blob.size.p, blob.size.p + blob.dims);
}

class OneDnnConvolution;

// The convolutions that one network makes while a scope lives on its thread. The runner sizes all
// its layers and fuses what follows each convolution into it before the first layer runs, so the
// first convolution to run prepares them all at once (their primitives made and their weights
// converted) on the compute pool, not each in turn as the forward pass reaches it.
class ConvolutionFamily {
  public:
    void join(OneDnnConvolution* layer) {
        std::lock_guard hold(mutex_);
        members_.push_back(layer);
    }
    void leave(OneDnnConvolution* layer) {
        std::lock_guard hold(mutex_);
        std::erase(members_, layer);
    }
    void prepareAll();

  private:
    std::mutex mutex_;
    std::vector<OneDnnConvolution*> members_;
};

thread_local std::shared_ptr<ConvolutionFamily> scopeFamily;

class OneDnnConvolution final : public cv::dnn::Layer {
  public:
    OneDnnConvolution(const cv::dnn::LayerParams& params, cv::Ptr<cv::dnn::BaseConvolutionLayer> reference,
                      std::shared_ptr<ConvolutionFamily> family)
        : reference_(std::move(reference)), family_(std::move(family)) {
        if (family_) family_->join(this);
        setParamsFrom(params);
        groups_ = params.get<int>("group", 1);
        const cv::Mat& weights = blobs[0];
        outputs_ = weights.size[0];
        scales_.assign(size_t(outputs_), 1.0f);
        bias_.assign(size_t(outputs_), 0.0f);
        if (blobs.size() >= 2 && int(blobs[1].total()) == outputs_) {
            const cv::Mat bias = blobs[1].reshape(1, 1);
            for (int i = 0; i < outputs_; ++i) bias_[size_t(i)] = bias.at<float>(i);
        }
    }

    // OpenCV's own layer for these parameters when oneDNN does not take them.
    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) {
        cv::Ptr<cv::dnn::BaseConvolutionLayer> reference = cv::dnn::ConvolutionLayer::create(params);
        const bool taken = !params.blobs.empty() && params.blobs[0].dims == 4 &&
                           params.blobs[0].type() == CV_32F && reference->kernel_size.size() == 2 &&
                           reference->padMode.empty() && reference->strides.size() == 2 &&
                           reference->dilations.size() == 2 && reference->pads_begin.size() == 2 &&
                           reference->pads_end.size() == 2;
        if (!taken) return reference;
        return cv::makePtr<OneDnnConvolution>(params, reference, scopeFamily);
    }

    ~OneDnnConvolution() override {
        if (family_) family_->leave(this);
    }
    OneDnnConvolution(const OneDnnConvolution&) = delete;
    OneDnnConvolution& operator=(const OneDnnConvolution&) = delete;

    // Prepares the layer for the sizes the runner gave it, unless that is done.
    void prepareForSizes() {
        if (!prepared_ && sizes_) prepared_ = prepare(sizes_->first, sizes_->second);
    }

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, const int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override {
        return reference_->getMemoryShapes(inputs, requiredOutputs, outputs, internals);
    }

    int64 getFLOPS(const std::vector<cv::dnn::MatShape>& inputs,
                   const std::vector<cv::dnn::MatShape>& outputs) const override {
        return reference_->getFLOPS(inputs, outputs);
    }

    void finalize(cv::InputArrayOfArrays inputsArray, cv::OutputArrayOfArrays outputsArray) override {
        prepared_.reset();
        sizes_.reset();
        std::vector<cv::Mat> inputs, outputs;
        inputsArray.getMatVector(inputs);
        outputsArray.getMatVector(outputs);
        if (inputs.size() == 1 && outputs.size() == 1 && inputs[0].dims == 4 && outputs[0].dims == 4)
            sizes_.emplace(dimsOf(inputs[0]), dimsOf(outputs[0]));
    }

    // A following per-channel (or single) scale and shift: batch normalisation, scaling.
    bool tryFuse(cv::Ptr<cv::dnn::Layer>& top) override {
        if (activation_) return false;
        cv::Mat scale, shift;
        top->getScaleShift(scale, shift);
        if (scale.empty() && shift.empty()) return false;
        const auto fits = [&](const cv::Mat& m) {
            return m.empty() || m.total() == 1 || int(m.total()) == outputs_;
        };
        if (!fits(scale) || !fits(shift) || (!scale.empty() && scale.type() != CV_32F) ||
            (!shift.empty() && shift.type() != CV_32F))
            return false;
        const auto at = [](const cv::Mat& m, int i) {
            return m.total() == 1 ? m.ptr<float>()[0] : m.ptr<float>()[i];
        };
        for (int i = 0; i < outputs_; ++i) {
            const float s = scale.empty() ? 1.0f : at(scale, i);
            scales_[size_t(i)] *= s;
            bias_[size_t(i)] = bias_[size_t(i)] * s + (shift.empty() ? 0.0f : at(shift, i));
        }
        prepared_.reset();
        return true;
    }

    bool setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer) override {
        if (activation_ && layer) return false;
        activation_ = layer;
        prepared_.reset();
        return bool(activation_);
    }

    void forward(cv::InputArrayOfArrays inputsArray, cv::OutputArrayOfArrays outputsArray,
                 cv::OutputArrayOfArrays) override {
        std::vector<cv::Mat> inputs, outputs;
        inputsArray.getMatVector(inputs);
        outputsArray.getMatVector(outputs);
        CV_Assert(inputs.size() == 1 && outputs.size() == 1 && inputs[0].type() == CV_32F &&
                  inputs[0].dims == 4);
        const cv::Mat source = inputs[0].isContinuous() ? inputs[0] : inputs[0].clone();
        cv::Mat& output = outputs[0];
        cv::Mat target = output.isContinuous() ? output : cv::Mat(output.dims, output.size.p, CV_32F);

        const memory::dims sourceDims = dimsOf(source), targetDims = dimsOf(target);
        if (!prepared_ && family_) family_->prepareAll();
        if (!prepared_ || prepared_->sourceDims != sourceDims || prepared_->targetDims != targetDims)
            prepared_ = prepare(sourceDims, targetDims);
        const Prepared& p = *prepared_;
        const float* sourceData = source.ptr<float>();
        float* targetData = target.ptr<float>();
        compute::forEachTask(int32_t(p.bands.size()), [&](int32_t band) {
            runBand(p, p.bands[size_t(band)], sourceData, targetData);
        });
        if (target.data != output.data) target.copyTo(output);
    }

  private:
    // A convolution of some of the output's rows: the input rows they read, converted to the
    // layout oneDNN picked, the convolution into a buffer of that band, and the result converted
    // back into those rows of OpenCV's output. Bands of the same size and padding share one.
    struct BandPrimitive {
        memory::dims sourceDims, targetDims;
        memory::dim padTop = 0, padBottom = 0;
        dnnl::convolution_forward::primitive_desc primitive;
        dnnl::convolution_forward convolution;
        std::optional<Reorder> reorderSource, reorderTarget;
        memory::desc userSource, userTarget;  // the rows in OpenCV's layout, with its strides
        size_t weights = 0;                   // which of Prepared::weights
    };

    struct Band {
        memory::dim firstSourceRow = 0, firstTargetRow = 0;
        size_t primitive = 0;
    };

    struct Prepared {
        memory::dims sourceDims, targetDims;
        std::vector<BandPrimitive> primitives;
        std::vector<Band> bands;
        std::vector<memory> weights;  // one for each layout the primitives want
        memory bias;
        bool activationFused = false;
    };

    // ReLU (leaky or not) and ReLU6 run inside the convolution; any other activation runs after it
    // through the activation layer's own code.
    bool appendActivation(dnnl::post_ops& ops) const {
        if (!activation_) return false;
        if (activation_->type == "ReLU") {
            auto relu = activation_.dynamicCast<cv::dnn::ReLULayer>();
            if (!relu) return false;
            ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, relu->negativeSlope, 0.0f);
            return true;
        }
        if (activation_->type == "ReLU6") {
            auto clip = activation_.dynamicCast<cv::dnn::ReLU6Layer>();
            if (!clip) return false;
            ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_clip, clip->minValue, clip->maxValue);
            return true;
        }
        return false;
    }

    void runBand(const Prepared& p, const Band& band, const float* source, float* target) const {
        runOneDnnOnThisThreadOnly();
        const BandPrimitive& b = p.primitives[band.primitive];
        const memory::dim sourceWidth = p.sourceDims[3], targetWidth = p.targetDims[3];
        ThreadScratch& scratch = threadScratch();
        dnnl::stream& stream = threadStream();
        memory userSource(b.userSource, cpuEngine(),
                          const_cast<float*>(source) + band.firstSourceRow * sourceWidth);
        memory userTarget(b.userTarget, cpuEngine(), target + band.firstTargetRow * targetWidth);
        memory convSource = userSource, convTarget = userTarget;
        if (b.reorderSource) {
            convSource = memory(b.primitive.src_desc(), cpuEngine(),
                                scratch.source.reserve(b.primitive.src_desc().get_size()));
            b.reorderSource->execute(stream, userSource, convSource);
        }
        if (b.reorderTarget)
            convTarget = memory(b.primitive.dst_desc(), cpuEngine(),
                                scratch.destination.reserve(b.primitive.dst_desc().get_size()));
        const memory::desc scratchpadDesc = b.primitive.scratchpad_desc();
        memory scratchpad(scratchpadDesc, cpuEngine(), scratch.scratchpad.reserve(scratchpadDesc.get_size()));
        b.convolution.execute(stream, {{DNNL_ARG_SRC, convSource},
                                       {DNNL_ARG_WEIGHTS, p.weights[b.weights]},
                                       {DNNL_ARG_BIAS, p.bias},
                                       {DNNL_ARG_DST, convTarget},
                                       {DNNL_ARG_SCRATCHPAD, scratchpad}});
        if (b.reorderTarget) b.reorderTarget->execute(stream, convTarget, userTarget);
        stream.wait();
        if (activation_ && !p.activationFused) {
            // The activation layer's slices are whole channels: here, each channel's band rows.
            const int batches = int(p.targetDims[0]), channels = int(p.targetDims[1]);
            const size_t plane = size_t(p.targetDims[2] * targetWidth);
            const int length = int(b.targetDims[2] * targetWidth);
            for (int n = 0; n < batches; ++n) {
                float* at = target + size_t(n) * size_t(channels) * plane + band.firstTargetRow * targetWidth;
                activation_->forwardSlice(at, at, length, plane, 0, channels);
            }
        }
    }

    // The bands of the output's rows: a few for each thread that runs them, so that threads that
    // get their processor to themselves take over the rows of one that must share its own.
    std::vector<std::pair<memory::dim, memory::dim>> bandRows(memory::dim rows) const {
        const memory::dim wanted = memory::dim(compute::parallelWidth()) * kBandsPerThread;
        const memory::dim count = std::clamp<memory::dim>(wanted, 1, rows);
        const memory::dim height = (rows + count - 1) / count;
        std::vector<std::pair<memory::dim, memory::dim>> bands;
        for (memory::dim first = 0; first < rows; first += height)
            bands.emplace_back(first, std::min(rows, first + height));
        return bands;
    }

    std::unique_ptr<Prepared> prepare(const memory::dims& sourceDims, const memory::dims& targetDims) const {
        using Tag = memory::format_tag;
        using DataType = memory::data_type;
        runOneDnnOnThisThreadOnly();
        auto p = std::make_unique<Prepared>();
        p->sourceDims = sourceDims;
        p->targetDims = targetDims;
        const cv::Mat& weights = blobs[0];
        const memory::dim outputs = weights.size[0], inputsPerGroup = weights.size[1];
        const memory::dim kernelH = weights.size[2], kernelW = weights.size[3];
        const bool grouped = groups_ > 1;
        const memory::dims weightDims =
            grouped ? memory::dims{groups_, outputs / groups_, inputsPerGroup, kernelH, kernelW}
                    : memory::dims{outputs, inputsPerGroup, kernelH, kernelW};
        const auto dims = [](const std::vector<size_t>& values, memory::dim less) {
            return memory::dims{memory::dim(values[0]) - less, memory::dim(values[1]) - less};
        };
        const memory::dims strides = dims(reference_->strides, 0), dilations = dims(reference_->dilations, 1);
        const memory::dims padsBegin = dims(reference_->pads_begin, 0),
                           padsEnd = dims(reference_->pads_end, 0);
        const memory::dim sourceRows = sourceDims[2], kernelRows = (kernelH - 1) * (dilations[0] + 1) + 1;
        // OpenCV's layout: planes of rows; a band of rows keeps the whole tensor's strides.
        const auto userRows = [](const memory::dims& whole, memory::dim rows) {
            return memory::desc({whole[0], whole[1], rows, whole[3]}, DataType::f32,
                                {whole[1] * whole[2] * whole[3], whole[2] * whole[3], whole[3], 1});
        };

        const memory::desc biasDesc({outputs}, DataType::f32, Tag::x);
        dnnl::post_ops ops;
        p->activationFused = appendActivation(ops);
        dnnl::primitive_attr attributes;
        attributes.set_post_ops(ops);
        // Each thread brings its own scratch memory: the bands of one layer run at once.
        attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);

        // The weights are converted once for each layout the bands want, the fused scales applied on
        // the way (one scale an output channel: the first dimension, or the group and the channel in
        // it).
        dnnl::stream stream(cpuEngine());
        memory userWeights(memory::desc(weightDims, DataType::f32, grouped ? Tag::goihw : Tag::oihw),
                           cpuEngine(), const_cast<float*>(weights.ptr<float>()));
        dnnl::primitive_attr scaling;
        scaling.set_output_scales(grouped ? 0b11 : 0b1, scales_);

        for (const auto& [firstRow, endRow] : bandRows(targetDims[2])) {
            // The input rows that these output rows read, and the padding that stands in for rows
            // outside the input.
            const memory::dim top = firstRow * strides[0] - padsBegin[0];
            const memory::dim bottom = (endRow - 1) * strides[0] - padsBegin[0] + kernelRows;
            const memory::dim padTop = std::max<memory::dim>(0, -top);
            const memory::dim padBottom = std::max<memory::dim>(0, bottom - sourceRows);
            const memory::dim firstSourceRow = std::max<memory::dim>(0, top);
            const memory::dims bandSource{sourceDims[0], sourceDims[1],
                                          std::min(sourceRows, bottom) - firstSourceRow, sourceDims[3]};
            const memory::dims bandTarget{targetDims[0], targetDims[1], endRow - firstRow, targetDims[3]};
            auto same = std::find_if(p->primitives.begin(), p->primitives.end(), [&](const BandPrimitive& b) {
                return b.sourceDims == bandSource && b.targetDims == bandTarget && b.padTop == padTop &&
                       b.padBottom == padBottom;
            });
            if (same == p->primitives.end()) {
                BandPrimitive b;
                b.sourceDims = bandSource;
                b.targetDims = bandTarget;
                b.padTop = padTop;
                b.padBottom = padBottom;
                const dnnl::convolution_forward::desc description(
                    dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                    memory::desc(bandSource, DataType::f32, Tag::any),
                    memory::desc(weightDims, DataType::f32, Tag::any), biasDesc,
                    memory::desc(bandTarget, DataType::f32, Tag::any), strides, dilations,
                    {padTop, padsBegin[1]}, {padBottom, padsEnd[1]});
                b.primitive = dnnl::convolution_forward::primitive_desc(description, attributes, cpuEngine());
                b.convolution = dnnl::convolution_forward(b.primitive);
                b.userSource = userRows(sourceDims, bandSource[2]);
                b.userTarget = userRows(targetDims, bandTarget[2]);
                if (b.primitive.src_desc() != b.userSource)
                    b.reorderSource.emplace(b.userSource, b.primitive.src_desc());
                if (b.primitive.dst_desc() != b.userTarget)
                    b.reorderTarget.emplace(b.primitive.dst_desc(), b.userTarget);
                const memory::desc wanted = b.primitive.weights_desc();
                b.weights = p->weights.size();
                for (size_t i = 0; i < p->weights.size(); ++i)
                    if (p->weights[i].get_desc() == wanted) b.weights = i;
                if (b.weights == p->weights.size()) {
                    p->weights.emplace_back(wanted, cpuEngine());
                    dnnl::reorder(dnnl::reorder::primitive_desc(userWeights, p->weights.back(), scaling))
                        .execute(stream, userWeights, p->weights.back());
                }
                p->primitives.push_back(std::move(b));
                same = p->primitives.end() - 1;
            }
            p->bands.push_back({firstSourceRow, firstRow, size_t(same - p->primitives.begin())});
        }
        p->bias = memory(biasDesc, cpuEngine());
        std::copy(bias_.begin(), bias_.end(), static_cast<float*>(p->bias.get_data_handle()));
        stream.wait();
        return p;
    }

    cv::Ptr<cv::dnn::BaseConvolutionLayer> reference_;
    std::shared_ptr<ConvolutionFamily> family_;
    std::optional<std::pair<memory::dims, memory::dims>> sizes_;  // the input's and the output's
    int groups_ = 1;
    int outputs_ = 0;
    std::vector<float> scales_, bias_;
    cv::Ptr<cv::dnn::ActivationLayer> activation_;
    std::unique_ptr<Prepared> prepared_;
};

void ConvolutionFamily::prepareAll() {
    std::vector<OneDnnConvolution*> members;
    {
        std::lock_guard hold(mutex_);
        members = members_;
    }
    compute::forEachTask(int32_t(members.size()), [&](int32_t i) { members[size_t(i)]->prepareForSizes(); });
}

cv::Ptr<cv::dnn::Layer> makeConvolution(cv::dnn::LayerParams& params) {
    if (activeScopes > 0) return OneDnnConvolution::create(params);
    return cv::dnn::ConvolutionLayer::create(params);
}

}  // namespace

OneDnnConvolutionScope::OneDnnConvolutionScope() {
    static std::once_flag registered;
    std::call_once(registered, [] { cv::dnn::LayerFactory::registerLayer("Convolution", makeConvolution); });
    if (activeScopes++ == 0) scopeFamily = std::make_shared<ConvolutionFamily>();
}

OneDnnConvolutionScope::~OneDnnConvolutionScope() {
    if (--activeScopes == 0) scopeFamily.reset();
}

}  // namespace kiv::ml
