/*
 * Presents one decoded frame to JavaScript as an object that wraps a LeasedFrame. makeFrameLease()
 * calls the class constructor with a private token, wraps the frame, then tags the object; the
 * getters and release() reach the frame through receiverFrame(), which demands that tag. The lease
 * goes back at release() or in the finalizer, whichever comes first. Size and timestamp stay
 * readable afterwards, while ioSurface throws. The class must be defined and its constructor
 * stored in the addon data before the first frame is delivered.
 */
#include "native_frame_lease.hpp"

#include <cstring>
#include <memory>

#include "addon_data.hpp"
#include "js_binding.hpp"

namespace kiv::player_addon {
namespace {

constexpr std::string_view kLeaseClassName = "NativeFrameLease";

// Passed to the constructor by the addon alone: JavaScript can neither make nor reach it, so a
// `new NativeFrameLease()` from a script never carries it.
constexpr char kMadeByAddon = 0;

// A null result means an exception is already pending, so callers return at once.
LeasedFrame* receiverFrame(napi_env env, napi_callback_info info) {
    napi_value receiver = nullptr;
    if (failed(env, napi_get_cb_info(env, info, nullptr, nullptr, &receiver, nullptr))) return nullptr;
    return unwrapTagged<LeasedFrame>(env, receiver, kFrameLeaseTypeTag, kLeaseClassName);
}

napi_value constructLease(napi_env env, napi_callback_info info) {
    size_t count = 1;
    napi_value argument = nullptr;
    napi_value receiver = nullptr;
    if (failed(env, napi_get_cb_info(env, info, &count, &argument, &receiver, nullptr))) return nullptr;
    napi_valuetype type = napi_undefined;
    void* token = nullptr;
    // The engine sets count to the number of arguments really passed, so none or two are refused
    // before the value is examined. The token is matched by address; the char it points to is
    // never read.
    if (count == 1 && napi_typeof(env, argument, &type) == napi_ok && type == napi_external &&
        napi_get_value_external(env, argument, &token) == napi_ok && token == &kMadeByAddon) {
        return receiver;
    }
    return throwJsError(env, genericFailure("NativeFrameLease objects are made only by NativeVideoDecoder."));
}

// Widths and heights come in as int32_t, which a double holds exactly.
napi_value number(napi_env env, double value) {
    napi_value result = nullptr;
    return failed(env, napi_create_double(env, value, &result)) ? nullptr : result;
}

napi_value width(napi_env env, napi_callback_info info) {
    const LeasedFrame* frame = receiverFrame(env, info);
    return frame ? number(env, frame->width()) : nullptr;
}

napi_value height(napi_env env, napi_callback_info info) {
    const LeasedFrame* frame = receiverFrame(env, info);
    return frame ? number(env, frame->height()) : nullptr;
}

napi_value timestampUs(napi_env env, napi_callback_info info) {
    const LeasedFrame* frame = receiverFrame(env, info);
    return frame ? number(env, frame->timestampUs()) : nullptr;
}

// Runs when the engine drops the Buffer. The array form of unique_ptr matches the make_unique
// array in ioSurface().
void freeSurfaceBytes(napi_env /*env*/, void* data, void* /*hint*/) {
    std::unique_ptr<uint8_t[]> owned(static_cast<uint8_t*>(data));
}

// A new 8-byte Buffer with the surface pointer in the machine's byte order.
napi_value ioSurface(napi_env env, napi_callback_info info) {
    const LeasedFrame* frame = receiverFrame(env, info);
    if (!frame) return nullptr;
    // release() leaves the stored surface pointer as it was, so only this test keeps a stale
    // address from being handed out.
    if (frame->isReleased())
        return throwJsError(env, genericFailure("Native frame lease has been released."));
    constexpr size_t kSize = sizeof(uintptr_t);
    static_assert(kSize == 8);
    auto bytes = std::make_unique<uint8_t[]>(kSize);
    // Only the address is copied. The Buffer does not prolong the lease, so the host must finish
    // with the surface before release() or the collection of this object.
    const auto pointerValue = reinterpret_cast<uintptr_t>(frame->surface());
    std::memcpy(bytes.get(), &pointerValue, kSize);
    napi_value buffer = nullptr;
    napi_status status =
        napi_create_external_buffer(env, kSize, bytes.get(), freeSurfaceBytes, nullptr, &buffer);
    if (status == napi_ok) {
        // The engine has accepted the bytes and will free them through freeSurfaceBytes(); until
        // this point the unique_ptr owns them.
        bytes.release();
        return buffer;
    }
    // Engines with a memory sandbox refuse memory they did not allocate.
    if (status == napi_no_external_buffers_allowed) {
        // The copy lives in the engine's own memory, so the original bytes are still freed on
        // return.
        status = napi_create_buffer_copy(env, kSize, bytes.get(), nullptr, &buffer);
    }
    return failed(env, status) ? nullptr : buffer;
}

napi_value releaseLease(napi_env env, napi_callback_info info) {
    LeasedFrame* frame = receiverFrame(env, info);
    if (!frame) return nullptr;
    frame->release();
    return nullptr;
}

void finalizeFrame(napi_env /*env*/, void* data, void* /*hint*/) {
    // Gives the lease back if release() never did, then drops the library reference.
    std::unique_ptr<LeasedFrame> frame(static_cast<LeasedFrame*>(data));
}

}  // namespace

napi_value defineFrameLeaseClass(napi_env env) {
    // With napi_default and no setter, scripts cannot assign to the getters or redefine them on
    // the prototype; release gets the attributes of an ordinary class method.
    const napi_property_descriptor properties[] = {
        {"height", nullptr, nullptr, guarded<height>, nullptr, nullptr, napi_default, nullptr},
        {"ioSurface", nullptr, nullptr, guarded<ioSurface>, nullptr, nullptr, napi_default, nullptr},
        {"release", nullptr, guarded<releaseLease>, nullptr, nullptr, nullptr, napi_default_method, nullptr},
        {"timestampUs", nullptr, nullptr, guarded<timestampUs>, nullptr, nullptr, napi_default, nullptr},
        {"width", nullptr, nullptr, guarded<width>, nullptr, nullptr, napi_default, nullptr},
    };
    napi_value constructor = nullptr;
    if (failed(env,
               napi_define_class(env, kLeaseClassName.data(), kLeaseClassName.size(), guarded<constructLease>,
                                 nullptr, std::size(properties), properties, &constructor))) {
        return nullptr;
    }
    return constructor;
}

napi_value makeFrameLease(napi_env env, LeasedFrame frame) {
    // Moved to the heap first, so that every early return up to the wrap gives the lease back
    // through the destructor.
    auto native = std::make_unique<LeasedFrame>(std::move(frame));
    AddonData* data = addonData(env);
    if (!data) return nullptr;
    napi_value constructor = nullptr;
    napi_value token = nullptr;
    napi_value object = nullptr;
    if (failed(env, napi_get_reference_value(env, data->frameLeaseConstructor, &constructor)) ||
        failed(env, napi_create_external(env, const_cast<char*>(&kMadeByAddon), nullptr, nullptr, &token)) ||
        failed(env, napi_new_instance(env, constructor, 1, &token, &object)) ||
        failed(env, napi_wrap(env, object, native.get(), finalizeFrame, nullptr, nullptr))) {
        return nullptr;
    }
    // The object's finalizer owns the frame from here.
    LeasedFrame* wrapped = native.release();
    // The tag comes last, so an object that passes the tag check always has a frame wrapped in it.
    // If tagging fails, the lease goes back now instead of at collection, but the LeasedFrame must
    // not be deleted here, since the finalizer will do that.
    if (failed(env, napi_type_tag_object(env, object, &kFrameLeaseTypeTag))) {
        wrapped->release();
        return nullptr;
    }
    return object;
}

}  // namespace kiv::player_addon
