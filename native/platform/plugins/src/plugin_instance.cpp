/*
 * Runs LV2 plugins through lilv: it makes an instance, connects its ports, processes audio in
 * blocks, and saves or restores its settings. PluginWorld::instantiate builds an Impl in a fixed
 * order: folder, features, library instance, ports, activation; each step uses what the earlier
 * ones made. Audio ports are connected anew for each block, while control ports point for good at
 * slots in controlValues, so control reads and writes are plain memory accesses. Settings leave as
 * a dictionary keyed by URIs and port symbols and come back through the same C callbacks a plugin
 * expects. A new sample rate means a new instance that takes over the old one's settings.
 */
#include "kiv/plugins/plugin_instance.hpp"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/state/state.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "kiv/plugins/state_folder.hpp"
#include "world_impl.hpp"

namespace kiv::plugins {
namespace {

using detail::InstancePtr;
using detail::NodePtr;
using detail::NodesPtr;
using detail::nodeText;
using foundation::Error;
using foundation::Result;
using foundation::Status;
namespace fs = std::filesystem;

// How a port is connected. Audio and CV carry one float for each frame, controls one float for
// each run, and atom ports an event buffer. An unconnected port has an unknown type but is marked
// optional, so it gets a null pointer.
enum class PortKind { audioIn, audioOut, controlIn, controlOut, atomIn, atomOut, cv, unconnected };

// Room for one block of events on each atom port; the host sends no events, so input sequences
// stay empty and outputs only need space for what a plugin may write.
constexpr size_t kAtomBufferBytes = 16384;

// Features a plugin may require and which this host provides (the core ones are promises about
// the plugin itself, kept by always running it on buffers apart from the caller's).
const std::set<std::string> kProvidedFeatures = {
    LV2_URID__map,       LV2_URID__unmap,     LV2_OPTIONS__options,    LV2_BUF_SIZE__boundedBlockLength,
    LV2_STATE__makePath, LV2_STATE__freePath, LV2_CORE__hardRTCapable, LV2_CORE__inPlaceBroken,
    LV2_CORE__isLive,
};

// Plugin libraries stay loaded for the life of the process once an instance of theirs has run.
// lilv unloads a library with its last instance, and a library that keeps static objects or
// threads may crash when it is unloaded and loaded again; its one-time allocations would also
// dangle. The extra reference taken here is never given back, by intent.
void keepLibraryLoaded(const LilvPlugin* plugin) {
    static std::mutex mutex;
    // Holds a library only after its extra reference was really taken, so a failed attempt is
    // tried again with the next instance. The lock above covers the test and the insertion
    // together, which keeps two threads from each taking a reference.
    static std::set<std::string> kept;
    const std::string uri = nodeText(lilv_plugin_get_library_uri(plugin));
    std::lock_guard lock(mutex);
    if (uri.empty() || kept.contains(uri)) return;
    detail::LilvTextPtr path(lilv_file_uri_parse(uri.c_str(), nullptr));
    // RTLD_NOLOAD loads nothing: it yields a handle only when the library is already in the
    // process. This therefore has to run while an instance exists, and the handle is dropped
    // because it will never be closed.
    if (path && dlopen(path.get(), RTLD_NOW | RTLD_NOLOAD)) kept.insert(uri);
}

// The copy comes from malloc because a plugin gives it back through freePath, which calls
// std::free; memory from new would not match. The result is null when memory runs out.
char* copyText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Rounds to a whole number for messages, so 44100.0 reads "44100". Refused rates pass through here
// too, and snprintf cuts a huge one to the 63 characters that fit instead of overrunning the
// buffer.
std::string formatRate(double rate) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", rate);
    return buffer;
}

}  // namespace

// All that one running instance needs. The plugin and the feature structures hold raw pointers
// into this object, so it lives on the heap behind a unique_ptr and must never be copied or moved;
// changing instances means swapping the pointer.
struct PluginInstance::Impl {
    // Keeps the world alive as long as the instance, since the plugin pointer below and the URID
    // map belong to it.
    std::shared_ptr<PluginWorld> world;
    const LilvPlugin* plugin = nullptr;
    PluginInfo info;
    double sampleRate = 0;
    uint32_t maxBlock = 0;
    StateFolder folder;

