/*
 * Finds the installed LV2 plugins and keeps a list of them that can be searched by key or URI.
 * discover loads the lilv world, skips plugins that fail lilv's check, and collects a PluginInfo
 * and a KeySeed for each of the others. The type in the seed comes from the plugin's classes or,
 * failing those, from its ports. Once the entries are sorted by URI, assignKeys turns the seeds
 * into keys, which are stored back into the infos. Everything is filled in during discover; the
 * other methods only read.
 */
#include "kiv/plugins/plugin_world.hpp"

#include <lv2/core/lv2.h>

#include <algorithm>
#include <set>

#include "kiv/plugins/plugin_instance.hpp"
#include "world_impl.hpp"

namespace kiv::plugins {
namespace {

using detail::NodePtr;
using detail::NodesPtr;
using detail::nodeText;
using detail::UisPtr;
using detail::WorldNodes;

// The classes that decide a plugin's type, with the subclasses the core vocabulary gives them, so
// the type does not depend on whether the core vocabulary is on LV2_PATH.
const std::set<std::string> kInstrumentClasses = {LV2_CORE__InstrumentPlugin};
const std::set<std::string> kGeneratorClasses = {LV2_CORE__GeneratorPlugin, LV2_CORE__OscillatorPlugin,
                                                 LV2_CORE__ConstantPlugin};
const std::set<std::string> kAnalyserClasses = {LV2_CORE__AnalyserPlugin};
const std::set<std::string> kMidiClasses = {LV2_CORE_PREFIX "MIDIPlugin"};

bool intersects(const std::set<std::string>& classes, const std::set<std::string>& wanted) {
    return std::any_of(wanted.begin(), wanted.end(),
                       [&](const std::string& c) { return classes.contains(c); });
}

// The plugin's declared classes and every ancestor the world knows of.
std::set<std::string> classesOf(LilvWorld* world, const WorldNodes& nodes, const LilvPlugin* plugin) {
    std::set<std::string> classes;
    NodesPtr types(lilv_plugin_get_value(plugin, nodes.rdfType.get()));
    std::vector<std::string> pending;
    LILV_FOREACH(nodes, i, types.get()) {
        const LilvNode* node = lilv_nodes_get(types.get(), i);
        // Types that are not URIs, such as blank nodes, cannot be looked up as classes and are
        // dropped.
        if (lilv_node_is_uri(node)) pending.push_back(nodeText(node));
    }
    if (const LilvPluginClass* declared = lilv_plugin_get_class(plugin)) {
        pending.push_back(nodeText(lilv_plugin_class_get_uri(declared)));
    }
    const LilvPluginClasses* known = lilv_world_get_plugin_classes(world);
    while (!pending.empty()) {
        std::string uri = std::move(pending.back());
        pending.pop_back();
        // The failed insert skips classes reached twice and also ends the walk if the declared
        // parents form a loop.
        if (uri.empty() || !classes.insert(uri).second) continue;
        NodePtr node(lilv_new_uri(world, uri.c_str()));
        // A class the world does not know stays in the set but leads to no ancestors. That is why
        // the class sets above name subclasses such as the oscillator themselves.
        if (const LilvPluginClass* cls = lilv_plugin_classes_get_by_uri(known, node.get())) {
            pending.push_back(nodeText(lilv_plugin_class_get_parent_uri(cls)));
        }
    }
    return classes;
}

bool hasMidiInput(const WorldNodes& nodes, const LilvPlugin* plugin) {
    const uint32_t count = lilv_plugin_get_num_ports(plugin);
    for (uint32_t i = 0; i < count; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        if (!lilv_port_is_a(plugin, port, nodes.inputPort.get())) continue;
        // An event port counts whatever it carries, while an atom port has to declare support for
        // MIDI events, since atoms also carry other messages.
        if (lilv_port_is_a(plugin, port, nodes.eventPort.get())) return true;
        if (lilv_port_is_a(plugin, port, nodes.atomPort.get()) &&
            lilv_port_supports_event(plugin, port, nodes.midiEvent.get())) {
            return true;
        }
    }
    return false;
}

// The first match wins, so a plugin that is both instrument and analyser is an instrument. Ports
// matter only when no class decides: MIDI input then makes it a music effect, anything else a
// plain effect.
uint32_t typeOf(LilvWorld* world, const WorldNodes& nodes, const LilvPlugin* plugin) {
    const std::set<std::string> classes = classesOf(world, nodes, plugin);
    if (intersects(classes, kInstrumentClasses)) return kInstrumentType;
    if (intersects(classes, kGeneratorClasses)) return kGeneratorType;
    if (intersects(classes, kAnalyserClasses)) return kAnalyserType;
    if (intersects(classes, kMidiClasses)) return kMidiProcessorType;
    return hasMidiInput(nodes, plugin) ? kMusicEffectType : kEffectType;
}

std::string hostOf(const std::string& uri) {
    const auto scheme = uri.find("://");
    if (scheme == std::string::npos) return uri;
    const auto start = scheme + 3;
    const auto end = uri.find_first_of("/#?", start);
    return uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string singleValue(const LilvPlugin* plugin, const LilvNode* predicate) {
    NodesPtr values(lilv_plugin_get_value(plugin, predicate));
    if (!values || lilv_nodes_size(values.get()) == 0) return {};
    return nodeText(lilv_nodes_get_first(values.get()));
}

}  // namespace

PluginWorld::PluginWorld() : impl_(std::make_unique<Impl>()) {}
PluginWorld::~PluginWorld() = default;

std::shared_ptr<PluginWorld> PluginWorld::discover() {
    std::shared_ptr<PluginWorld> self(new PluginWorld());
    Impl& impl = *self->impl_;
    impl.world = detail::loadAll();
    LilvWorld* world = impl.world.get();
    // The nodes are created from the world, so it has to be loaded first.
    impl.nodes = std::make_unique<WorldNodes>(world);
    const WorldNodes& nodes = *impl.nodes;

    struct Found {
        const LilvPlugin* plugin;
        PluginInfo info;
        KeySeed seed;
    };
    std::vector<Found> found;
    const LilvPlugins* all = lilv_world_get_all_plugins(world);
    LILV_FOREACH(plugins, i, all) {
        const LilvPlugin* plugin = lilv_plugins_get(all, i);
        if (!lilv_plugin_verify(plugin)) continue;
        Found entry{plugin, {}, {}};
        PluginInfo& info = entry.info;
        info.uri = nodeText(lilv_plugin_get_uri(plugin));
        NodePtr name(lilv_plugin_get_name(plugin));
        info.name = nodeText(name.get());

        NodePtr project(lilv_plugin_get_project(plugin));
        NodePtr author(lilv_plugin_get_author_name(plugin));
        info.manufacturer = nodeText(author.get());
        // The project's name stands in only when the plugin names no author.
        if (info.manufacturer.empty() && project) {
            NodePtr projectName(lilv_world_get(world, project.get(), nodes.doapName.get(), nullptr));
            info.manufacturer = nodeText(projectName.get());
        }

        const std::string minor = singleValue(plugin, nodes.minorVersion.get());
        const std::string micro = singleValue(plugin, nodes.microVersion.get());
        // With one number missing the other still counts: minor "2" alone gives "2.0", micro "4"
        // alone gives "0.4". With neither, the version stays empty.
        if (!minor.empty() || !micro.empty()) {
            info.version = (minor.empty() ? "0" : minor) + "." + (micro.empty() ? "0" : micro);
        }

        UisPtr uis(lilv_plugin_get_uis(plugin));
        info.hasEditor = uis && lilv_uis_size(uis.get()) > 0;
        // Counts ports that belong to both classes; the null ends the variable argument list.
        info.audioInputs =
            lilv_plugin_get_num_ports_of_class(plugin, nodes.audioPort.get(), nodes.inputPort.get(), nullptr);
        info.audioOutputs = lilv_plugin_get_num_ports_of_class(plugin, nodes.audioPort.get(),
                                                               nodes.outputPort.get(), nullptr);

        entry.seed.uri = info.uri;
        entry.seed.type = typeOf(world, nodes, plugin);
        // The maker prefers the project, while the manufacturer shown to the user prefers the
        // author. assignKeys derives the key's manufacturer code from this text, so changing the
        // order here would change the keys of installed plugins.
        if (project) {
            entry.seed.maker = nodeText(project.get());
        } else if (author) {
            entry.seed.maker = nodeText(author.get());
        } else {
            entry.seed.maker = hostOf(info.uri);
        }
        found.push_back(std::move(entry));
    }

    // Gives plugins() a fixed order, whatever order lilv lists the plugins in.
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.info.uri < b.info.uri; });
    std::vector<KeySeed> seeds;
    for (const auto& entry : found) seeds.push_back(entry.seed);
    const std::vector<PluginKey> keys = assignKeys(seeds);
    // assignKeys returns its keys in the order of the seeds, so one index fits found, seeds and
    // keys. infos and plugins are filled in step and have to stay so, as the same index means the
    // same plugin in both.
    for (size_t i = 0; i < found.size(); ++i) {
        found[i].info.key = keys[i];
        impl.infos.push_back(std::move(found[i].info));
        // The pointer belongs to the lilv world, which impl holds for as long as it is to be used.
        impl.plugins.push_back(found[i].plugin);
    }
    return self;
}

const std::vector<PluginInfo>& PluginWorld::plugins() const {
    return impl_->infos;
}

// The result points into this object's own list, so it must not be used after the PluginWorld is
// gone. An unknown key gives null.
const PluginInfo* PluginWorld::find(const PluginKey& key) const {
    for (const auto& info : impl_->infos) {
        if (info.key == key) return &info;
    }
    return nullptr;
}

const PluginInfo* PluginWorld::find(std::string_view uri) const {
    for (const auto& info : impl_->infos) {
        if (info.uri == uri) return &info;
    }
    return nullptr;
}

}  // namespace kiv::plugins
