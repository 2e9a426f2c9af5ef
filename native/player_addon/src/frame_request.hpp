#pragma once
#include <optional>

#include "promise_channel.hpp"
#include "request_queue.hpp"

namespace kiv::player_addon {

// One request from the JavaScript thread to a decoder's worker. Without `deferred` it is the stop
// message: the worker serves what came before it and ends.
struct FrameRequest {
    std::optional<DeferredHandle> deferred;
    double seconds = 0;
};

using FrameRequestQueue = RequestQueue<FrameRequest>;

}  // namespace kiv::player_addon