    // Features, kept in place for the instance's life.
    int32_t maxBlockValue = 0;
    int32_t minBlockValue = 0;
    int32_t nominalBlockValue = 0;
    float rateValue = 0;
    // Each entry points at one of the value fields above and does not copy it, so those fields
    // must stay put as long as the plugin may read its options.
    std::vector<LV2_Options_Option> options;
    LV2_State_Make_Path makePath{};
    LV2_State_Free_Path freePath{};
    LV2_State_Map_Path mapPath{};
    std::vector<LV2_Feature> featureList;
    std::vector<const LV2_Feature*> features;  // null-terminated, for instantiation and state calls

    // Indexed by port number, as are symbols, controlValues, atomBuffers and cvBuffers; setUpPorts
    // gives them all the same length.
    std::vector<PortKind> kinds;
    std::vector<std::string> symbols;
    std::vector<float> controlValues;  // one slot for every port; control ports point into it
    // Elements of 64 bits give each buffer the 8-byte alignment that LV2 atoms require.
    std::vector<std::vector<uint64_t>> atomBuffers;
    std::vector<std::vector<float>> cvBuffers;
    // Port numbers in the plugin's order. The position in this list is the channel number that
    // process uses, so with audio inputs at ports 2 and 5, inputs[1] feeds port 5.
    std::vector<uint32_t> audioIns;
    std::vector<uint32_t> audioOuts;
    std::vector<std::vector<float>> inputCopies;
    std::vector<float> scratch;
    std::vector<ControlPortInfo> controls;
    std::vector<uint32_t> controlPorts;  // port index of each entry of controls
    std::optional<uint32_t> latencyPort;
    const LV2_State_Interface* stateInterface = nullptr;
    // Set once activate has been called, so that the destructor deactivates only an instance that
    // was activated. One that fails while its ports are set up is freed without it.
    bool active = false;
    // Tells latencyFrames whether the plugin has had a chance to write its latency port.
    bool hasRun = false;

    InstancePtr instance;  // last: it goes first, before the folder and the world it uses

    explicit Impl(StateFolder f) : folder(std::move(f)) {}
    // The body of a destructor runs before the members go, so deactivation comes before the
    // instance is freed, as LV2 demands.
    ~Impl() {
        if (instance && active) lilv_instance_deactivate(instance.get());
    }

    detail::UridMap& urids() { return world->impl_->urids; }

    // Fills the structures passed to the plugin. Call it once, after maxBlock and sampleRate are
    // set and before instantiation: a second call would append to features behind its terminating
    // null.
    void buildFeatures() {
        auto& map = urids();
        maxBlockValue = static_cast<int32_t>(maxBlock);
        minBlockValue = 0;  // an empty block is run to learn a plugin's latency
        nominalBlockValue = static_cast<int32_t>(maxBlock);
        // The sampleRate option is declared as an atom Float, so the double is narrowed into a
        // field of its own that the option can point to.
        rateValue = static_cast<float>(sampleRate);
        const LV2_URID atomInt = map.map(LV2_ATOM__Int);
        options = {
            {LV2_OPTIONS_INSTANCE, 0, map.map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), atomInt,
             &maxBlockValue},
            {LV2_OPTIONS_INSTANCE, 0, map.map(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), atomInt,
             &minBlockValue},
            {LV2_OPTIONS_INSTANCE, 0, map.map(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), atomInt,
             &nominalBlockValue},
            {LV2_OPTIONS_INSTANCE, 0, map.map(LV2_PARAMETERS__sampleRate), sizeof(float),
             map.map(LV2_ATOM__Float), &rateValue},
            {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
        };
        // The callbacks are plain C function pointers and can capture nothing; the handle brings
        // them back to this object and its folder. A null path is treated as an empty one.
        makePath.handle = this;
        makePath.path = [](LV2_State_Make_Path_Handle handle, const char* path) -> char* {
            return copyText(static_cast<Impl*>(handle)->folder.makePath(path ? path : "").string());
        };
        freePath.handle = this;
        freePath.free_path = [](LV2_State_Free_Path_Handle, char* path) { std::free(path); };
        mapPath.handle = this;
        mapPath.abstract_path = [](LV2_State_Map_Path_Handle handle, const char* path) -> char* {
            return copyText(static_cast<Impl*>(handle)->folder.abstractPath(path ? path : ""));
        };
        mapPath.absolute_path = [](LV2_State_Map_Path_Handle handle, const char* path) -> char* {
            return copyText(static_cast<Impl*>(handle)->folder.absolutePath(path ? path : "").string());
        };
        // Built after options is filled, because it stores options.data(), which a later change of
        // that vector could leave dangling.
        featureList = {
            {LV2_URID__map, map.mapFeature()},      {LV2_URID__unmap, map.unmapFeature()},
            {LV2_OPTIONS__options, options.data()}, {LV2_BUF_SIZE__boundedBlockLength, nullptr},
            {LV2_STATE__makePath, &makePath},       {LV2_STATE__freePath, &freePath},
            {LV2_STATE__mapPath, &mapPath},
        };
        // These are addresses of elements, so featureList must not grow or be reassigned from here
        // on.
        for (const auto& feature : featureList) features.push_back(&feature);
        features.push_back(nullptr);
    }

