#pragma once
// The JavaScript class NativeFrameLease: one decoded frame the host holds until it calls release()
// or the object is collected.
#include <node_api.h>

#include "leased_frame.hpp"

namespace kiv::player_addon {

// Defines the class; the constructor, or nullptr with a JavaScript exception pending.
napi_value defineFrameLeaseClass(napi_env env);

// A new NativeFrameLease owning the frame. On failure the frame's lease goes back to the library
// and nullptr is returned with the engine's exception pending.
napi_value makeFrameLease(napi_env env, LeasedFrame frame);

}  // namespace kiv::player_addon
