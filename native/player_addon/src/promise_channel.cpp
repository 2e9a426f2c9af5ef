#include "promise_channel.hpp"

#include <utility>

#include "js_binding.hpp"
#include "native_frame_lease.hpp"

namespace kiv::player_addon {

struct PromiseChannel::Context {
    std::shared_ptr<ChannelGate> gate;
    napi_threadsafe_function function = nullptr;
    // Promises made and not yet settled; touched only on the JavaScript thread.
    size_t pending = 0;
};

namespace {

struct Delivery {
    napi_deferred deferred;
    FrameOutcome outcome;
};

void closeGate(void* data) {
    auto* context = static_cast<PromiseChannel::Context*>(data);
    std::lock_guard lock(context->gate->mutex);
    context->gate->open = false;
}

void finalizeChannel(napi_env env, void* data, void* /*hint*/) {
    std::unique_ptr<PromiseChannel::Context> context(static_cast<PromiseChannel::Context*>(data));
    napi_remove_env_cleanup_hook(env, closeGate, context.get());
}

void settlePromise(napi_env env, napi_deferred deferred, FrameOutcome outcome) {
    if (outcome.ok()) {
        if (napi_value lease = makeFrameLease(env, std::move(outcome).value())) {
            napi_resolve_deferred(env, deferred, lease);
            return;
        }
        // The lease went back with the frame; the promise carries the engine's error instead.
        napi_value error = nullptr;
        napi_get_and_clear_last_exception(env, &error);
        napi_reject_deferred(env, deferred, error);
        return;
    }
    napi_value error = makeJsError(env, outcome.error());
    if (!error) napi_get_and_clear_last_exception(env, &error);
    napi_reject_deferred(env, deferred, error);
}

void deliver(napi_env env, napi_value /*callback*/, void* data, void* item) noexcept {
    std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(item));
    // Without an environment it is being torn down: the outcome is dropped, its lease released.
    if (!env) return;
    auto* context = static_cast<PromiseChannel::Context*>(data);
    if (--context->pending == 0) napi_unref_threadsafe_function(env, context->function);
    napi_handle_scope scope = nullptr;
    if (napi_open_handle_scope(env, &scope) != napi_ok) return;
    try {
        settlePromise(env, delivery->deferred, std::move(delivery->outcome));
    } catch (...) {
        napi_reject_deferred(env, delivery->deferred,
                             makeJsError(env, errorFromException(std::current_exception())));
    }
    napi_close_handle_scope(env, scope);
}

}  // namespace

DeferredHandle::DeferredHandle(DeferredHandle&& other) noexcept
    : gate_(other.gate_), function_(std::exchange(other.function_, nullptr)), deferred_(other.deferred_) {}

DeferredHandle::~DeferredHandle() {
    if (function_) settle(genericFailure("Native video decoder is closed."));
}

void DeferredHandle::settle(FrameOutcome outcome) {
    napi_threadsafe_function function = std::exchange(function_, nullptr);
    if (!function) return;
    // Declared before the lock so that an undelivered frame goes back after the lock is let go.
    auto delivery = std::make_unique<Delivery>(Delivery{deferred_, std::move(outcome)});
    std::lock_guard lock(gate_->mutex);
    if (!gate_->open) return;
    const napi_status status = napi_call_threadsafe_function(function, delivery.get(), napi_tsfn_blocking);
    if (status == napi_ok) {
        delivery.release();
        napi_release_threadsafe_function(function, napi_tsfn_release);
    }
    // On napi_closing the engine has already dropped this thread's hold on the function.
}

void DeferredHandle::discard(napi_env env) {
    napi_threadsafe_function function = std::exchange(function_, nullptr);
    if (!function) return;
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    napi_resolve_deferred(env, deferred_, undefined);
    void* data = nullptr;
    if (napi_get_threadsafe_function_context(function, &data) == napi_ok) {
        auto* context = static_cast<PromiseChannel::Context*>(data);
        if (--context->pending == 0) napi_unref_threadsafe_function(env, function);
    }
    napi_release_threadsafe_function(function, napi_tsfn_release);
}

std::unique_ptr<PromiseChannel> PromiseChannel::create(napi_env env) {
    auto context = std::make_unique<Context>();
    context->gate = std::make_shared<ChannelGate>();
    napi_value name = nullptr;
    if (failed(env, napi_create_string_utf8(env, "kiv-video-frames", NAPI_AUTO_LENGTH, &name)))
        return nullptr;
    napi_threadsafe_function function = nullptr;
    if (failed(env, napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, context.get(),
                                                    finalizeChannel, context.get(), deliver, &function))) {
        return nullptr;
    }
    // From here the function's finalizer owns the context. The hook is added after the function
    // was made, so at teardown it runs before the engine frees the function (hooks run last-in,
    // first-out).
    Context* owned = context.release();
    owned->function = function;
    napi_add_env_cleanup_hook(env, closeGate, owned);
    napi_unref_threadsafe_function(env, function);
    return std::unique_ptr<PromiseChannel>(new PromiseChannel(owned->gate, function, owned));
}

PromiseChannel::~PromiseChannel() {
    std::lock_guard lock(gate_->mutex);
    if (gate_->open) napi_release_threadsafe_function(function_, napi_tsfn_release);
}

std::optional<PromiseChannel::Request> PromiseChannel::makePromise(napi_env env) {
    if (failed(env, napi_acquire_threadsafe_function(function_))) return std::nullopt;
    napi_deferred deferred = nullptr;
    napi_value promise = nullptr;
    if (failed(env, napi_create_promise(env, &deferred, &promise))) {
        napi_release_threadsafe_function(function_, napi_tsfn_release);
        return std::nullopt;
    }
    if (context_->pending++ == 0) napi_ref_threadsafe_function(env, function_);
    return Request{promise, DeferredHandle(gate_, function_, deferred)};
}

}  // namespace kiv::player_addon
