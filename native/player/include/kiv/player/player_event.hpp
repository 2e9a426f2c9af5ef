#pragma once
// What the decoder thread tells the event loop, and how it posts it.
#include <functional>
#include <string>

namespace kiv::player {

struct PlayerEvent {
    enum class Kind { frameReady, ended, error };
    Kind kind = Kind::frameReady;
    std::string text;  // Error: FFmpeg's trimmed error output, or what failed

    static PlayerEvent frameReady() { return {Kind::frameReady, {}}; }
    static PlayerEvent ended() { return {Kind::ended, {}}; }
    static PlayerEvent error(std::string text) { return {Kind::error, std::move(text)}; }
};

// Posts an event into the event loop from any thread, waking it; false once the loop has ended.
// Events posted from one thread arrive in the order posted.
using EventProxy = std::function<bool(PlayerEvent)>;

}  // namespace kiv::player
