/*
 * Prepares a plugin's editor and runs its own X11 window. describeEditor reads the plugin's data
 * through lilv and returns generic controls for its input control ports, plus the first X11
 * interface with a library to load. X11PluginUi::open takes such an interface, waits for the
 * parent window, loads the library and instantiates the interface with the host features held in
 * Impl. Values then flow both ways: the interface calls Impl::write, which sets the control on the
 * PluginInstance, and controlChanged passes host changes to the interface. The owner has to keep
 * calling idle until it returns false.
 */
#include "kiv/plugins/plugin_ui.hpp"

#include <dlfcn.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "handles.hpp"
#include "kiv/plugins/plugin_instance.hpp"
#include "urid_map.hpp"
#include "world_nodes.hpp"

namespace kiv::plugins {
namespace {

using detail::LilvTextPtr;
using detail::NodePtr;
using detail::NodesPtr;
using detail::nodeText;
using foundation::Error;
using foundation::Result;

struct XcbDisconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using XcbConnectionPtr = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// xcb replies are malloc'd and belong to the caller.
struct XcbReplyFree {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using XcbReplyPtr = std::unique_ptr<T, XcbReplyFree>;

// How long the parent window may take to reach the server: the toolkit that made it may not have
// flushed its requests yet when it hands out the window's id.
constexpr auto kParentWait = std::chrono::seconds(2);

// Must name the same features as featureList in Impl::buildFeatures. open checks an interface's
// requirements against this set, so an entry here without a counterpart there would let an
// interface start without something it needs.
const std::set<std::string> kProvidedUiFeatures = {
    LV2_UI__parent, LV2_UI__resize,  LV2_UI__idleInterface, LV2_UI__portMap,
    LV2_URID__map,  LV2_URID__unmap, LV2_OPTIONS__options,
};

// Gives an empty string for a missing node or a URI that lilv cannot turn into a local path.
// x11UiOf relies on that to recognise an interface without a library.
std::string pathOfFileUri(const LilvNode* node) {
    if (!node) return {};
    LilvTextPtr path(lilv_file_uri_parse(lilv_node_as_uri(node), nullptr));
    return path ? path.get() : "";
}

// Interface libraries stay loaded for the life of the process, for the same reasons as plugin
// libraries: static objects and threads of theirs may not survive being unloaded and loaded again.
// The handles are kept here on purpose and never closed.
Result<void*> loadLibrary(const std::filesystem::path& binary) {
    static std::mutex mutex;
    static std::vector<std::pair<std::string, void*>> loaded;
    // The lock is held across dlopen too, so two threads asking for the same library cannot both
    // miss the list and add it twice.
    std::lock_guard lock(mutex);
    for (const auto& [path, handle] : loaded) {
        if (path == binary.string()) return handle;
    }
    // RTLD_NOW makes unresolved symbols fail here, where they can be reported, instead of at some
    // later call into the library. RTLD_LOCAL keeps one library's symbols from satisfying
    // another's.
    void* handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        return Error{"its library could not be loaded (" + std::string(reason ? reason : "unknown reason") +
                     ")."};
    }
    // Only successful loads are remembered, so a library that failed is tried afresh the next
    // time.
    loaded.emplace_back(binary.string(), handle);
    return handle;
}

// Makes a blocking round trip to the server. A null reply stands for any failure, a broken
// connection as well as an unknown window.
bool windowExists(xcb_connection_t* connection, xcb_window_t window) {
    XcbReplyPtr<xcb_get_geometry_reply_t> reply(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    return reply != nullptr;
}

}  // namespace

// ---- describeEditor ---------------------------------------------------------------------------

namespace {

using detail::WorldNodes;

// The order decides for ports with several properties: one marked both enumeration and integer
// becomes an enumeration, and toggled wins over both.
EditorControl::Kind controlKind(const LilvPlugin* plugin, const LilvPort* port, const WorldNodes& nodes) {
    if (lilv_port_has_property(plugin, port, nodes.toggled.get())) return EditorControl::Kind::toggle;
    if (lilv_port_has_property(plugin, port, nodes.enumeration.get()))
        return EditorControl::Kind::enumeration;
    if (lilv_port_has_property(plugin, port, nodes.integer.get())) return EditorControl::Kind::integer;
    return EditorControl::Kind::continuous;
}

// The port's labelled values, in ascending value order.
std::vector<std::pair<float, std::string>> choicesOf(const LilvPlugin* plugin, const LilvPort* port) {
    std::vector<std::pair<float, std::string>> choices;
    LilvScalePoints* points = lilv_port_get_scale_points(plugin, port);
    if (!points) return choices;
    LILV_FOREACH(scale_points, p, points) {
        const LilvScalePoint* point = lilv_scale_points_get(points, p);
        choices.emplace_back(lilv_node_as_float(lilv_scale_point_get_value(point)),
                             nodeText(lilv_scale_point_get_label(point)));
    }
    // The value and label nodes belong to the scale points, so they have to be read into choices
    // before this call.
    lilv_scale_points_free(points);
    std::sort(choices.begin(), choices.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return choices;
}

// The control an input control port gets in the generic editor.
EditorControl controlOf(const LilvPlugin* plugin, uint32_t index, const WorldNodes& nodes) {
    const LilvPort* port = lilv_plugin_get_port_by_index(plugin, index);
    EditorControl control;
    control.portIndex = index;
    control.symbol = nodeText(lilv_port_get_symbol(plugin, port));
    NodePtr name(lilv_port_get_name(plugin, port));
    control.name = name ? nodeText(name.get()) : control.symbol;
    LilvNode* def = nullptr;
    LilvNode* min = nullptr;
    LilvNode* max = nullptr;
    lilv_port_get_range(plugin, port, &def, &min, &max);
    // lilv hands these nodes over to the caller; the owners free them on return, while the raw
    // pointers remain usable below.
    NodePtr defOwner(def), minOwner(min), maxOwner(max);
    control.minimum = min ? lilv_node_as_float(min) : 0.0f;
    control.maximum = max ? lilv_node_as_float(max) : 1.0f;
    // Keeps the range from being empty. A port with minimum 2 and no maximum starts as 2 to 1 and
    // becomes 2 to 3. The negated test also catches a maximum that is not a number, which a plain
    // "maximum <= minimum" would let through.
    if (!(control.maximum > control.minimum)) control.maximum = control.minimum + 1.0f;
    control.defaultValue = def ? lilv_node_as_float(def) : control.minimum;
    control.kind = controlKind(plugin, port, nodes);
    // A logarithmic scale has no place for zero or negative values, so such a port falls back to a
    // linear one even when it declares the property.
    control.logarithmic =
        lilv_port_has_property(plugin, port, nodes.logarithmic.get()) && control.minimum > 0;
    control.choices = choicesOf(plugin, port);
    // An enumeration without labelled values cannot be offered as a choice.
    if (control.kind == EditorControl::Kind::enumeration && control.choices.empty()) {
        control.kind = EditorControl::Kind::continuous;
    }
    return control;
}

bool isInputControl(const LilvPlugin* plugin, uint32_t index, const WorldNodes& nodes) {
    const LilvPort* port = lilv_plugin_get_port_by_index(plugin, index);
    return lilv_port_is_a(plugin, port, nodes.controlPort.get()) &&
           lilv_port_is_a(plugin, port, nodes.inputPort.get());
}

// The first X11 user interface the plugin names, with a library to load.
std::optional<X11UiInfo> x11UiOf(LilvWorld* world, const LilvPlugin* plugin, const WorldNodes& nodes) {
    detail::UisPtr uis(lilv_plugin_get_uis(plugin));
    LILV_FOREACH(uis, u, uis.get()) {
        const LilvUI* ui = lilv_uis_get(uis.get(), u);
        if (!lilv_ui_is_a(ui, nodes.x11Ui.get())) continue;
        X11UiInfo x11;
        x11.uri = nodeText(lilv_ui_get_uri(ui));
        x11.binary = pathOfFileUri(lilv_ui_get_binary_uri(ui));
        x11.bundle = pathOfFileUri(lilv_ui_get_bundle_uri(ui));
        // An interface without a local library is passed over, and the search goes on with the
        // next one.
        if (x11.binary.empty()) continue;
        NodesPtr required(
            lilv_world_find_nodes(world, lilv_ui_get_uri(ui), nodes.requiredFeature.get(), nullptr));
        // The first macro argument is pasted into lilv function names such as lilv_nodes_begin; it
        // does not refer to the nodes parameter.
        LILV_FOREACH(nodes, n, required.get()) {
            x11.requiredFeatures.push_back(nodeText(lilv_nodes_get(required.get(), n)));
        }
        return x11;
    }
    return std::nullopt;
}

}  // namespace

Result<EditorDescription> describeEditor(const PluginInfo& info) {
    // The world lives only for this call, so no lilv pointer taken from it may end up in the
    // returned description.
    const detail::LoadedWorld loaded;
    LilvWorld* world = loaded.world.get();
    NodePtr uri(lilv_new_uri(world, info.uri.c_str()));
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri.get());
    if (!plugin) return Error{info.name + " is no longer among the installed plugins."};

