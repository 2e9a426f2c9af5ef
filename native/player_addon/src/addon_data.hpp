#pragma once
// What the addon keeps for each JavaScript environment that loads it.
#include <node_api.h>

namespace kiv::player_addon {

struct AddonData {
    napi_ref frameLeaseConstructor = nullptr;
};

// Nullptr with a JavaScript exception pending when the environment has none.
AddonData* addonData(napi_env env);

}  // namespace kiv::player_addon