    // Sorts the ports by type and connects all but the audio ones. The instance must already
    // exist. An error part way leaves some ports connected, and the caller then discards the whole
    // Impl.
    Status setUpPorts(const detail::WorldNodes& nodes) {
        const NodePtr& audio = nodes.audioPort;
        const NodePtr& control = nodes.controlPort;
        const NodePtr& atom = nodes.atomPort;
        const NodePtr& cv = nodes.cvPort;
        const NodePtr& input = nodes.inputPort;
        const NodePtr& optional = nodes.connectionOptional;
        const uint32_t count = lilv_plugin_get_num_ports(plugin);
        std::vector<float> minimums(count), maximums(count), defaults(count);
        // lilv reports a missing minimum, maximum or default as NaN, which is why the values are
        // tested with isnan below.
        lilv_plugin_get_port_ranges_float(plugin, minimums.data(), maximums.data(), defaults.data());
        kinds.resize(count);
        symbols.resize(count);
        // Sized in full before the loop hands out addresses of its elements; growing it later
        // would leave the plugin writing to freed memory.
        controlValues.assign(count, 0.0f);
        atomBuffers.resize(count);
        cvBuffers.resize(count);
        scratch.assign(maxBlock, 0.0f);
        for (uint32_t i = 0; i < count; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
            symbols[i] = nodeText(lilv_port_get_symbol(plugin, port));
            const bool isInput = lilv_port_is_a(plugin, port, input.get());
            void* buffer = nullptr;
            if (lilv_port_is_a(plugin, port, audio.get())) {
                kinds[i] = isInput ? PortKind::audioIn : PortKind::audioOut;
                (isInput ? audioIns : audioOuts).push_back(i);
                continue;  // connected for each block
            } else if (lilv_port_is_a(plugin, port, control.get())) {
                kinds[i] = isInput ? PortKind::controlIn : PortKind::controlOut;
                const float def = defaults[i];
                const float lo = minimums[i];
                const float hi = maximums[i];
                // Starts at the default, else the minimum, else zero: a port with no default and a
                // minimum of 20 starts at 20. The slot holds a real number before the first run in
                // every case.
                controlValues[i] = !std::isnan(def) ? def : !std::isnan(lo) ? lo : 0.0f;
                NodePtr name(lilv_port_get_name(plugin, port));
                // Output controls are listed too, marked by the third field, so meters and the
                // like can be read through control. Missing limits are shown as 0.
                controls.push_back({symbols[i], nodeText(name.get()), !isInput, std::isnan(lo) ? 0.0f : lo,
                                    std::isnan(hi) ? 0.0f : hi, controlValues[i]});
                // Pushed together with the entry above, so both lists keep the same order and
                // length.
                controlPorts.push_back(i);
                buffer = &controlValues[i];
            } else if (lilv_port_is_a(plugin, port, atom.get())) {
                kinds[i] = isInput ? PortKind::atomIn : PortKind::atomOut;
                // 16384 bytes make 2048 elements of 8 bytes.
                atomBuffers[i].assign(kAtomBufferBytes / sizeof(uint64_t), 0);
                buffer = atomBuffers[i].data();
            } else if (lilv_port_is_a(plugin, port, cv.get())) {
                kinds[i] = PortKind::cv;
                // Holds the longest block. The host writes nothing into it afterwards, so a CV
                // input reads silence.
                cvBuffers[i].assign(maxBlock, 0.0f);
                buffer = cvBuffers[i].data();
            } else if (lilv_port_has_property(plugin, port, optional.get())) {
                kinds[i] = PortKind::unconnected;
            } else {
                return Error{"it has a port of a kind this host cannot connect (\"" + symbols[i] + "\")."};
            }
            // Reached with a null buffer for an unconnected port. The other ports handled here
            // keep this address for the instance's life.
            lilv_instance_connect_port(instance.get(), i, buffer);
        }
        // One copy for each audio input, allocated here at full length so that process does not
        // allocate on its normal path.
        inputCopies.assign(audioIns.size(), std::vector<float>(maxBlock, 0.0f));
        if (lilv_plugin_has_latency(plugin)) latencyPort = lilv_plugin_get_latency_port_index(plugin);
        return {};
    }

