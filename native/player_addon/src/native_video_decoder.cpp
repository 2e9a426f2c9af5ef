/*
 * Lets JavaScript ask for frames of one video by time without blocking its thread. The constructor
 * loads the library, makes the request queue and the promise channel, starts the worker, and wraps
 * a DecoderState that keeps the queue's sending end. frameAt() queues a promise's deferred handle
 * with the time, for the worker to settle. close() empties the state and queues a stop message
 * under the same mutex that requests take, so no request can follow the stop.
 */
#include "native_video_decoder.hpp"

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "decoder_worker.hpp"
#include "js_binding.hpp"

namespace kiv::player_addon {
namespace {

constexpr std::string_view kDecoderClassName = "NativeVideoDecoder";

// The native state wrapped in each decoder object. It holds no library reference: the worker, the
// frames in transit and the lease objects do.
class DecoderState {
  public:
    DecoderState(FrameRequestQueue::Sender sender, std::unique_ptr<PromiseChannel> channel)
        : open_(Open{std::move(sender), std::move(channel)}) {}
    DecoderState(const DecoderState&) = delete;
    DecoderState& operator=(const DecoderState&) = delete;
    // A decoder collected without close() still lets its worker serve what was queued.
    ~DecoderState() { close(); }

    napi_value request(napi_env env, double seconds);
    void close();

