#pragma once
// Errors of the addon as values: a Node-API status name and a complete sentence. They become
// JavaScript Error objects only on the JavaScript thread, at the edge of each call.
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kiv::playeraddon {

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
class [[nodiscard]] AddonResult {
  public:
    AddonResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    AddonResult(AddonError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const AddonError& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, AddonError> v_;
};

}  // namespace kiv::playeraddon