    // Needed before each run, because a plugin replaces the header of an output buffer with that
    // of what it wrote, and the next run would take that size for the space available.
    void resetAtomBuffers() {
        auto& map = urids();
        for (size_t i = 0; i < kinds.size(); ++i) {
            if (kinds[i] != PortKind::atomIn && kinds[i] != PortKind::atomOut) continue;
            auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(atomBuffers[i].data());
            if (kinds[i] == PortKind::atomIn) {
                // An atom's size leaves out its own header, so a sequence with no events is as
                // large as its body: 8 bytes.
                sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
                sequence->atom.type = map.map(LV2_ATOM__Sequence);
                sequence->body.unit = 0;
                sequence->body.pad = 0;
            } else {
                // For an output the size tells the plugin how much it may write: 16384 less the
                // 8-byte header gives 16376.
                sequence->atom.size = kAtomBufferBytes - sizeof(LV2_Atom);
                sequence->atom.type = map.map(LV2_ATOM__Chunk);
            }
        }
    }

    // The one way into the plugin's audio code. The caller must have connected every audio port
    // first and keep frames within maxBlock, the length of the buffers.
    void run(uint32_t frames) {
        resetAtomBuffers();
        lilv_instance_run(instance.get(), frames);
        hasRun = true;
    }
};

// ---- PluginWorld::instantiate -------------------------------------------------------------

