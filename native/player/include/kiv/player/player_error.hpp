#pragma once
// The player's error: a message and the chain of causes beneath it. Only the report printed before the
// event loop runs shows the causes; status lines carry the message alone.
#include <string>
#include <utility>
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

// A value or the player's error.
template <class T>
using PlayerResult = foundation::Expected<T, PlayerError>;

using PlayerStatus = PlayerResult<void>;

}  // namespace kiv::player
