#include "kiv/ml/model_bundle.hpp"

#include <fstream>
#include <functional>
#include <map>

#include <onnx/onnx_pb.h>

namespace kiv::ml {

namespace fs = std::filesystem;

struct ModelBundle::Graph {
    onnx::ModelProto model;
};

bool FeatureDescription::hasFixedShape() const {
    for (int64_t dimension : shape)
        if (dimension < 0) return false;
    return true;
}

int64_t FeatureDescription::elementCount() const {
    int64_t count = 1;
    for (int64_t dimension : shape) count *= dimension;
    return count;
}

namespace {

ElementType elementTypeOf(int32_t type) {
    switch (type) {
        case onnx::TensorProto::FLOAT: return ElementType::float32;
        case onnx::TensorProto::FLOAT16: return ElementType::float16;
        default: return ElementType::other;
    }
}

std::optional<media::PixelFormat> pixelFormatNamed(const std::string& name) {
    if (name == "BGRA") return media::PixelFormat::bgra;
    if (name == "L00h") return media::PixelFormat::l00h;
    if (name == "L00f") return media::PixelFormat::l00f;
    return std::nullopt;
}

FeatureDescription describe(const onnx::ValueInfoProto& info) {
    FeatureDescription feature;
    feature.name = info.name();
    if (info.type().has_tensor_type()) {
        const auto& tensor = info.type().tensor_type();
        feature.elementType = elementTypeOf(tensor.elem_type());
        for (const auto& dimension : tensor.shape().dim())
            feature.shape.push_back(dimension.has_dim_value() ? dimension.dim_value() : -1);
    }
    return feature;
}

const FeatureDescription* named(const std::vector<FeatureDescription>& features, std::string_view name) {
    for (const auto& feature : features)
        if (feature.name == name) return &feature;
    return nullptr;
}

}  // namespace

foundation::Result<ModelBundle> ModelBundle::open(const fs::path& bundle) {
    auto failure = [&](const std::string& why) {
        return foundation::Error{"The model bundle " + bundle.filename().string() + " cannot be read: " + why + "."};
    };
    std::ifstream in(bundle / kModelFileName, std::ios::binary);
    if (!in) return failure("it has no readable " + std::string(kModelFileName));
    auto graph = std::make_shared<Graph>();
    if (!graph->model.ParseFromIstream(&in) || !graph->model.has_graph())
        return failure("its " + std::string(kModelFileName) + " is not a complete model");

    ModelBundle result;
    result.location_ = bundle;
    std::map<std::string, std::string> props;
    for (const auto& entry : graph->model.metadata_props()) props[entry.key()] = entry.value();
    if (auto type = props.find("kiv.modelType"); type != props.end()) {
        if (type->second == "mlProgram") result.structure_ = ModelStructure::mlProgram;
        else if (type->second == "neuralNetwork") result.structure_ = ModelStructure::neuralNetwork;
        else if (type->second == "pipeline") result.structure_ = ModelStructure::pipeline;
        else result.structure_ = ModelStructure::unsupported;
    }
    // Initialisers may be listed among the inputs of older graphs; they are not features.
    std::set<std::string> initialisers;
    for (const auto& initialiser : graph->model.graph().initializer()) initialisers.insert(initialiser.name());
    auto addFeatures = [&](const auto& infos, std::vector<FeatureDescription>& features) -> foundation::Status {
        for (const auto& info : infos) {
            if (initialisers.count(info.name())) continue;
            auto feature = describe(info);
            if (auto image = props.find("kiv.image." + feature.name); image != props.end()) {
                feature.imageFormat = pixelFormatNamed(image->second);
                if (!feature.imageFormat)
                    return failure("its feature " + feature.name + " names an unknown pixel format, " + image->second);
            }
            features.push_back(std::move(feature));
        }
        return {};
    };
    if (auto status = addFeatures(graph->model.graph().input(), result.inputs_); !status) return status.error();
    if (auto status = addFeatures(graph->model.graph().output(), result.outputs_); !status) return status.error();
    result.graph_ = std::move(graph);
    return result;
}

const FeatureDescription* ModelBundle::input(std::string_view name) const { return named(inputs_, name); }
const FeatureDescription* ModelBundle::output(std::string_view name) const { return named(outputs_, name); }

GraphWalk ModelBundle::walk(const OperationTable& table) const {
    GraphWalk walk;
    // False once an unassigned operation ends the walk.
    std::function<bool(const google::protobuf::RepeatedPtrField<onnx::NodeProto>&)> visit =
        [&](const google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
            for (const auto& node : nodes) {
                if (node.op_type() != "Constant") {
                    if (!table.count(node.op_type())) {
                        walk.unassignedOperation = node.op_type();
                        return false;
                    }
                    ++walk.assignedOperations;
                }
                for (const auto& attribute : node.attribute()) {
                    if (attribute.has_g() && !visit(attribute.g().node())) return false;
                    for (const auto& graph : attribute.graphs())
                        if (!visit(graph.node())) return false;
                }
            }
            return true;
        };
    if (!visit(graph_->model.graph().node())) return walk;
    for (const auto& function : graph_->model.functions())
        if (!visit(function.node())) return walk;
    return walk;
}

}  // namespace kiv::ml