Result<std::unique_ptr<PluginInstance>> PluginWorld::instantiate(const PluginInfo& info, double sampleRate,
                                                                 uint32_t maxBlockFrames) {
    const LilvPlugin* plugin = nullptr;
    for (size_t i = 0; i < impl_->infos.size(); ++i) {
        if (impl_->infos[i].uri == info.uri) plugin = impl_->plugins[i];
    }
    if (!plugin) return Error{"it is not among the installed plugins."};
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!(sampleRate >= 1 && sampleRate <= 1e7) || maxBlockFrames == 0) {
        return Error{"it cannot run at " + formatRate(sampleRate) + " Hz in blocks of " +
                     std::to_string(maxBlockFrames) + " frames."};
    }
    // Checked before anything is created, so a plugin with unmet needs is refused without its
    // library code being run to make an instance.
    NodesPtr required(lilv_plugin_get_required_features(plugin));
    LILV_FOREACH(nodes, i, required.get()) {
        const std::string feature = nodeText(lilv_nodes_get(required.get(), i));
        if (!kProvidedFeatures.contains(feature)) {
            return Error{"it needs the host feature " + feature + ", which this host does not provide."};
        }
    }
    auto folder = StateFolder::create();
    if (!folder) return Error{"a folder for its files could not be made."};

    // From here on the Impl owns everything, so each early return below cleans up by letting it
    // go.
    auto impl = std::make_unique<PluginInstance::Impl>(std::move(folder.value()));
    impl->world = shared_from_this();
    impl->plugin = plugin;
    impl->info = info;
    impl->sampleRate = sampleRate;
    impl->maxBlock = maxBlockFrames;
    // Must come before instantiation, since a plugin may read its options, map URIs or ask for a
    // path while it is being made.
    impl->buildFeatures();
    impl->instance.reset(lilv_plugin_instantiate(plugin, sampleRate, impl->features.data()));
    if (!impl->instance) {
        return Error{"its library made no instance at " + formatRate(sampleRate) + " Hz."};
    }
    keepLibraryLoaded(plugin);
    if (auto ports = impl->setUpPorts(*impl_->nodes); !ports) return ports.error();
    // Null when the plugin has no state interface; its settings are then its control values alone.
    impl->stateInterface = static_cast<const LV2_State_Interface*>(
        lilv_instance_get_extension_data(impl->instance.get(), LV2_STATE__interface));
    // Activated at once, as hosts commonly do: some plugins set up in activate what their cleanup
    // frees, and crash when an instance that never ran is freed.
    lilv_instance_activate(impl->instance.get());
    impl->active = true;
    return std::unique_ptr<PluginInstance>(new PluginInstance(std::move(impl)));
}

// ---- PluginInstance ---------------------------------------------------------------------------

PluginInstance::PluginInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, since a unique_ptr cannot delete an incomplete one.
PluginInstance::~PluginInstance() = default;

const PluginInfo& PluginInstance::info() const {
    return impl_->info;
}
double PluginInstance::sampleRate() const {
    return impl_->sampleRate;
}
uint32_t PluginInstance::maxBlockFrames() const {
    return impl_->maxBlock;
}
uint32_t PluginInstance::audioInputCount() const {
    return static_cast<uint32_t>(impl_->audioIns.size());
}
uint32_t PluginInstance::audioOutputCount() const {
    return static_cast<uint32_t>(impl_->audioOuts.size());
}
const std::vector<ControlPortInfo>& PluginInstance::controls() const {
    return impl_->controls;
}

// Finds input and output controls alike. For an output this is what the plugin wrote in its latest
// run, or the starting value before any.
std::optional<float> PluginInstance::control(std::string_view symbol) const {
    for (uint32_t port : impl_->controlPorts) {
        if (impl_->symbols[port] == symbol) return impl_->controlValues[port];
    }
    return std::nullopt;
}

// Writes straight into the slot the port is connected to, so the plugin sees it at its next run.
// The value is not clamped to the port's range. An unknown symbol or an output control gives false
// and changes nothing.
bool PluginInstance::setControl(std::string_view symbol, float value) {
    for (uint32_t port : impl_->controlPorts) {
        if (impl_->symbols[port] == symbol && impl_->kinds[port] == PortKind::controlIn) {
            impl_->controlValues[port] = value;
            return true;
        }
    }
    return false;
}

// Runs one block of at most maxBlock frames. The counts and the length are checked before any
// buffer is touched, so a refused call does not run the plugin.
Status PluginInstance::process(std::span<const float* const> inputs, std::span<float* const> outputs,
                               uint32_t frames) {
    Impl& impl = *impl_;
    if (inputs.size() != impl.audioIns.size() || outputs.size() != impl.audioOuts.size()) {
        return Error{"The plugin takes " + std::to_string(impl.audioIns.size()) + " audio inputs and " +
                     std::to_string(impl.audioOuts.size()) + " outputs, not " +
                     std::to_string(inputs.size()) + " and " + std::to_string(outputs.size()) + "."};
    }
    if (frames > impl.maxBlock) {
        return Error{"A block of " + std::to_string(frames) +
                     " frames is longer than the plugin's limit of " + std::to_string(impl.maxBlock) + "."};
    }
    // Inputs are copied so that a plugin never runs in place, whatever buffers the caller passes.
    for (size_t c = 0; c < inputs.size(); ++c) {
        std::copy_n(inputs[c], frames, impl.inputCopies[c].data());
        lilv_instance_connect_port(impl.instance.get(), impl.audioIns[c], impl.inputCopies[c].data());
    }
    for (size_t c = 0; c < outputs.size(); ++c) {
        // Outputs go directly into the caller's buffers. The ports keep these addresses after the
        // call, so they have to be connected again before each further run.
        lilv_instance_connect_port(impl.instance.get(), impl.audioOuts[c], outputs[c]);
    }
    impl.run(frames);
    return {};
}

