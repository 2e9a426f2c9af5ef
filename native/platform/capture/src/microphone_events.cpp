// PulseAudio's source events, through a subscription on a threaded main loop.
#include "kiv/capture/microphone_events.hpp"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <map>

#include "pulse_wait.hpp"

namespace kiv::capture {
namespace {

using foundation::Error;

// Runs a PulseAudio loop thread and calls both handlers on it. A removal event carries a source's
// index but not its name, so `names_` maps index to name, filled from the first list and from
// later additions, and a removal looks the name up there.
class PulseMicrophoneEvents final : public MicrophoneEvents {
  public:
    PulseMicrophoneEvents(Handler connected, Handler disconnected)
        : connected_(std::move(connected)), disconnected_(std::move(disconnected)) {}

    // Also cleans up after a start() that gave up halfway, so either pointer may still be null.
    // Stopping the loop joins its thread, so this must run on another thread and without the
    // loop's lock held. After the stop no callback runs alongside, and the remaining steps need no
    // lock.
    ~PulseMicrophoneEvents() override {
        if (!loop_) return;
        pa_threaded_mainloop_stop(loop_);
        if (context_) {
            // Disconnecting changes the context's state, so the callback is taken off first and
            // does not reach an object that is being destroyed.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_free(loop_);
    }

    // Connects and subscribes; false when the server does not answer in time.
    bool start() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "kiv-microphone-events");
        if (!context_) return false;
        // Set before the loop's thread starts, so that each state change from connecting onwards
        // can wake the wait below.
        pa_context_set_state_callback(context_, &PulseMicrophoneEvents::onState, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        if (pa_threaded_mainloop_start(loop_) < 0) return false;

        const auto deadline = std::chrono::steady_clock::now() + kServerWait;
        pa_threaded_mainloop_lock(loop_);
        waitOnLoop(loop_, context_, deadline, [&] {
            // A failed or terminated context ends the wait too, so a refused connection is told at
            // once instead of using up the deadline.
            const pa_context_state_t state = pa_context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        pa_operation* subscribed = nullptr;
        if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
            // Subscribing goes before listing, so a source that appears between the two still
            // raises an event. If it turns up in both answers, the map gets the same entry twice,
            // which changes nothing.
            pa_context_set_subscribe_callback(context_, &PulseMicrophoneEvents::onEvent, this);
            subscribed = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr);
            if (subscribed) pa_operation_unref(subscribed);
            pa_operation* listed =
                pa_context_get_source_info_list(context_, &PulseMicrophoneEvents::onKnown, this);
            if (listed) pa_operation_unref(listed);
        }
        pa_threaded_mainloop_unlock(loop_);
        return subscribed != nullptr;
    }

  private:
    // Wakes the wait in start().
    static void onState(pa_context*, void* data) {
        pa_threaded_mainloop_signal(static_cast<PulseMicrophoneEvents*>(data)->loop_, 0);
    }

    // The sources there already: their names, so that their removal can be told.
    static void onKnown(pa_context*, const pa_source_info* info, int eol, void* data) {
        // The call that closes the list has a nonzero `eol` and no source. Monitors of sinks are
        // left out here and in onAdded, so their removal finds no name and goes unreported.
        if (eol != 0 || !info || info->monitor_of_sink != PA_INVALID_INDEX) return;
        static_cast<PulseMicrophoneEvents*>(data)->names_[info->index] = info->name;
    }
    static void onAdded(pa_context*, const pa_source_info* info, int eol, void* data) {
        if (eol != 0 || !info || info->monitor_of_sink != PA_INVALID_INDEX) return;
        auto* self = static_cast<PulseMicrophoneEvents*>(data);
        self->names_[info->index] = info->name;
        if (self->connected_) self->connected_(info->name);
    }
    static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* data) {
        auto* self = static_cast<PulseMicrophoneEvents*>(data);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE) return;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
            // The name needs a second request, answered later in onAdded. A source that is gone by
            // then yields no entry, so neither its arrival nor its removal is reported.
            pa_operation* asked =
                pa_context_get_source_info_by_index(context, index, &PulseMicrophoneEvents::onAdded, self);
            if (asked) pa_operation_unref(asked);
        } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            const auto found = self->names_.find(index);
            if (found == self->names_.end()) return;
            // Copied, because erasing the entry destroys the string that `found` refers to.
            const std::string name = found->second;
            self->names_.erase(found);
            if (self->disconnected_) self->disconnected_(name);
        }
    }

    Handler connected_;
    Handler disconnected_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::map<uint32_t, std::string> names_;  // on the loop's thread
};

}  // namespace

// The handlers may already be called, on the loop's thread, before this returns. Sources present
// from the start are recorded without a call to `connected`.
foundation::Result<std::unique_ptr<MicrophoneEvents>> MicrophoneEvents::watch(Handler connected,
                                                                              Handler disconnected) {
    auto events = std::make_unique<PulseMicrophoneEvents>(std::move(connected), std::move(disconnected));
    if (!events->start()) return Error{"Microphones cannot be watched because PulseAudio cannot be reached."};
    return std::unique_ptr<MicrophoneEvents>(std::move(events));
}

}  // namespace kiv::capture
