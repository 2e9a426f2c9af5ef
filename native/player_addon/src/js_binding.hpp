#pragma once
// The addon's edge with the engine: errors thrown or delivered as JavaScript Error objects whose
// `code` is a Node-API status name, and receivers checked by their class's type tag before their
// native object is touched. Everything here runs on the JavaScript thread.
#include <node_api.h>

#include <exception>
#include <string_view>

#include "addon_error.hpp"

namespace kiv::player_addon {

// Fixed, distinct tags of the two classes.
inline constexpr napi_type_tag kDecoderTypeTag{0x6b69762d64656364ULL, 0x9f1c3a5e27b84d61ULL};
inline constexpr napi_type_tag kFrameLeaseTypeTag{0x6b69762d6c656173ULL, 0x41d7e2b90c6a5f38ULL};

std::string_view napiStatusName(napi_status status);

// An Error object with the message and `code`; nullptr when the engine could not make one.
napi_value makeJsError(napi_env env, const AddonError& error);
// Throws the error and returns nullptr, the value a callback returns after throwing.
napi_value throwJsError(napi_env env, const AddonError& error);

// True when `status` is a failure; then a JavaScript exception is pending (the engine's own, or
// one made from the engine's last error when the call threw none).
bool failed(napi_env env, napi_status status);

// The native object of `receiver` when it carries `tag`; otherwise throws and returns nullptr.
void* unwrapTagged(napi_env env, napi_value receiver, const napi_type_tag& tag, std::string_view className);

template <class T>
T* unwrapTagged(napi_env env, napi_value receiver, const napi_type_tag& tag, std::string_view className) {
    return static_cast<T*>(unwrapTagged(env, receiver, tag, className));
}

// A callback that lets no C++ exception through into the engine: one that escapes `Callback` (an
// allocation failing, say) is thrown to JavaScript as an error instead.
template <napi_value (*Callback)(napi_env, napi_callback_info)>
napi_value guarded(napi_env env, napi_callback_info info) noexcept {
    try {
        return Callback(env, info);
    } catch (...) {
        return throwJsError(env, errorFromException(std::current_exception()));
    }
}

}  // namespace kiv::player_addon