// A plugin reports latency by writing a control output while it runs. If none has happened yet, a
// run of zero frames on silent inputs makes it do so without advancing any audio; later calls just
// read the latest value.
uint32_t PluginInstance::latencyFrames() {
    Impl& impl = *impl_;
    if (!impl.latencyPort) return 0;
    if (!impl.hasRun) {
        for (size_t c = 0; c < impl.audioIns.size(); ++c) {
            std::fill(impl.inputCopies[c].begin(), impl.inputCopies[c].end(), 0.0f);
            lilv_instance_connect_port(impl.instance.get(), impl.audioIns[c], impl.inputCopies[c].data());
        }
        for (uint32_t port : impl.audioOuts)
            lilv_instance_connect_port(impl.instance.get(), port, impl.scratch.data());
        impl.run(0);
    }
    const float value = impl.controlValues[*impl.latencyPort];
    // The negated test turns NaN, zero and negative values into no latency, and isfinite stops
    // infinity from reaching lround. A report of 63.5 becomes 64 frames.
    if (!(value > 0) || !std::isfinite(value)) return 0;
    return static_cast<uint32_t>(std::lround(value));
}

// ---- Saved settings ---------------------------------------------------------------------------

namespace {

// What storeProperty gathers during one save call: the properties themselves, and the path values
// among them, from which captureState finds files to include.
struct SaveContext {
    detail::UridMap* urids = nullptr;
    PropertyDictionary properties;
    std::vector<std::string> pathValues;
};

LV2_State_Status storeProperty(LV2_State_Handle handle, uint32_t key, const void* value, size_t size,
                               uint32_t type, uint32_t flags) {
    auto* context = static_cast<SaveContext*>(handle);
    // URIDs are numbers handed out by this process's map and mean nothing in another, so key and
    // type are stored as URIs; restoreState maps them back.
    const char* keyUri = context->urids->unmap(key);
    const char* typeUri = context->urids->unmap(type);
    if (!keyUri || !typeUri || (size > 0 && !value)) return LV2_STATE_ERR_UNKNOWN;
    const auto* bytes = static_cast<const uint8_t*>(value);
    PropertyDictionary entry;
    entry[state_keys::kType] = PropertyValue{std::string(typeUri)};
    entry[state_keys::kValue] = PropertyValue{PropertyData(bytes, bytes + size)};
    entry[state_keys::kFlags] = PropertyValue{int64_t(flags)};
    context->properties[keyUri] = PropertyValue{std::move(entry)};
    // The last byte must be zero before the value is read as a C string, or the read could run
    // past its end.
    if (std::strcmp(typeUri, LV2_ATOM__Path) == 0 && size > 0 && bytes[size - 1] == 0) {
        context->pathValues.emplace_back(reinterpret_cast<const char*>(bytes));
    }
    return LV2_STATE_SUCCESS;
}

struct StoredProperty {
    PropertyData value;
    LV2_URID type = 0;
    uint32_t flags = 0;
};

struct RestoreContext {
    std::map<LV2_URID, StoredProperty> properties;
};

// The plugin calls this during restore. The pointer it gets belongs to the RestoreContext, so it
// holds only until the restore call returns.
const void* retrieveProperty(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type,
                             uint32_t* flags) {
    static const uint8_t kEmpty = 0;
    auto* context = static_cast<RestoreContext*>(handle);
    auto it = context->properties.find(key);
    if (it == context->properties.end()) return nullptr;
    if (size) *size = it->second.value.size();
    if (type) *type = it->second.type;
    if (flags) *flags = it->second.flags;
    // An empty vector may have a null data pointer, which the plugin would take for a missing
    // property; the static byte gives it a real address with size 0.
    return it->second.value.empty() ? &kEmpty : it->second.value.data();
}

// Null both for a missing key and for a value of another type. Callers that must tell these apart
// ask contains first.
template <class T>
const T* field(const PropertyDictionary& dictionary, const char* key) {
    auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : std::get_if<T>(&it->second.value);
}

// Accepts whole numbers too, so a port value stored as the integer 440 reads as 440.0.
std::optional<double> number(const PropertyValue& value) {
    if (const auto* real = std::get_if<double>(&value.value)) return *real;
    if (const auto* integer = std::get_if<int64_t>(&value.value)) return double(*integer);
    return std::nullopt;
}

}  // namespace

