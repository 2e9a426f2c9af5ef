#pragma once
// The JavaScript class NativeVideoDecoder: one video file, its frames requested by time, each
// request answered by a promise.
#include <node_api.h>

namespace kiv::player_addon {

// Defines the class; the constructor, or nullptr with a JavaScript exception pending.
napi_value defineVideoDecoderClass(napi_env env);

}  // namespace kiv::player_addon
