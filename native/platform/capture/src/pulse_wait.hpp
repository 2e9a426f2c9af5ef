#pragma once
// Waiting on a PulseAudio threaded main loop for the server, with a deadline.
#include <pulse/context.h>
#include <pulse/rtclock.h>
#include <pulse/thread-mainloop.h>

#include <chrono>

namespace kiv::capture {

// Every wait on the sound server ends after this long, so a server that hangs cannot hang its
// caller (quitting waits on the sessions closing).
inline constexpr auto kServerWait = std::chrono::seconds(2);

// Waits on `loop`, whose lock the caller holds, until `done` holds or `deadline` passes; true when
// `done` holds. Whatever `done` looks at must signal the loop when it changes (the state callbacks
// call pa_threaded_mainloop_signal); a timer of `context` on the loop wakes the wait at the
// deadline, so a server that never answers holds it no longer.
template <class Done>
bool waitOnLoop(pa_threaded_mainloop* loop, pa_context* context,
                std::chrono::steady_clock::time_point deadline, Done done) {
    if (done()) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pa_time_event* timer = pa_context_rttime_new(
        context, pa_rtclock_now() + pa_usec_t(left.count()),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
        },
        loop);
    if (!timer) return false;
    while (!done() && std::chrono::steady_clock::now() < deadline) pa_threaded_mainloop_wait(loop);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    api->time_free(timer);
    return done();
}

}  // namespace kiv::capture
