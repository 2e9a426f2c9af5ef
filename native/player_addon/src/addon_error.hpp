#pragma once
// Errors of the addon as values: a Node-API status name and a complete sentence. They become
// JavaScript Error objects only on the JavaScript thread, at the edge of each call.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/foundation/result.hpp"

namespace kiv::player_addon {

// The Node-API status whose name an error carries in its `code` property.
enum class ErrorStatus { invalidArg, genericFailure, stringExpected, numberExpected };

std::string_view statusName(ErrorStatus status);

struct AddonError {
    ErrorStatus status = ErrorStatus::genericFailure;
    std::string message;
};

inline AddonError invalidArg(std::string message) {
    return {ErrorStatus::invalidArg, std::move(message)};
}
inline AddonError genericFailure(std::string message) {
    return {ErrorStatus::genericFailure, std::move(message)};
}

// The error a C++ exception becomes where it must not go further: at the edge of a JavaScript
// callback or of the worker thread.
AddonError errorFromException(std::exception_ptr exception);

// A value or an AddonError.
template <class T>
using AddonResult = foundation::Expected<T, AddonError>;
using AddonStatus = foundation::Expected<void, AddonError>;

}  // namespace kiv::player_addon