    EditorDescription description;
    const uint32_t count = lilv_plugin_get_num_ports(plugin);
    for (uint32_t i = 0; i < count; ++i) {
        // Audio ports, outputs and other kinds are left out, so positions in controls differ from
        // port indices. With ports audio, control, control, the first control has position 0 but
        // portIndex 1.
        if (isInputControl(plugin, i, loaded.nodes))
            description.controls.push_back(controlOf(plugin, i, loaded.nodes));
    }
    description.x11Ui = x11UiOf(world, plugin, loaded.nodes);
    return description;
}

// ---- X11PluginUi ------------------------------------------------------------------------------

struct X11PluginUi::Impl {
    // Borrowed from the caller of open. It has to outlive this object, because write uses it
    // whenever the interface changes a value.
    PluginInstance* instance = nullptr;
    std::vector<EditorControl> controls;
    XcbConnectionPtr connection;
    // Points into the interface library, and stays valid because loadLibrary never closes its
    // handles.
    const LV2UI_Descriptor* descriptor = nullptr;
    const LV2UI_Idle_Interface* idleInterface = nullptr;
    LV2UI_Handle handle = nullptr;
    LV2UI_Widget widget = nullptr;
    // The last size the interface asked for through ui_resize, empty until it asks. hasAnswered
    // and size both look here before asking the server.
    std::optional<UiSize> requestedSize;
    // Set once the interface's idle function reports that it is done, and never cleared.
    bool closed = false;

