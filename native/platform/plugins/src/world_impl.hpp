#pragma once
#include <lilv/lilv.h>

#include <vector>

#include "handles.hpp"
#include "kiv/plugins/plugin_world.hpp"
#include "urid_map.hpp"

namespace kiv::plugins {

struct PluginWorld::Impl {
    detail::WorldPtr world;
    detail::UridMap urids;
    std::vector<PluginInfo> infos;
    std::vector<const LilvPlugin*> plugins;  // beside infos, owned by the world
};

}  // namespace kiv::plugins
