#include "kiv/foundation/process.hpp"
#include "kiv/player/preview_app.hpp"
#include "kiv/player/status_line.hpp"

namespace kiv::player {

namespace {

// The ending signal taken, and whether a loop exists to hear it. FFmpeg runs only while a loop
// exists: the app that starts it is made, run and released within the loop's lifetime.
struct EndingSignal {
    std::mutex lock;
    int taken = 0;
    bool loopExists = false;
};

EndingSignal& endingSignal() {
    static EndingSignal state;
    return state;
}

void pushQuit() {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
}

}  // namespace

void EventLoop::endOnSignals() {
    foundation::watchEndingSignals([](int signal) {
        EndingSignal& state = endingSignal();
        const std::lock_guard guard(state.lock);
        state.taken = signal;
        // Without a loop there is no FFmpeg to stop, and nothing in the main thread to wait for.
        if (!state.loopExists) foundation::endBySignal(signal);
        // A quit ends the loop as a close does, within a frame interval; the app's release then
        // stops and reaps FFmpeg, and playerMain ends the process by the signal.
        pushQuit();
    });
}

int EventLoop::takenSignal() {
    EndingSignal& state = endingSignal();
    const std::lock_guard guard(state.lock);
    return state.taken;
}

PlayerResult<std::unique_ptr<EventLoop>> EventLoop::create() {
    // The host stops the player with signals, which the player takes itself (endOnSignals): the
    // window library's own handlers would make them a quit that cannot be told from a close.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // A window on the user's X display (XWayland under Wayland), never one of SDL's invisible
    // stand-ins (offscreen, dummy) that it would otherwise fall back to when there is no display.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    // A preview leaves the screen saver alone, as windows do by default.
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        return PlayerError{"Could not create the event loop", {SDL_GetError()}};
    }
    std::unique_ptr<EventLoop> loop(new EventLoop());
    loop->posted_ = std::make_shared<Posted>();
    loop->posted_->wakeType = SDL_RegisterEvents(1);
    if (loop->posted_->wakeType == static_cast<uint32_t>(-1)) {
        return PlayerError{"Could not create the event loop", {"No user event type is left."}};
    }
    {
        EndingSignal& state = endingSignal();
        const std::lock_guard guard(state.lock);
        state.loopExists = true;
    }
    return loop;
}

EventLoop::~EventLoop() {
    if (posted_) {
        const std::lock_guard guard(posted_->lock);
        posted_->closed = true;
    }
    {
        EndingSignal& state = endingSignal();
        const std::lock_guard guard(state.lock);
        state.loopExists = false;
    }
    SDL_Quit();
}

EventProxy EventLoop::proxy() {
    return [posted = posted_](PlayerEvent event) {
        // One wake-up per event, queued under the same lock as the event, so the loop takes them in
        // the order posted.
        const std::lock_guard guard(posted->lock);
        if (posted->closed) return false;
        posted->events.push_back(std::move(event));
        SDL_Event wake{};
        wake.type = posted->wakeType;
        if (SDL_PushEvent(&wake) != 1) {
            posted->events.pop_back();
            return false;
        }
        return true;
    };
}

void EventLoop::handleWaitingWindowEvents(PreviewApp& app) {
    SDL_PumpEvents();
    SDL_Event waiting[16];
    if (SDL_PeepEvents(waiting, 16, SDL_GETEVENT, SDL_QUIT, SDL_QUIT) > 0) exit();
    for (;;) {
        const int count = SDL_PeepEvents(waiting, 16, SDL_GETEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT);
        for (int i = 0; i < count; ++i) app.onWindowEvent(waiting[i].window, *this);
        if (count < 16) break;
    }
}

bool EventLoop::closeWaiting() {
    SDL_PumpEvents();
    SDL_Event waiting[16];
    if (SDL_PeepEvents(waiting, 16, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT) > 0) return true;
    const int count = SDL_PeepEvents(waiting, 16, SDL_PEEKEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT);
    for (int i = 0; i < count; ++i) {
        if (waiting[i].window.event == SDL_WINDOWEVENT_CLOSE) return true;
    }
    return false;
}

void EventLoop::run(PreviewApp& app) {
    exitRequested_ = false;
    app.onResume(*this);
    while (!exitRequested_) {
        SDL_Event event;
        if (SDL_WaitEvent(&event) != 1) {
            writeStatus(StatusLine::error(std::string("The event loop failed: ") + SDL_GetError()));
            break;
        }
        if (event.type == posted_->wakeType) {
            // Showing a frame may wait up to one frame interval, and several frames can be queued
            // ahead of a close: window events already waiting are handled first, so a close is
            // seen within one interval.
            handleWaitingWindowEvents(app);
            if (exitRequested_) break;
            std::optional<PlayerEvent> next;
            {
                const std::lock_guard guard(posted_->lock);
                if (!posted_->events.empty()) {
                    next = std::move(posted_->events.front());
                    posted_->events.pop_front();
                }
            }
            if (next) app.onPlayerEvent(*next, *this);
        } else if (event.type == SDL_WINDOWEVENT) {
            app.onWindowEvent(event.window, *this);
        } else if (event.type == SDL_QUIT) {
            exit();
        }
        // A requested redraw is drawn before the next event, so a frame is on screen before the
        // next one replaces it in the upload buffer.
        if (!exitRequested_) app.redrawIfRequested();
    }
    const std::lock_guard guard(posted_->lock);
    posted_->closed = true;
    posted_->events.clear();
}

}  // namespace kiv::player
