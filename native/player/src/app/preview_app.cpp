/*
 * Plays the decoded movie in a window, handling events on the thread that runs the event loop.
 * runPlayer makes the loop and then the app; the loop's first call opens the window, sets up the
 * GPU and starts FFmpeg. Each frame event takes one frame from the decoder's queue, waits until it
 * is due, uploads it and requests a redraw, which the loop performs before its next event.
 * Playback errors go to the host as status lines.
 */
#include "kiv/player/preview_app.hpp"

#include <algorithm>
#include <iostream>
#include <thread>

#include "kiv/foundation/process.hpp"
#include "kiv/foundation/program_start.hpp"
#include "kiv/player/presentation.hpp"
#include "kiv/player/status_line.hpp"

namespace kiv::player {

namespace {
// How often a frame waiting for its time looks for a waiting close.
constexpr std::chrono::milliseconds kCloseCheckStep{10};
}  // namespace

PreviewApp::PreviewApp(Arguments options, EventProxy proxy, PlaybackObserver observer)
    : options_(std::move(options)), proxy_(std::move(proxy)), observer_(std::move(observer)) {}

PreviewApp::~PreviewApp() {
    // The decoder thread may still be posting through its own proxy here; the join below ends
    // that.
    proxy_ = nullptr;
    window_.reset();  // the GPU surface still holds the window until the GPU state goes
    gpu_.reset();
    decoder_.reset();  // kills and reaps FFmpeg, then joins the decoder thread
}

PlayerStatus PreviewApp::start() {
    PreviewGpu::prepareWindowAttributes();
    const WindowSize size = windowSizeFor(options_.width, options_.height);
    SDL_Window* created =
        SDL_CreateWindow(options_.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                         static_cast<int>(size.width), static_cast<int>(size.height),
                         SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!created)
        return PlayerError{std::string("The preview window could not be created: ") + SDL_GetError(), {}};
    // Owned from here on, so either early return below destroys the window.
    WindowHandle window = adoptWindow(created);

    auto gpu = PreviewGpu::create(window, options_.width, options_.height);
    if (!gpu) return gpu.error();
    // Written before FFmpeg is launched, so a host can see "ready" followed by an error.
    writeStatus(StatusLine::ready(gpu->backend));

    auto decoder = FfmpegDecoder::spawn(options_, proxy_);
    if (!decoder) return decoder.error();

    // Members are set only once everything has succeeded; a failed start leaves them empty.
    window_ = std::move(window);
    gpu_ = std::move(gpu->gpu);
    decoder_ = std::move(decoder).value();
    // The zero point of all due times. Frames decoded since the spawn wait in the queue, as this
    // thread has not returned to the loop yet.
    startedAt_ = std::chrono::steady_clock::now();
    return {};
}

void PreviewApp::onResume(EventLoop& loop) {
    if (window_) return;
    if (auto started = start(); !started) {
        writeStatus(StatusLine::error(started.error().message));
        loop.exit();
    }
}

void PreviewApp::onPlayerEvent(const PlayerEvent& event, EventLoop& loop) {
    switch (event.kind) {
        case PlayerEvent::Kind::frameReady:
            onFrameReady(loop);
            break;
        case PlayerEvent::Kind::ended:
            // Events arrive in the order posted, so the frames queued ahead of this one have
            // already been handled.
            writeStatus(StatusLine::ended());
            loop.exit();
            break;
        case PlayerEvent::Kind::error:
            writeStatus(StatusLine::error(event.text));
            loop.exit();
            break;
    }
}

void PreviewApp::onFrameReady(EventLoop& loop) {
    if (!startedAt_ || !decoder_ || !gpu_ || !window_) return;
    // Does not block: the decoder queues a frame before it posts the event for it.
    std::optional<DecodedVideoFrame> frame = decoder_->takeFrame();
    if (!frame) return;

    // A frame that is already due or late is shown at once: never delayed further, never skipped.
    const SteadyTime due = *startedAt_ + frameDueTime(frame->index, options_.fps);
    // The wait is cut into short steps, so a close that arrives meanwhile ends it: the frame is
    // dropped and the loop handles the close next, however long the frame interval is.
    for (SteadyTime now = std::chrono::steady_clock::now(); now < due; now = std::chrono::steady_clock::now()) {
        // This only peeks, so the close stays queued for the loop to act on.
        if (loop.closeWaiting()) return;
        // With 25 ms left the sleeps are about 10, 10 and 5 ms, so the last one ends near the due
        // time.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - now, kCloseCheckStep));
    }

    if (auto uploaded = gpu_->upload(*frame); !uploaded) {
        writeStatus(StatusLine::error(uploaded.error().message));
        return;
    }
    // Still set only when the last render failed; this upload has now overwritten that frame.
    if (notYetPresented_ && observer_.replaced) observer_.replaced(notYetPresented_->index);
    notYetPresented_ = Uploaded{frame->index, due};
    ++displayed_;
    requestRedraw();
    if (displayed_ % kStatsInterval == 0) writeStatus(StatusLine::stats(displayed_));
}

void PreviewApp::onWindowEvent(const SDL_WindowEvent& event, EventLoop& loop) {
    switch (event.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            if (gpu_ && window_) {
                int width = 0, height = 0;
                // The window allows high DPI, so its size in pixels can exceed the size in window
                // units.
                SDL_GL_GetDrawableSize(window_.get(), &width, &height);
                gpu_->resize(static_cast<uint32_t>(std::max(width, 0)),
                             static_cast<uint32_t>(std::max(height, 0)));
            }
            break;
        case SDL_WINDOWEVENT_CLOSE:
            loop.exit();
            break;
        case SDL_WINDOWEVENT_EXPOSED:
            requestRedraw();
            break;
        default:
            break;
    }
}

void PreviewApp::redrawIfRequested() {
    if (!redrawRequested_) return;
    // Cleared first, so a failed render is not retried until something requests a redraw again.
    redrawRequested_ = false;
    redraw();
}

void PreviewApp::redraw() {
    if (!gpu_) return;
    if (auto rendered = gpu_->render(); !rendered) {
        writeStatus(StatusLine::error(rendered.error().message));
        return;
    }
    // Empty when an expose repaints a frame already reported, so each frame is reported as
    // presented at most once.
    if (notYetPresented_ && observer_.presented) {
        observer_.presented(notYetPresented_->index, notYetPresented_->due, std::chrono::steady_clock::now());
    }
    notYetPresented_.reset();
}

int runPlayer(const Arguments& options, const PlaybackObserver& observer) {
    auto loop = EventLoop::create();
    if (!loop) {
        std::cerr << formatErrorReport(loop.error()) << std::flush;
        return kExitFailure;
    }
    {
        // Destroyed before `loop`, whose destructor calls SDL_Quit and marks that a signal no
        // longer has FFmpeg to wait for.
        PreviewApp app(options, loop.value()->proxy(), observer);
        loop.value()->run(app);
    }
    return kExitSuccess;
}

int playerMain(int argc, const char* const* argv) {
    // The player's libraries (SDL) write nothing on standard error themselves.
    foundation::startProgram({});
    EventLoop::endOnSignals();
    CommandLine line = parseCommandLine(argc, argv, std::cout, std::cerr);
    if (!line.arguments) return line.exitStatus;
    const int status = runPlayer(*line.arguments);
    // Read after runPlayer has released everything; a signal taken replaces the exit status.
    if (const int signal = EventLoop::takenSignal()) foundation::endBySignal(signal);
    return status;
}

}  // namespace kiv::player
