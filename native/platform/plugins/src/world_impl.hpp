#pragma once
#include <lilv/lilv.h>

#include <memory>
#include <vector>

#include "handles.hpp"
#include "kiv/plugins/plugin_world.hpp"
#include "urid_map.hpp"
#include "world_nodes.hpp"

namespace kiv::plugins {

struct PluginWorld::Impl {
    detail::WorldPtr world;
    std::unique_ptr<detail::WorldNodes> nodes;  // after the world, so that they go first
    detail::UridMap urids;
    std::vector<PluginInfo> infos;
    std::vector<const LilvPlugin*> plugins;  // beside infos, owned by the world
};

}  // namespace kiv::plugins