    detail::UridMap urids;
    LV2UI_Resize resize{};
    LV2UI_Port_Map portMap{};
    std::vector<LV2_Options_Option> options;
    // The entries point at resize, portMap, options and urids in this same object, and features
    // points at the entries. Impl must therefore stay at one address, and neither vector behind
    // those pointers may grow after buildFeatures.
    std::vector<LV2_Feature> featureList;
    std::vector<const LV2_Feature*> features;

    ~Impl() {
        // Runs before the members are destroyed, so the features and the controls still exist if
        // the interface uses them during cleanup. A handle is only ever obtained through
        // descriptor, so testing the handle covers both.
        if (handle && descriptor->cleanup) descriptor->cleanup(handle);
    }

    const EditorControl* control(uint32_t portIndex) const {
        for (const auto& c : controls) {
            if (c.portIndex == portIndex) return &c;
        }
        return nullptr;
    }

    // Called by the interface when the user changes a value. It is static because LV2 takes a
    // plain function pointer; the controller is the Impl that open passed to instantiate.
    static void write(LV2UI_Controller controller, uint32_t port, uint32_t size, uint32_t protocol,
                      const void* buffer) {
        auto* self = static_cast<Impl*>(const_cast<void*>(controller));
        // Only plain control values; atom messages have nowhere to go without a running plugin.
        if (protocol != 0 || size != sizeof(float) || !buffer) return;
        // Ports that are not among the controls are ignored. The instance is addressed by symbol,
        // not by port index.
        if (const EditorControl* c = self->control(port)) {
            self->instance->setControl(c->symbol, *static_cast<const float*>(buffer));
        }
    }

