/*
 * Opens the ONNX model in a bundle directory and answers questions about its features, structure
 * and operations. ModelBundle::open loads the file's bytes, rewrites them without the
 * initialisers' values, parses that shorter message, and fills the input and output lists from the
 * graph and the metadata. The bytes and the parsed model live together in a shared Graph, from
 * which modelBytes and walk later read. The feature lookups and walk therefore need a bundle that
 * open returned successfully.
 */
#include "kiv/ml/model_bundle.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <onnx/onnx_pb.h>

#include "kiv/foundation/unique_fd.hpp"

namespace kiv::ml {

namespace fs = std::filesystem;

namespace {

// The bytes of a model file, read once for the graph's description and the runner's import alike.
// A regular file is mapped (a model of a few hundred megabytes is then neither copied nor parsed
// from a stream piece by piece); anything else is read through a stream.
class ModelFileBytes {
  public:
    ModelFileBytes() = default;
    ModelFileBytes(const ModelFileBytes&) = delete;
    ModelFileBytes& operator=(const ModelFileBytes&) = delete;
    ~ModelFileBytes() {
        if (mapped_) ::munmap(mapped_, size_);
    }

    // False when the file cannot be opened.
    bool read(const fs::path& file) {
        foundation::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return false;
        struct stat status {};
        // An empty file takes the stream path too, because mmap rejects a length of zero.
        if (::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
            void* at =
                ::mmap(nullptr, size_t(status.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
            if (at != MAP_FAILED) {
                // The mapping outlives the descriptor, which closes on return, so the destructor
                // needs just the address and the size.
                mapped_ = at;
                size_ = size_t(status.st_size);
                return true;
            }
        }
        // Reached for anything not mapped, including a regular file whose mmap failed.
        std::ifstream in(file, std::ios::binary);
        if (!in) return false;
        copy_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    }

    // The view points into this object's mapping or copy and must not outlive it; deleting the
    // copy operations keeps two objects from unmapping the same address.
    std::string_view bytes() const {
        return mapped_ ? std::string_view(static_cast<const char*>(mapped_), size_) : std::string_view(copy_);
    }

  private:
    void* mapped_ = nullptr;
    size_t size_ = 0;
    std::string copy_;
};

// The messages on the way to an initialiser's values, as the graph format numbers their fields.
enum class WeightsPath { model, graph, tensor };
constexpr int kModelGraph = 7, kGraphInitializer = 5;

// A tensor's values in any of its forms (floats, 32- and 64-bit integers, strings, raw bytes,
// doubles, unsigned integers); its name, type and dimensions stay.
bool isTensorValues(int field) {
    // Field 8, in the gap between the two ranges, is the tensor's name, which open needs to tell
    // initialisers from features.
    return (field >= 4 && field <= 7) || (field >= 9 && field <= 11);
}

// Writes seven bits at a time, lowest first, with the high bit set on bytes that have a successor:
// 300 becomes 0xAC 0x02. Zero still gives one byte.
void appendVarint(std::string& out, uint64_t value) {
    for (; value >= 0x80; value >>= 7) out.push_back(char(value | 0x80));
    out.push_back(char(value));
}

// Copies the message read from `in` (within `bytes`, the whole model) to `out`, leaving out the values
// of the graph's initialisers. False when the bytes are not a well-formed message.
bool copyWithoutWeights(std::string_view bytes, google::protobuf::io::CodedInputStream& in, WeightsPath at,
                        std::string& out) {
    using google::protobuf::internal::WireFormatLite;
    for (;;) {
        // Taken before the tag is read, so that a field copied whole below keeps its tag.
        const int start = in.CurrentPosition();
        const uint32_t tag = in.ReadTag();
        // ReadTag gives 0 both at the end of the message and on a bad tag; only at a true end are
        // no bytes left before the limit.
        if (tag == 0) return in.BytesUntilLimit() == 0;
        const int field = WireFormatLite::GetTagFieldNumber(tag);
        const bool nested = WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
        if (nested && ((at == WeightsPath::model && field == kModelGraph) ||
                       (at == WeightsPath::graph && field == kGraphInitializer))) {
            uint32_t length = 0;
            // PushLimit takes an int, so a longer length is refused before the cast could turn it
            // negative.
            if (!in.ReadVarint32(&length) || length > uint32_t(std::numeric_limits<int>::max())) return false;
            const auto limit = in.PushLimit(int(length));
            // The nested message is built apart because its new length, which must precede it, is
            // known only once its values have been dropped.
            std::string inner;
            if (!copyWithoutWeights(
                    bytes, in, at == WeightsPath::model ? WeightsPath::graph : WeightsPath::tensor, inner))
                return false;
            // The recursive call succeeds only after consuming the nested message up to its limit,
            // so the stream now stands at the next field of the outer one.
            in.PopLimit(limit);
            appendVarint(out, tag);
            appendVarint(out, inner.size());
            out += inner;
            continue;
        }
        if (!WireFormatLite::SkipField(&in, tag)) return false;
        // The field has already been skipped in the stream, so leaving it out takes no more than
        // not appending it.
        if (at == WeightsPath::tensor && isTensorValues(field)) continue;
        // Stream positions serve as offsets into the bytes because the stream starts at their
        // beginning, at whatever depth this call runs.
        out.append(bytes.substr(size_t(start), size_t(in.CurrentPosition() - start)));
    }
}

// The model as a bundle describes it: its features, metadata and operations, but not its weights,
// which are most of its size and which only the runner needs (it reads them from the same bytes).
bool parseWithoutWeights(std::string_view bytes, onnx::ModelProto& model) {
    // The coded stream counts in int, so a model above 2147483647 bytes is refused here.
    if (bytes.size() > size_t(std::numeric_limits<int>::max())) return false;
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                              int(bytes.size()));
    // Gives the outermost message a limit, so that its end is recognised by the same check as a
    // nested one's.
    in.PushLimit(int(bytes.size()));
    std::string skeleton;
    return copyWithoutWeights(bytes, in, WeightsPath::model, skeleton) && model.ParseFromString(skeleton);
}

}  // namespace

// Keeps the full bytes beside a model whose initialisers have names, types and dimensions but no
// values; anything that needs weights must go to the bytes.
struct ModelBundle::Graph {
    ModelFileBytes file;
    onnx::ModelProto model;
};

// A negative entry marks a dimension the model leaves open; a shape with no entries counts as
// fixed.
bool FeatureDescription::hasFixedShape() const {
    for (int64_t dimension : shape)
        if (dimension < 0) return false;
    return true;
}

// Meaningful only when hasFixedShape holds: 1, 3, 4 gives 12, but 1, 3, -1 gives -3. An empty
// shape gives 1, as for a scalar.
int64_t FeatureDescription::elementCount() const {
    int64_t count = 1;
    for (int64_t dimension : shape) count *= dimension;
    return count;
}

namespace {

ElementType elementTypeOf(int32_t type) {
    switch (type) {
        case onnx::TensorProto::FLOAT:
            return ElementType::float32;
        case onnx::TensorProto::FLOAT16:
            return ElementType::float16;
        default:
            return ElementType::other;
    }
}

// The match is exact and case-sensitive; open turns an empty result into a failure.
std::optional<media::PixelFormat> pixelFormatNamed(const std::string& name) {
    if (name == "BGRA") return media::PixelFormat::bgra;
    if (name == "L00h") return media::PixelFormat::l00h;
    if (name == "L00f") return media::PixelFormat::l00f;
    return std::nullopt;
}

// A dimension that is symbolic or absent becomes -1, so N, 3, 256 is stored as -1, 3, 256. A
// feature that is not a tensor keeps the default element type and an empty shape.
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

// The pointer refers into the vector itself and is valid only while that vector is neither changed
// nor destroyed. Null means no feature has the name.
const FeatureDescription* named(const std::vector<FeatureDescription>& features, std::string_view name) {
    for (const auto& feature : features)
        if (feature.name == name) return &feature;
    return nullptr;
}

}  // namespace

foundation::Result<ModelBundle> ModelBundle::open(const fs::path& bundle) {
    auto failure = [&](const std::string& why) {
        return foundation::Error{"The model bundle " + bundle.filename().string() +
                                 " cannot be read: " + why + "."};
    };
    auto graph = std::make_shared<Graph>();
    if (!graph->file.read(bundle / kModelFileName))
        return failure("it has no readable " + std::string(kModelFileName));
    // Zero bytes parse as a valid empty message, so the presence of a graph has to be checked
    // separately.
    if (!parseWithoutWeights(graph->file.bytes(), graph->model) || !graph->model.has_graph())
        return failure("its " + std::string(kModelFileName) + " is not a complete model");

    ModelBundle result;
    result.location_ = bundle;
    std::map<std::string, std::string> props;
    // When a key occurs twice, the later entry wins.
    for (const auto& entry : graph->model.metadata_props()) props[entry.key()] = entry.value();
    // Without this key the structure keeps its default, whereas a value not listed here is marked
    // unsupported; neither fails the opening.
    if (auto type = props.find("kiv.modelType"); type != props.end()) {
        if (type->second == "mlProgram")
            result.structure_ = ModelStructure::mlProgram;
        else if (type->second == "neuralNetwork")
            result.structure_ = ModelStructure::neuralNetwork;
        else if (type->second == "pipeline")
            result.structure_ = ModelStructure::pipeline;
        else
            result.structure_ = ModelStructure::unsupported;
    }
    // Initialisers may be listed among the inputs of older graphs; they are not features.
    std::set<std::string> initialisers;
    for (const auto& initialiser : graph->model.graph().initializer())
        initialisers.insert(initialiser.name());
    auto addFeatures = [&](const auto& infos,
                           std::vector<FeatureDescription>& features) -> foundation::Status {
        for (const auto& info : infos) {
            if (initialisers.count(info.name())) continue;
            auto feature = describe(info);
            // A feature without such an entry is kept with no image format; only an unknown format
            // name fails the whole bundle.
            if (auto image = props.find("kiv.image." + feature.name); image != props.end()) {
                feature.imageFormat = pixelFormatNamed(image->second);
                if (!feature.imageFormat)
                    return failure("its feature " + feature.name + " names an unknown pixel format, " +
                                   image->second);
            }
            features.push_back(std::move(feature));
        }
        return {};
    };
    if (auto status = addFeatures(graph->model.graph().input(), result.inputs_); !status)
        return status.error();
    if (auto status = addFeatures(graph->model.graph().output(), result.outputs_); !status)
        return status.error();
    // Moved last, since the feature lists above are still read through this pointer.
    result.graph_ = std::move(graph);
    return result;
}

// The whole file, weights included; the view is valid as long as the shared graph is.
std::string_view ModelBundle::modelBytes() const {
    return graph_->file.bytes();
}

const FeatureDescription* ModelBundle::input(std::string_view name) const {
    return named(inputs_, name);
}
const FeatureDescription* ModelBundle::output(std::string_view name) const {
    return named(outputs_, name);
}

// Visits nodes depth first and stops at the first operation the table lacks, so the count then
// covers only those met before it. With just Conv in the table, the nodes Constant, Conv, Foo give
// a count of 1 and Foo as unassigned.
GraphWalk ModelBundle::walk(const OperationTable& table) const {
    GraphWalk walk;
    // False once an unassigned operation ends the walk.
    std::function<bool(const google::protobuf::RepeatedPtrField<onnx::NodeProto>&)> visit =
        [&](const google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
            for (const auto& node : nodes) {
                // Constant nodes need no entry in the table and are not counted.
                if (node.op_type() != "Constant") {
                    if (!table.count(node.op_type())) {
                        walk.unassignedOperation = node.op_type();
                        return false;
                    }
                    ++walk.assignedOperations;
                }
                // Control-flow operations such as If and Loop carry their bodies as graph
                // attributes, so the operations inside are checked too, each body once however
                // often it would run.
                for (const auto& attribute : node.attribute()) {
                    if (attribute.has_g() && !visit(attribute.g().node())) return false;
                    for (const auto& graph : attribute.graphs())
                        if (!visit(graph.node())) return false;
                }
            }
            return true;
        };
    if (!visit(graph_->model.graph().node())) return walk;
    // Functions defined in the model have their own node lists, which the main graph's nodes do
    // not contain.
    for (const auto& function : graph_->model.functions())
        if (!visit(function.node())) return walk;
    return walk;
}

}  // namespace kiv::ml
