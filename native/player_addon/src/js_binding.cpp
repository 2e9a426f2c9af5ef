/*
 * Turns native failures into JavaScript exceptions and checks a receiver before its native pointer
 * is used. A bad Node-API status goes through failed(), which lets a callback simply return
 * nullptr; the addon's own errors go through throwJsError(). Both build their object in
 * makeError(), and unwrapTagged() relies on both.
 */
#include "js_binding.hpp"

#include <array>
#include <string>

namespace kiv::player_addon {

std::string_view napiStatusName(napi_status status) {
    // In the order of the napi_status enumeration.
    static constexpr std::array<std::string_view, 24> kNames{
        "Ok",
        "InvalidArg",
        "ObjectExpected",
        "StringExpected",
        "NameExpected",
        "FunctionExpected",
        "NumberExpected",
        "BooleanExpected",
        "ArrayExpected",
        "GenericFailure",
        "PendingException",
        "Cancelled",
        "EscapeCalledTwice",
        "HandleScopeMismatch",
        "CallbackScopeMismatch",
        "QueueFull",
        "Closing",
        "BigintExpected",
        "DateExpected",
        "ArrayBufferExpected",
        "DetachableArraybufferExpected",
        "WouldDeadlock",
        "NoExternalBuffersAllowed",
        "CannotRunJs",
    };
    // A status past the table, such as 24, reads as GenericFailure, the same name that status 9
    // gets from the table itself.
    const auto index = static_cast<size_t>(status);
    return index < kNames.size() ? kNames[index] : "GenericFailure";
}

namespace {

napi_value makeError(napi_env env, std::string_view code, std::string_view message) {
    napi_value codeValue = nullptr;
    napi_value messageValue = nullptr;
    napi_value error = nullptr;
    // Plain status checks, because failed() calls this function and would come back here on a
    // second failure.
    if (napi_create_string_utf8(env, code.data(), code.size(), &codeValue) != napi_ok ||
        napi_create_string_utf8(env, message.data(), message.size(), &messageValue) != napi_ok ||
        napi_create_error(env, codeValue, messageValue, &error) != napi_ok) {
        return nullptr;
    }
    return error;
}

}  // namespace

napi_value makeJsError(napi_env env, const AddonError& error) {
    return makeError(env, statusName(error.status), error.message);
}

napi_value throwJsError(napi_env env, const AddonError& error) {
    if (napi_value value = makeJsError(env, error)) napi_throw(env, value);
    return nullptr;
}

bool failed(napi_env env, napi_status status) {
    if (status == napi_ok) return false;
    // Read the engine's text first: every later call replaces it.
    const napi_extended_error_info* info = nullptr;
    std::string message = "The JavaScript engine refused a call.";
    if (napi_get_last_error_info(env, &info) == napi_ok && info && info->error_message) {
        message = std::string("The JavaScript engine refused a call: ") + info->error_message + ".";
    }
    bool pending = false;
    // An exception already pending, such as one thrown by script code, is kept: it says more than
    // the status does.
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return true;
    if (napi_value error = makeError(env, napiStatusName(status), message)) napi_throw(env, error);
    return true;
}

void* unwrapTagged(napi_env env, napi_value receiver, const napi_type_tag& tag, std::string_view className) {
    // These starting values send a null or non-object receiver past the tag check and into the
    // same error as an object of another class.
    napi_valuetype type = napi_undefined;
    bool tagged = false;
    if (receiver && napi_typeof(env, receiver, &type) == napi_ok && type == napi_object) {
        if (failed(env, napi_check_object_type_tag(env, receiver, &tag, &tagged))) return nullptr;
    }
    if (!tagged) {
        throwJsError(env, invalidArg("The receiver is not a " + std::string(className) + " object."));
        return nullptr;
    }
    // The matching tag shows which type was wrapped, which makes the template overload's
    // static_cast valid.
    void* native = nullptr;
    if (failed(env, napi_unwrap(env, receiver, &native))) return nullptr;
    return native;
}

}  // namespace kiv::player_addon