    // Call once, before instantiate: features is appended to and ends with a null, so entries from
    // a second call would land behind the terminator.
    void buildFeatures(unsigned long parent) {
        resize.handle = this;
        resize.ui_resize = [](LV2UI_Feature_Handle handle, int width, int height) {
            // Only records the wish; nothing is resized here. The host picks it up through size,
            // and the 0 returned tells the interface that the request was accepted.
            static_cast<Impl*>(handle)->requestedSize = UiSize{width, height};
            return 0;
        };
        portMap.handle = this;
        portMap.port_index = [](LV2UI_Feature_Handle handle, const char* symbol) -> uint32_t {
            // Only input controls can be looked up. The symbol of an audio or output port gives
            // LV2UI_INVALID_PORT_INDEX, just as an unknown one does.
            for (const auto& c : static_cast<Impl*>(handle)->controls) {
                if (symbol && c.symbol == symbol) return c.portIndex;
            }
            return LV2UI_INVALID_PORT_INDEX;
        };
        // An options array ends with a zeroed entry, so this is an empty list. It has to be filled
        // before options.data() is taken below.
        options = {{LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
        featureList = {
            {LV2_UI__parent, reinterpret_cast<void*>(static_cast<uintptr_t>(parent))},
            {LV2_UI__resize, &resize},
            {LV2_UI__idleInterface, nullptr},
            {LV2_UI__portMap, &portMap},
            {LV2_URID__map, urids.mapFeature()},
            {LV2_URID__unmap, urids.unmapFeature()},
            {LV2_OPTIONS__options, options.data()},
        };
        // Addresses are taken only now that featureList has its final size; growth would have
        // moved the entries.
        for (const auto& feature : featureList) features.push_back(&feature);
        features.push_back(nullptr);
    }
};

X11PluginUi::X11PluginUi(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11PluginUi::~X11PluginUi() = default;

Result<std::unique_ptr<X11PluginUi>> X11PluginUi::open(const X11UiInfo& ui, PluginInstance& instance,
                                                       std::vector<EditorControl> controls,
                                                       unsigned long parentWindow) {
    // Checked before anything is connected or loaded, so an interface that cannot work fails
    // without running any of its library's code.
    for (const auto& feature : ui.requiredFeatures) {
        if (!kProvidedUiFeatures.contains(feature)) {
            return Error{"it needs the host feature " + feature + ", which this host does not provide."};
        }
    }
    auto impl = std::make_unique<Impl>();
    impl->instance = &instance;
    // instance and controls have to be in place before instantiate, because the interface may call
    // write or port_index while it is still being created.
    impl->controls = std::move(controls);
    impl->connection.reset(xcb_connect(nullptr, nullptr));
    // xcb_connect returns a connection object even on failure, so the error has to be asked for.
    // The early return still releases the object through its owner.
    if (xcb_connection_has_error(impl->connection.get())) return Error{"the display cannot be reached."};

    const auto deadline = std::chrono::steady_clock::now() + kParentWait;
    // The window is looked up before the clock is read, so it is tried at least once. After that
    // it is polled about every 5 ms until kParentWait runs out.
    while (!windowExists(impl->connection.get(), static_cast<xcb_window_t>(parentWindow))) {
        if (std::chrono::steady_clock::now() >= deadline) return Error{"its parent window does not exist."};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    auto library = loadLibrary(ui.binary);
    if (!library) return library.error();
    using DescriptorFunction = const LV2UI_Descriptor* (*)(uint32_t);
    auto entry = reinterpret_cast<DescriptorFunction>(dlsym(library.value(), "lv2ui_descriptor"));
    if (!entry) return Error{"its library has no user interface entry point."};
    // One library may offer several interfaces. They are asked for by rising index until the URI
    // matches or a null descriptor ends the list.
    for (uint32_t i = 0;; ++i) {
        const LV2UI_Descriptor* descriptor = entry(i);
        if (!descriptor) break;
        if (descriptor->URI && ui.uri == descriptor->URI) {
            impl->descriptor = descriptor;
            break;
        }
    }
    if (!impl->descriptor || !impl->descriptor->instantiate) {
        return Error{"its library does not offer the interface " + ui.uri + "."};
    }
    if (impl->descriptor->extension_data) {
        impl->idleInterface =
            static_cast<const LV2UI_Idle_Interface*>(impl->descriptor->extension_data(LV2_UI__idleInterface));
    }
    impl->buildFeatures(parentWindow);
    std::string bundle = ui.bundle.string();
    // LV2 bundle paths end with a slash, because interfaces append file names to them directly:
    // "/a/b.lv2" becomes "/a/b.lv2/".
    if (!bundle.empty() && bundle.back() != '/') bundle += '/';
    impl->handle =
        impl->descriptor->instantiate(impl->descriptor, instance.info().uri.c_str(), bundle.c_str(),
                                      &Impl::write, impl.get(), &impl->widget, impl->features.data());
    if (!impl->handle) return Error{"it declined to open."};
    // The handle is already set here, so dropping impl on this return also runs the interface's
    // cleanup.
    if (!impl->widget) return Error{"it opened without a window."};
    // Brings the new interface up to the present state; without this it would show its own initial
    // values. Controls the instance has no value for are sent their default. Protocol 0 means a
    // plain float.
    if (impl->descriptor->port_event) {
        for (const auto& c : impl->controls) {
            const float value = instance.control(c.symbol).value_or(c.defaultValue);
            impl->descriptor->port_event(impl->handle, c.portIndex, sizeof(float), 0, &value);
        }
    }
    return std::unique_ptr<X11PluginUi>(new X11PluginUi(std::move(impl)));
}

// For an X11 interface the widget is a window id carried in a pointer, so it is converted and
// never dereferenced.
unsigned long X11PluginUi::widget() const {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(impl_->widget));
}

bool X11PluginUi::idle() {
    // Once the interface has reported its end, its idle function is not called again. An interface
    // without an idle function never sets closed, so this method keeps returning true for it.
    if (impl_->closed) return false;
    if (impl_->idleInterface && impl_->idleInterface->idle) {
        impl_->closed = impl_->idleInterface->idle(impl_->handle) != 0;
    }
    return !impl_->closed;
}

// True once the interface has asked for a size or has mapped its window. The second test covers
// interfaces that never call ui_resize.
bool X11PluginUi::hasAnswered() {
    if (impl_->requestedSize) return true;
    xcb_connection_t* connection = impl_->connection.get();
    XcbReplyPtr<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, static_cast<xcb_window_t>(widget())), nullptr));
    return attributes && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
}

std::optional<UiSize> X11PluginUi::size() {
    // A requested size wins over the geometry, since the window itself may not have been resized
    // to it yet.
    if (impl_->requestedSize) return impl_->requestedSize;
    xcb_connection_t* connection = impl_->connection.get();
    XcbReplyPtr<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(
        connection, xcb_get_geometry(connection, static_cast<xcb_window_t>(widget())), nullptr));
    if (!geometry) return std::nullopt;
    return UiSize{geometry->width, geometry->height};
}

void X11PluginUi::controlChanged(std::string_view symbol, float value) {
    // port_event is optional in LV2; an interface without it simply is not told of changes.
    if (!impl_->descriptor->port_event) return;
    for (const auto& c : impl_->controls) {
        if (c.symbol == symbol)
            impl_->descriptor->port_event(impl_->handle, c.portIndex, sizeof(float), 0, &value);
    }
}

}  // namespace kiv::plugins
