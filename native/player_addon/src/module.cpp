// The addon's entry: defines NativeVideoDecoder and NativeFrameLease on the exports of the module
// "video_frames" when the host loads it.
#include <napi.h>

#include <memory>

#include "addon_data.hpp"
#include "js_binding.hpp"
#include "native_frame_lease.hpp"
#include "native_video_decoder.hpp"

namespace kiv::player_addon {
namespace {

void finalizeAddonData(napi_env env, void* data, void* /*hint*/) {
    std::unique_ptr<AddonData> owned(static_cast<AddonData*>(data));
    if (owned->frameLeaseConstructor) napi_delete_reference(env, owned->frameLeaseConstructor);
}

}  // namespace

Napi::Object initVideoFrames(Napi::Env env, Napi::Object exports) {
    napi_value decoder = defineVideoDecoderClass(env);
    napi_value lease = decoder ? defineFrameLeaseClass(env) : nullptr;
    if (!lease) return exports;
    auto data = std::make_unique<AddonData>();
    // Leases are made from the constructor after the exports may have been changed by scripts.
    if (failed(env, napi_create_reference(env, lease, 1, &data->frameLeaseConstructor)) ||
        failed(env, napi_set_instance_data(env, data.get(), finalizeAddonData, nullptr))) {
        return exports;
    }
    data.release();
    exports.Set("NativeVideoDecoder", Napi::Value(env, decoder));
    exports.Set("NativeFrameLease", Napi::Value(env, lease));
    return exports;
}

AddonData* addonData(napi_env env) {
    void* data = nullptr;
    if (failed(env, napi_get_instance_data(env, &data))) return nullptr;
    if (!data) {
        throwJsError(env, genericFailure("The native video addon is not initialised in this environment."));
        return nullptr;
    }
    return static_cast<AddonData*>(data);
}

}  // namespace kiv::player_addon

namespace {
Napi::Object initModule(Napi::Env env, Napi::Object exports) {
    return kiv::player_addon::initVideoFrames(env, exports);
}
}  // namespace

NODE_API_MODULE(video_frames, initModule)
