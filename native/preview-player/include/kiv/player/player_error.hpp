#pragma once
// The player's error: a message and the chain of causes beneath it. Only the report printed before the
// event loop runs shows the causes; status lines carry the message alone.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/foundation/result.hpp"

namespace kiv::player {

struct PlayerError {
    std::string message;
    std::vector<std::string> causes;  // outermost first

    static PlayerError from(const foundation::Error& error) { return {error.message, {}}; }
    // `message`, caused by `cause`.
    static PlayerError wrapping(std::string message, const foundation::Error& cause) {
        return {std::move(message), {cause.message}};
    }
};

// "Error: <message>", then for errors with causes an empty line, "Caused by:" and the causes indented
// by four spaces, numbered from "0: " when there is more than one. Ends with a line feed.
std::string formatErrorReport(const PlayerError& error);

template <class T>
class [[nodiscard]] PlayerResult {
  public:
    PlayerResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    PlayerResult(PlayerError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const PlayerError& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, PlayerError> v_;
};

template <>
class [[nodiscard]] PlayerResult<void> {
  public:
    PlayerResult() = default;
    PlayerResult(PlayerError error) : error_(std::move(error)), ok_(false) {}
    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const PlayerError& error() const { return error_; }

  private:
    PlayerError error_;
    bool ok_ = true;
};

using PlayerStatus = PlayerResult<void>;

}  // namespace kiv::player
