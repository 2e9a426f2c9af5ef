#pragma once
// A value or an error. Expected<T, E> carries any error type (a module's own error enumeration);
// Result<T> is the common case whose error is a complete English sentence.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kiv::foundation {

struct Error {
    std::string message;
};

template <class T, class E>
class [[nodiscard]] Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}
    // Anything that makes an E (and cannot make a T) is taken as the error, so a module whose error
    // wraps several kinds can return any of them directly.
    template <class U>
        requires(!std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, E> &&
                 !std::is_constructible_v<T, U &&> && std::is_constructible_v<E, U &&>)
    Expected(U&& error) : v_(std::in_place_index<1>, E(std::forward<U>(error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    Expected(E error) : error_(std::move(error)) {}
    template <class U>
        requires(!std::is_same_v<std::decay_t<U>, E> && std::is_constructible_v<E, U &&>)
    Expected(U&& error) : error_(E(std::forward<U>(error))) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const { return *error_; }

private:
    std::optional<E> error_;
};

template <class T>
using Result = Expected<T, Error>;

using Status = Result<void>;

// What a program answers for a request whose work ran out of memory (std::bad_alloc): that request
// fails, and the program goes on serving the others.
inline constexpr std::string_view kRequestOutOfMemory = "There is not enough memory for this request.";

}  // namespace kiv::foundation