// An empty optional means there is nothing to save, which is distinct from an error: the plugin
// has neither input controls nor a state interface.
Result<std::optional<PropertyDictionary>> PluginInstance::captureState() {
    Impl& impl = *impl_;
    PropertyDictionary ports;
    for (uint32_t port : impl.controlPorts) {
        if (impl.kinds[port] == PortKind::controlIn) {
            ports[impl.symbols[port]] = PropertyValue{double(impl.controlValues[port])};
        }
    }
    if (ports.empty() && !impl.stateInterface) return std::optional<PropertyDictionary>{};

    PropertyDictionary state;
    state[state_keys::kPlugin] = PropertyValue{impl.info.uri};
    state[state_keys::kPorts] = PropertyValue{std::move(ports)};
    if (impl.stateInterface && impl.stateInterface->save) {
        SaveContext context;
        context.urids = &impl.urids();
        const LV2_State_Status status =
            impl.stateInterface->save(lilv_instance_get_handle(impl.instance.get()), storeProperty, &context,
                                      LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, impl.features.data());
        if (status != LV2_STATE_SUCCESS) {
            return Error{impl.info.name + " could not save its settings (error " + std::to_string(status) +
                         ")."};
        }
        // Files the plugin made in its folder travel inside the state; paths elsewhere are kept as
        // they are and name the user's own files.
        PropertyDictionary files;
        for (const auto& abstract : context.pathValues) {
            const auto relative = impl.folder.relativeName(abstract);
            if (fs::path(abstract).is_absolute() || !relative) continue;
            const fs::path file = impl.folder.path() / *relative;
            std::error_code ec;
            // A path that names a folder, or a file that is not there, is passed over; the
            // error_code form keeps the test from throwing.
            if (!fs::is_regular_file(file, ec)) continue;
            std::ifstream in(file, std::ios::binary);
            PropertyData bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // A file that could not be opened fails the whole save, so a state is never returned
            // without it.
            if (!in.good() && !in.eof()) {
                return Error{impl.info.name + " saved a file that could not be read back: " + file.string() +
                             "."};
            }
            files[relative->string()] = PropertyValue{std::move(bytes)};
        }
        state[state_keys::kProperties] = PropertyValue{std::move(context.properties)};
        if (!files.empty()) state[state_keys::kFiles] = PropertyValue{std::move(files)};
    }
    return std::optional<PropertyDictionary>(std::move(state));
}

