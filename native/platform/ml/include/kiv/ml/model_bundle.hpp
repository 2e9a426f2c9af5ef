#pragma once
// A model bundle: a folder "<name>.mlmodelc" holding the network as "model.onnx". Its features are
// the graph's inputs and outputs. A feature is an image when the model's metadata carries
// "kiv.image.<feature>" set to its pixel format ("BGRA", "L00h" or "L00f"), and a multi-array
// otherwise. "kiv.modelType" tells the model's structure; it is an ML program when absent.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/foundation/result.hpp"
#include "kiv/media/pixel_buffer.hpp"

namespace kiv::ml {

inline constexpr const char* kModelFileName = "model.onnx";

enum class ElementType { float32, float16, other };

struct FeatureDescription {
    std::string name;
    ElementType elementType = ElementType::other;
    // Dimensions; a dimension without a fixed size is -1.
    std::vector<int64_t> shape;
    // Set for an image feature: its pixel format.
    std::optional<media::PixelFormat> imageFormat;

    bool isImage() const { return imageFormat.has_value(); }
    bool hasFixedShape() const;
    int64_t elementCount() const;  // of a fixed shape
};

enum class ModelStructure { mlProgram, neuralNetwork, pipeline, unsupported };

// The operations a device runs, by operator type.
using OperationTable = std::set<std::string, std::less<>>;

// Where a walk over the graph ended.
struct GraphWalk {
    int64_t assignedOperations = 0;                  // operations other than constants, all assigned
    std::optional<std::string> unassignedOperation;  // the first one the table lacks; ends the walk
};

class ModelBundle {
  public:
    // Reads "model.onnx" of the bundle. A file that is missing, unreadable or not a model fails
    // with a sentence naming the bundle.
    static foundation::Result<ModelBundle> open(const std::filesystem::path& bundle);

    const std::filesystem::path& location() const { return location_; }
    std::filesystem::path modelFile() const { return location_ / kModelFileName; }
    // The model file's bytes as they were read when the bundle was opened; they live as long as the
    // bundle or a copy of it.
    std::string_view modelBytes() const;
    ModelStructure structure() const { return structure_; }
    const std::vector<FeatureDescription>& inputs() const { return inputs_; }
    const std::vector<FeatureDescription>& outputs() const { return outputs_; }
    const FeatureDescription* input(std::string_view name) const;
    const FeatureDescription* output(std::string_view name) const;

    // Visits the main graph, then each local function, operations in order, and the graphs an
    // operation carries in its attributes depth first right after that operation. "Constant"
    // needs no device; every other operation is assigned when its type is in the table.
    GraphWalk walk(const OperationTable& table) const;

  private:
    struct Graph;
    ModelBundle() = default;
    std::filesystem::path location_;
    ModelStructure structure_ = ModelStructure::mlProgram;
    std::vector<FeatureDescription> inputs_;
    std::vector<FeatureDescription> outputs_;
    std::shared_ptr<const Graph> graph_;
};

}  // namespace kiv::ml
