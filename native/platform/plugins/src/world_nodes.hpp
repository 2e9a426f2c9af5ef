#pragma once
// The URI nodes the module asks a lilv world about. Nodes belong to the world that made them, so
// whoever owns a world makes them once, beside it, and every query of that world uses them.
#include <lilv/lilv.h>

#include "handles.hpp"

namespace kiv::plugins::detail {

struct WorldNodes {
    explicit WorldNodes(LilvWorld* world);

    NodePtr audioPort, controlPort, cvPort, atomPort, eventPort, inputPort, outputPort;
    NodePtr connectionOptional, toggled, integer, enumeration, logarithmic;
    NodePtr atomSupports, midiEvent, rdfType, doapName, minorVersion, microVersion;
    NodePtr x11Ui, requiredFeature;
};

// A lilv world with every bundle on LV2_PATH loaded. Throws std::bad_alloc where the address space
// has not the room a world takes as it loads and is asked about its plugins.
WorldPtr loadAll();

// A lilv world of its own with every bundle on LV2_PATH loaded, and its nodes; the nodes go first.
struct LoadedWorld {
    LoadedWorld();

    WorldPtr world;
    WorldNodes nodes;
};

}  // namespace kiv::plugins::detail
