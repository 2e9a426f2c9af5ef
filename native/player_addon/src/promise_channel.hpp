#pragma once
// How outcomes of a decoder's worker reach their promises on the JavaScript thread: one thread-safe
// function of the engine per decoder, so outcomes arrive in the order the worker produced them.
//
// The function keeps the event loop alive only while a promise of its decoder is pending, so an
// idle decoder that was never closed does not hold the process open. When the environment is torn
// down the engine frees the function even while a worker still holds it; a gate, closed by an
// environment cleanup hook that runs before that, keeps the worker from touching it afterwards.
#include <node_api.h>

#include <memory>
#include <mutex>
#include <optional>

#include "addon_error.hpp"
#include "leased_frame.hpp"

namespace kiv::player_addon {

using FrameOutcome = AddonResult<LeasedFrame>;

struct ChannelGate {
    std::mutex mutex;
    bool open = true;
};

// Settles one promise from any thread. A handle dropped without settling rejects its promise with
// "Native video decoder is closed.", so no promise the host holds is left pending for good.
class DeferredHandle {
  public:
    DeferredHandle(DeferredHandle&& other) noexcept;
    DeferredHandle& operator=(DeferredHandle&&) = delete;
    ~DeferredHandle();

    void settle(FrameOutcome outcome);
    // On the JavaScript thread, for a promise that was never handed out: settles it quietly.
    void discard(napi_env env);

  private:
    friend class PromiseChannel;
    DeferredHandle(std::shared_ptr<ChannelGate> gate, napi_threadsafe_function function,
                   napi_deferred deferred)
        : gate_(std::move(gate)), function_(function), deferred_(deferred) {}

    std::shared_ptr<ChannelGate> gate_;
    napi_threadsafe_function function_;  // null once settled or moved from
    napi_deferred deferred_;
};

// The decoder's side of the channel, on the JavaScript thread.
class PromiseChannel {
  public:
    struct Context;

    // Nullptr with a JavaScript exception pending when the engine refuses.
    static std::unique_ptr<PromiseChannel> create(napi_env env);
    PromiseChannel(const PromiseChannel&) = delete;
    PromiseChannel& operator=(const PromiseChannel&) = delete;
    // Gives up the decoder's hold; handles still out keep the function until they settle.
    ~PromiseChannel();

    struct Request {
        napi_value promise;
        DeferredHandle deferred;
    };
    // Nothing, with a JavaScript exception pending, when the engine refuses.
    std::optional<Request> makePromise(napi_env env);

  private:
    PromiseChannel(std::shared_ptr<ChannelGate> gate, napi_threadsafe_function function, Context* context)
        : gate_(std::move(gate)), function_(function), context_(context) {}

    std::shared_ptr<ChannelGate> gate_;
    napi_threadsafe_function function_;
    Context* context_;  // owned by the thread-safe function, freed by its finalizer
};

}  // namespace kiv::player_addon