  private:
    // Kept and dropped as a pair, so open_ alone tells whether the decoder still takes requests.
    struct Open {
        FrameRequestQueue::Sender sender;
        std::unique_ptr<PromiseChannel> channel;
    };
    std::mutex lock_;
    std::optional<Open> open_;  // absent once closed
};

napi_value DecoderState::request(napi_env env, double seconds) {
    std::lock_guard lock(lock_);
    if (!open_) return throwJsError(env, genericFailure("Native video decoder is closed."));
    // The promise is made before the send because the worker may answer at once. Answers come back
    // through the channel to the JavaScript thread, so this call returns the promise before it can
    // settle.
    std::optional<PromiseChannel::Request> made = open_->channel->makePromise(env);
    if (!made) return nullptr;
    std::optional<FrameRequest> unsent = open_->sender.send(FrameRequest{std::move(made->deferred), seconds});
    if (unsent) {
        // The caller gets a thrown error, so the promise that no script has seen is resolved
        // quietly. Left to its destructor, the handle would reject it, and the host would see an
        // unhandled rejection.
        unsent->deferred->discard(env);
        return throwJsError(env, genericFailure("Native video decoder is closed."));
    }
    return made->promise;
}

void DecoderState::close() {
    std::lock_guard lock(lock_);
    // Emptying open_ first makes a second close, or the destructor after close(), return below.
    // Destroying the local channel drops only the channel's own hold on the threadsafe function;
    // each queued handle acquired its own, so earlier requests can still be answered.
    std::optional<Open> open = std::exchange(open_, std::nullopt);
    if (!open) return;
    // A failed send only means the worker is gone already.
    (void)open->sender.send(FrameRequest{std::nullopt, 0});
}

napi_value constructDecoder(napi_env env, napi_callback_info info) {
    size_t count = 2;
    napi_value arguments[2] = {nullptr, nullptr};
    napi_value thisObject = nullptr;
    napi_value newTarget = nullptr;
    if (failed(env, napi_get_cb_info(env, info, &count, arguments, &thisObject, nullptr)) ||
        failed(env, napi_get_new_target(env, info, &newTarget))) {
        return nullptr;
    }
    if (!newTarget) return throwJsError(env, genericFailure("NativeVideoDecoder must be called with new."));

    std::string paths[2];
    for (size_t index = 0; index < 2; ++index) {
        napi_valuetype type = napi_undefined;
        // A missing argument keeps the type undefined and fails the same check as a wrong one;
        // with one argument passed, count is 1 and index 1 is never read.
        if (index < count) napi_typeof(env, arguments[index], &type);
        if (type != napi_string) {
            return throwJsError(env, {ErrorStatus::stringExpected,
                                      "The native video library path and source path must be strings."});
        }
        // The first call only measures, without the terminator, and the second needs a byte more
        // for the null it writes. For "a.mov" the length is 5, the buffer 6, and the last resize
        // cuts it back to 5.
        size_t length = 0;
        if (failed(env, napi_get_value_string_utf8(env, arguments[index], nullptr, 0, &length)))
            return nullptr;
        paths[index].resize(length + 1);
        if (failed(env, napi_get_value_string_utf8(env, arguments[index], paths[index].data(), length + 1,
                                                   &length))) {
            return nullptr;
        }
        paths[index].resize(length);
    }
    std::string& libraryPath = paths[0];
    std::string& sourcePath = paths[1];
    if (sourcePath.empty()) return throwJsError(env, invalidArg("Native video source path cannot be empty."));

    // Only the library is loaded here. The worker opens the source on the first request, so an
    // unreadable video shows up as a rejected promise and not as an error from new.
    AddonResult<LibraryReference> library = NativeVideoLibrary::load(libraryPath);
    if (!library.ok()) return throwJsError(env, library.error());
    auto [sender, receiver] = FrameRequestQueue::make();
    // Made before the worker starts, so that a failure here leaves no thread to stop.
    std::unique_ptr<PromiseChannel> channel = PromiseChannel::create(env);
    if (!channel) return nullptr;
    if (AddonStatus started =
            startDecoderWorker(std::move(library).value(), std::move(sourcePath), std::move(receiver));
        !started) {
        return throwJsError(env, started.error());
    }

    // From here the state's destructor sends the stop message, so the worker also ends when the
    // wrap below fails.
    auto state = std::make_unique<DecoderState>(std::move(sender), std::move(channel));
    if (failed(env, napi_wrap(
                        env, thisObject, state.get(),
                        [](napi_env, void* data, void*) { delete static_cast<DecoderState*>(data); }, nullptr,
                        nullptr))) {
        return nullptr;
    }
    // The finalizer now owns the state, so a failed tag needs no cleanup.
    state.release();
    if (failed(env, napi_type_tag_object(env, thisObject, &kDecoderTypeTag))) return nullptr;
    return thisObject;
}

napi_value frameAt(napi_env env, napi_callback_info info) {
    size_t count = 1;
    napi_value argument = nullptr;
    napi_value receiver = nullptr;
    if (failed(env, napi_get_cb_info(env, info, &count, &argument, &receiver, nullptr))) return nullptr;
    napi_valuetype type = napi_undefined;
    if (count >= 1) napi_typeof(env, argument, &type);
    if (type != napi_number)
        return throwJsError(env, {ErrorStatus::numberExpected, "Frame time must be a number."});
    double seconds = 0;
    if (failed(env, napi_get_value_double(env, argument, &seconds))) return nullptr;

    // Checked after the argument's type but before its range: a string as the time is reported
    // first even on a foreign receiver, a negative number only on a real decoder.
    auto* state = unwrapTagged<DecoderState>(env, receiver, kDecoderTypeTag, kDecoderClassName);
    if (!state) return nullptr;
    // Minus zero passes, as zero does, and reaches the library unchanged.
    if (!std::isfinite(seconds) || seconds < 0) {
        // NaN is caught by isfinite() alone, since NaN < 0 is false.
        return throwJsError(env, invalidArg("Frame time must be a non-negative finite number."));
    }
    return state->request(env, seconds);
}

napi_value closeDecoder(napi_env env, napi_callback_info info) {
    napi_value receiver = nullptr;
    if (failed(env, napi_get_cb_info(env, info, nullptr, nullptr, &receiver, nullptr))) return nullptr;
    auto* state = unwrapTagged<DecoderState>(env, receiver, kDecoderTypeTag, kDecoderClassName);
    if (!state) return nullptr;
    // Returns without waiting for the worker, which still serves the requests queued earlier.
    state->close();
    return nullptr;
}

}  // namespace

napi_value defineVideoDecoderClass(napi_env env) {
    const napi_property_descriptor properties[] = {
        {"close", nullptr, guarded<closeDecoder>, nullptr, nullptr, nullptr, napi_default_method, nullptr},
        {"frameAt", nullptr, guarded<frameAt>, nullptr, nullptr, nullptr, napi_default_method, nullptr},
    };
    napi_value constructor = nullptr;
    if (failed(env, napi_define_class(env, kDecoderClassName.data(), kDecoderClassName.size(),
                                      guarded<constructDecoder>, nullptr, std::size(properties), properties,
                                      &constructor))) {
        return nullptr;
    }
    return constructor;
}

}  // namespace kiv::player_addon
