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

#include "kiv/foundation/dispatch.hpp"

namespace kiv::ml {

namespace {

using dnnl::memory;

thread_local int activeScopes = 0;

const dnnl::engine& cpuEngine() {
    static const dnnl::engine kCpu(dnnl::engine::kind::cpu, 0);
    return kCpu;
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

// The layout conversions of the activations before and after each convolution. Layers of the
// networks on one thread run one after the other, so they share these.
struct ThreadScratch {
    ScratchBuffer source;
    ScratchBuffer destination;
};

ThreadScratch& threadScratch() {
    static thread_local ThreadScratch scratch;
    return scratch;
}

memory::dims dimsOf(const cv::Mat& blob) {
    return memory::dims(blob.size.p, blob.size.p + blob.dims);
}

class OneDnnConvolution final : public cv::dnn::Layer {
  public:
    OneDnnConvolution(const cv::dnn::LayerParams& params, cv::Ptr<cv::dnn::BaseConvolutionLayer> reference)
        : reference_(std::move(reference)) {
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
        return cv::makePtr<OneDnnConvolution>(params, reference);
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

    void finalize(cv::InputArrayOfArrays, cv::OutputArrayOfArrays) override { prepared_.reset(); }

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
        if (!prepared_ || prepared_->sourceDims != sourceDims || prepared_->targetDims != targetDims)
            prepared_ = prepare(sourceDims, targetDims);
        Prepared& p = *prepared_;

        omp_set_num_threads(int(foundation::allowedProcessorCount()));
        dnnl::stream stream(cpuEngine());
        ThreadScratch& scratch = threadScratch();
        memory userSource(p.userSource, cpuEngine(), const_cast<float*>(source.ptr<float>()));
        memory userTarget(p.userTarget, cpuEngine(), target.ptr<float>());
        memory convSource = userSource, convTarget = userTarget;
        if (p.reorderSource) {
            convSource = memory(p.primitive.src_desc(), cpuEngine(),
                                scratch.source.reserve(p.primitive.src_desc().get_size()));
            p.reorderSource->execute(stream, userSource, convSource);
        }
        if (p.reorderTarget)
            convTarget = memory(p.primitive.dst_desc(), cpuEngine(),
                                scratch.destination.reserve(p.primitive.dst_desc().get_size()));
        p.convolution.execute(stream, {{DNNL_ARG_SRC, convSource},
                                       {DNNL_ARG_WEIGHTS, p.weights},
                                       {DNNL_ARG_BIAS, p.bias},
                                       {DNNL_ARG_DST, convTarget}});
        if (p.reorderTarget) p.reorderTarget->execute(stream, convTarget, userTarget);
        stream.wait();

        if (activation_ && !p.activationFused) applyActivation(target);
        if (target.data != output.data) target.copyTo(output);
    }

  private:
    struct Prepared {
        memory::dims sourceDims, targetDims;
        memory::desc userSource, userTarget;
        dnnl::convolution_forward::primitive_desc primitive;
        dnnl::convolution_forward convolution;
        std::optional<dnnl::reorder> reorderSource, reorderTarget;
        memory weights, bias;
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

    void applyActivation(cv::Mat& target) const {
        const int batches = target.size[0], channels = target.size[1];
        const size_t plane = target.total() / size_t(batches) / size_t(channels);
        float* data = target.ptr<float>();
        cv::parallel_for_(cv::Range(0, batches * channels), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end;) {
                const int first = i % channels;
                const int end = std::min(channels, first + (range.end - i));
                float* at = data + size_t(i) * plane;
                activation_->forwardSlice(at, at, int(plane), plane, first, end);
                i += end - first;
            }
        });
    }

    std::unique_ptr<Prepared> prepare(const memory::dims& sourceDims, const memory::dims& targetDims) const {
        using Tag = memory::format_tag;
        using DataType = memory::data_type;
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

        p->userSource = memory::desc(sourceDims, DataType::f32, Tag::nchw);
        p->userTarget = memory::desc(targetDims, DataType::f32, Tag::nchw);
        const memory::desc anySource(sourceDims, DataType::f32, Tag::any),
            anyTarget(targetDims, DataType::f32, Tag::any);
        const memory::desc anyWeights(weightDims, DataType::f32, Tag::any);
        const memory::desc biasDesc({outputs}, DataType::f32, Tag::x);
        const dnnl::convolution_forward::desc description(
            dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, anySource, anyWeights,
            biasDesc, anyTarget, dims(reference_->strides, 0), dims(reference_->dilations, 1),
            dims(reference_->pads_begin, 0), dims(reference_->pads_end, 0));
        dnnl::post_ops ops;
        p->activationFused = appendActivation(ops);
        dnnl::primitive_attr attributes;
        attributes.set_post_ops(ops);
        p->primitive = dnnl::convolution_forward::primitive_desc(description, attributes, cpuEngine());
        p->convolution = dnnl::convolution_forward(p->primitive);

        // The weights with the fused scales, converted once to the layout the convolution wants.
        cv::Mat scaled = weights.reshape(1, int(outputs)).clone();
        for (int o = 0; o < int(outputs); ++o) scaled.row(o) *= scales_[size_t(o)];
        dnnl::stream stream(cpuEngine());
        memory userWeights(memory::desc(weightDims, DataType::f32, grouped ? Tag::goihw : Tag::oihw),
                           cpuEngine(), scaled.ptr<float>());
        p->weights = memory(p->primitive.weights_desc(), cpuEngine());
        dnnl::reorder(userWeights, p->weights).execute(stream, userWeights, p->weights);
        p->bias = memory(biasDesc, cpuEngine());
        std::copy(bias_.begin(), bias_.end(), static_cast<float*>(p->bias.get_data_handle()));
        stream.wait();

        if (p->primitive.src_desc() != p->userSource)
            p->reorderSource.emplace(dnnl::reorder::primitive_desc(cpuEngine(), p->userSource, cpuEngine(),
                                                                   p->primitive.src_desc()));
        if (p->primitive.dst_desc() != p->userTarget)
            p->reorderTarget.emplace(dnnl::reorder::primitive_desc(cpuEngine(), p->primitive.dst_desc(),
                                                                   cpuEngine(), p->userTarget));
        return p;
    }

    cv::Ptr<cv::dnn::BaseConvolutionLayer> reference_;
    int groups_ = 1;
    int outputs_ = 0;
    std::vector<float> scales_, bias_;
    cv::Ptr<cv::dnn::ActivationLayer> activation_;
    std::unique_ptr<Prepared> prepared_;
};

cv::Ptr<cv::dnn::Layer> makeConvolution(cv::dnn::LayerParams& params) {
    if (activeScopes > 0) return OneDnnConvolution::create(params);
    return cv::dnn::ConvolutionLayer::create(params);
}

}  // namespace

OneDnnConvolutionScope::OneDnnConvolutionScope() {
    static std::once_flag registered;
    std::call_once(registered, [] { cv::dnn::LayerFactory::registerLayer("Convolution", makeConvolution); });
    ++activeScopes;
}

OneDnnConvolutionScope::~OneDnnConvolutionScope() {
    --activeScopes;
}

}  // namespace kiv::ml