int32_t PluginInstance::restoreState(const PropertyDictionary& state) {
    Impl& impl = *impl_;
    const auto* uri = field<std::string>(state, state_keys::kPlugin);
    if (!uri) return kStateMalformed;
    // Symbols and properties have meaning only for the plugin that wrote them.
    if (*uri != impl.info.uri) return kStateOfAnotherPlugin;

    // Everything is checked before anything is changed, so a refused state leaves the plugin as it was.
    std::vector<std::pair<uint32_t, float>> portValues;
    if (state.contains(state_keys::kPorts)) {
        const auto* ports = field<PropertyDictionary>(state, state_keys::kPorts);
        if (!ports) return kStateMalformed;
        for (const auto& [symbol, value] : *ports) {
            const auto v = number(value);
            if (!v) return kStateMalformed;
            for (uint32_t port : impl.controlPorts) {
                // A symbol the plugin no longer has (another version of it) is skipped.
                if (impl.symbols[port] == symbol && impl.kinds[port] == PortKind::controlIn) {
                    portValues.emplace_back(port, static_cast<float>(*v));
                }
            }
        }
    }
    RestoreContext context;
    if (state.contains(state_keys::kProperties)) {
        const auto* properties = field<PropertyDictionary>(state, state_keys::kProperties);
        if (!properties) return kStateMalformed;
        for (const auto& [key, value] : *properties) {
            const auto* entry = std::get_if<PropertyDictionary>(&value.value);
            if (!entry) return kStateMalformed;
            const auto* type = field<std::string>(*entry, state_keys::kType);
            const auto* bytes = field<PropertyData>(*entry, state_keys::kValue);
            const auto* flags = field<int64_t>(*entry, state_keys::kFlags);
            // Flags may be absent and then count as 0, but flags of the wrong type make the state
            // malformed.
            if (!type || !bytes || (entry->contains(state_keys::kFlags) && !flags)) return kStateMalformed;
            context.properties[impl.urids().map(key)] =
                StoredProperty{*bytes, impl.urids().map(*type), flags ? static_cast<uint32_t>(*flags) : 0u};
        }
    }
    std::vector<std::pair<fs::path, const PropertyData*>> files;
    if (state.contains(state_keys::kFiles)) {
        const auto* entries = field<PropertyDictionary>(state, state_keys::kFiles);
        if (!entries) return kStateMalformed;
        for (const auto& [name, value] : *entries) {
            const auto* bytes = std::get_if<PropertyData>(&value.value);
            const auto relative = impl.folder.relativeName(name);
            // Only plain names inside the plugin's folder: a name that would climb out is refused.
            if (!bytes || !relative || relative->string() != name) return kStateMalformed;
            // Points into the caller's state without copying the bytes, which is sound because
            // state outlives this call.
            files.emplace_back(*relative, bytes);
        }
    }

    // Written before the plugin restores, since it may open these files as soon as it reads the
    // properties that name them.
    for (const auto& [relative, bytes] : files) {
        std::ofstream out(impl.folder.makePath(relative.string()), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        if (!out) return LV2_STATE_ERR_UNKNOWN;
    }
    if (impl.stateInterface && impl.stateInterface->restore) {
        const LV2_State_Status status = impl.stateInterface->restore(
            lilv_instance_get_handle(impl.instance.get()), retrieveProperty, &context,
            LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, impl.features.data());
        if (status != LV2_STATE_SUCCESS) return status;
    }
    // The controls follow once the plugin has taken the rest, so a refusal leaves them as they were.
    for (const auto& [port, value] : portValues) impl.controlValues[port] = value;
    return 0;
}

// LV2 fixes the rate when an instance is made, so going from 44100 to 48000 builds a second
// instance and moves the settings across. The old one stays in use until the new one has accepted
// them, and any error leaves it in place.
Status PluginInstance::changeSampleRate(double sampleRate) {
    if (sampleRate == impl_->sampleRate) return {};
    auto state = captureState();
    if (!state) return state.error();
    auto fresh = impl_->world->instantiate(impl_->info, sampleRate, impl_->maxBlock);
    if (!fresh)
        return Error{impl_->info.name + " could not start at " + formatRate(sampleRate) +
                     " Hz: " + fresh.error().message};
    if (state.value()) {
        const int32_t status = fresh.value()->restoreState(*state.value());
        if (status != 0) {
            return Error{impl_->info.name + " did not take its settings back at " + formatRate(sampleRate) +
                         " Hz (error " + std::to_string(status) + ")."};
        }
    }
    // Frees the old instance along with its folder. References obtained earlier from info() or
    // controls() end here, and the new instance counts as not yet run.
    impl_ = std::move(fresh.value()->impl_);
    return {};
}

}  // namespace kiv::plugins
