// The X11 capture stream: a grabbing thread reads the captured part of the screen with XShm at the
// frame interval (composed from the windows' own contents where the source leaves windows out or is
// one window, else copied from the root window), has the server write it straight into the picture
// where it is the picture's size (else scales it into the picture) and hands it to the screen output
// and to the recording output; sound sources hand their blocks to the sound outputs and to the
// recording output. The movie is written on a queue of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/capture/capture_stream.hpp"
#include "kiv/capture/microphone.hpp"
#include "kiv/foundation/log.hpp"
#include "x11_composition.hpp"
#include "x11_handles.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>

extern "C" {
#include <libswscale/swscale.h>
}

// Xlib's macro would hide the result type of the stream's interface.
#undef Status

namespace kiv::capture {
namespace {

using foundation::Error;
using foundation::MediaTime;
using foundation::Rect;
using foundation::Result;
using foundation::SerialQueue;
using foundation::Status;

constexpr const char* kUnexpectedStop = "The screen capture stopped unexpectedly.";

// A sound source whose blocks lag the pictures by more than this has stalled: silence stands in for
// it up to that lag, so the pictures never wait for sound that does not come.
constexpr double kSoundStallSeconds = 0.5;

const foundation::CategoryLog& recordingLog() {
    static const foundation::CategoryLog log("works.kiv.capture", "recording");
    return log;
}

// KIV_TEST_SCREEN=fail-after:<seconds>.
std::optional<double> failAfterSeconds() {
    const char* value = std::getenv("KIV_TEST_SCREEN");
    if (!value) return std::nullopt;
    const std::string_view text(value);
    constexpr std::string_view prefix = "fail-after:";
    if (!text.starts_with(prefix)) return std::nullopt;
    const std::string number(text.substr(prefix.size()));
    char* end = nullptr;
    const double seconds = std::strtod(number.c_str(), &end);
    if (number.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0) return std::nullopt;
    return seconds;
}

struct ShmImage {
    Display* display = nullptr;
    XImage* image = nullptr;
    XShmSegmentInfo info{};

    ~ShmImage() { release(); }
    void release() {
        if (!image) return;
        XShmDetach(display, &info);
        XSync(display, False);
        XDestroyImage(image);
        shmdt(info.shmaddr);
        image = nullptr;
    }
    bool make(Display* d, int width, int height) {
        release();
        display = d;
        const int screen = DefaultScreen(d);
        image = XShmCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap,
                                nullptr, &info, unsigned(width), unsigned(height));
        if (!image) return false;
        info.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(height), IPC_CREAT | 0600);
        if (info.shmid < 0) {
            XDestroyImage(image);
            image = nullptr;
            return false;
        }
        info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
        shmctl(info.shmid, IPC_RMID, nullptr);  // goes once both sides have detached
        info.readOnly = False;
        x11::ErrorTrap trap(d);
        XShmAttach(d, &info);
        if (trap.failed() || image->bits_per_pixel != 32) {
            shmdt(info.shmaddr);
            image->data = nullptr;
            XDestroyImage(image);
            image = nullptr;
            return false;
        }
        return true;
    }
};

// The server writing grabs straight into the pictures' own memory: MIT-SHM 1.2 attaches a memfd, so
// a picture of exactly the grab's size needs no copy on this side. Each of the pool's surfaces is
// attached as it is first grabbed into and stays attached while the stream grabs (the pool keeps its
// surfaces, so they are few). Grabbing thread only; the display outlives it.
class ServerWrites {
  public:
    ServerWrites(Display* display, bool wanted) : connection_(XGetXCBConnection(display)) {
        if (!wanted || !connection_) return;
        xcb_shm_query_version_reply_t* version =
            xcb_shm_query_version_reply(connection_, xcb_shm_query_version(connection_), nullptr);
        available_ = version && (version->major_version > 1 ||
                                 (version->major_version == 1 && version->minor_version >= 2));
        std::free(version);
        if (available_) nextSegment_ = xcb_generate_id(connection_);
    }
    ~ServerWrites() {
        for (const auto& [surface, segment] : segments_) xcb_shm_detach(connection_, segment);
        if (connection_) xcb_flush(connection_);
    }
    ServerWrites(const ServerWrites&) = delete;
    ServerWrites& operator=(const ServerWrites&) = delete;

    // Whether the server can write a grab of width × height into `picture` as it lies: its rows hold
    // exactly that many pixels, as the server writes them, and the server took its memory. When the
    // server cannot take the pictures' memory at all, it is said once and the stream copies from then on.
    bool canTake(const media::PixelBuffer& picture, int width, int height) {
        if (!available_ || picture.width() != width || picture.height() != height ||
            picture.bytesPerRow() != size_t(width) * 4)
            return false;
        if (segments_.contains(picture.surfaceID())) return true;
        // The request takes the descriptor it is given and closes it once sent.
        const int fd = ::fcntl(picture.surface().fd(), F_DUPFD_CLOEXEC, 0);
        xcb_generic_error_t* error =
            fd < 0
                ? nullptr
                : xcb_request_check(connection_, xcb_shm_attach_fd_checked(connection_, nextSegment_, fd, 0));
        if (fd < 0 || error) {
            std::free(error);
            available_ = false;
            recordingLog().info(
                "The X server cannot write into the pictures: they are copied from its shared image.");
            return false;
        }
        segments_.emplace(picture.surfaceID(), nextSegment_);
        nextSegment_ = xcb_generate_id(connection_);
        return true;
    }

    // Has the server write width × height of `drawable` from (x, y) into `picture`, which it can take;
    // false when it would not (the drawable changed meanwhile).
    bool grab(Drawable drawable, int x, int y, int width, int height, media::PixelBuffer& picture) {
        xcb_generic_error_t* error = nullptr;
        xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(
            connection_,
            xcb_shm_get_image(connection_, xcb_drawable_t(drawable), int16_t(x), int16_t(y), uint16_t(width),
                              uint16_t(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              segments_.at(picture.surfaceID()), 0),
            &error);
        const bool whole = reply && reply->size == uint32_t(width) * uint32_t(height) * 4;
        std::free(reply);
        std::free(error);
        return whole;
    }

  private:
    xcb_connection_t* connection_ = nullptr;
    bool available_ = false;
    xcb_shm_seg_t nextSegment_ = 0;
    std::map<uint32_t, xcb_shm_seg_t> segments_;
};

class X11CaptureStream;

class X11CaptureStreamMaker final : public CaptureStreamMaker {
  public:
    explicit X11CaptureStreamMaker(X11CaptureOptions options) : options_(std::move(options)) {}
    Result<std::shared_ptr<CaptureStream>> makeStream(const ContentFilter& filter,
                                                      const StreamConfiguration& configuration,
                                                      StreamStopHandler stopped) override;

  private:
    X11CaptureOptions options_;
};

class X11CaptureStream final : public CaptureStream {
  public:
    X11CaptureStream(ContentFilter filter, StreamConfiguration configuration, StreamStopHandler stopped,
                     X11CaptureOptions options)
        : filter_(std::move(filter)),
          configuration_(std::move(configuration)),
          stopped_(std::move(stopped)),
          options_(std::move(options)),
          failAfter_(failAfterSeconds()) {
        // The stream's own clock runs a whole number of seconds behind the host clock, so its times
        // are small and never equal to host times.
        const double host = CaptureClock::host()->now().seconds();
        clock_ = CaptureClock::stream(-std::floor(host) + 1000.0);
    }

    ~X11CaptureStream() override {
        control_.sync([] {});
        haltSources();
        record_.sync([this] { endMovie(std::nullopt); });
        finish_.sync([] {});
        flushOutputs();
    }

    std::shared_ptr<const CaptureClock> synchronizationClock() const override { return clock_; }

    Status addScreenOutput(FrameHandler handler, SerialQueue& queue) override {
        std::lock_guard lock(mutex_);
        if (screen_) return Error{"The stream already has a screen output."};
        screen_ = std::make_shared<ScreenOut>();
        screen_->handler = std::move(handler);
        screen_->queue = &queue;
        return {};
    }
    Status removeScreenOutput() override {
        std::shared_ptr<ScreenOut> removed;
        {
            std::lock_guard lock(mutex_);
            removed = std::move(screen_);
        }
        if (!removed) return Error{"The stream has no screen output."};
        removed->queue->sync([] {});
        return {};
    }
    Status addSoundOutput(CaptureOutputType type, SoundHandler handler, SerialQueue& queue) override {
        if (type == CaptureOutputType::screen) return Error{"A sound output cannot take pictures."};
        std::lock_guard lock(mutex_);
        if (sounds_.count(type)) return Error{"The stream already has an output for that sound."};
        sounds_[type] = SoundOut{std::move(handler), &queue};
        return {};
    }
    Status removeSoundOutput(CaptureOutputType type) override {
        std::optional<SoundOut> removed;
        {
            std::lock_guard lock(mutex_);
            auto found = sounds_.find(type);
            if (found == sounds_.end()) return Error{"The stream has no output for that sound."};
            removed = std::move(found->second);
            sounds_.erase(found);
        }
        removed->queue->sync([] {});
        return {};
    }
    Status addRecordingOutput(std::shared_ptr<RecordingOutput> output) override {
        if (!output) return Error{"No recording output was given."};
        bool added = false;
        record_.sync([&] {
            if (attached_) return;
            attached_ = std::move(output);
            movieEnded_ = false;
            added = true;
            {
                // The movie's pictures go to the screen output there is now, never to the next
                // one: a movie still writing its last pictures would hand them on.
                std::lock_guard screenLock(mutex_);
                movieScreen_ = screen_;
            }
            std::lock_guard lock(cutLock_);
            attachedOutput_ = attached_.get();
            cutAt_.reset();
            recorded_ = true;
            // No picture is grabbed while the encoders open: it would be too old to start the movie.
            opening_ = true;
        });
        if (!added) return Error{"The stream already has a recording output."};
        // The encoders open now, so that the movie starts at the very next picture.
        record_.async([this] {
            prepareMovie();
            std::lock_guard lock(cutLock_);
            opening_ = false;
        });
        return {};
    }
    Status removeRecordingOutput(const RecordingOutput& output) override {
        {
            // Without waiting for the encoders: the movie ends at the last picture taken by now,
            // however many pictures and sound blocks still queue for the encoders.
            std::lock_guard lock(cutLock_);
            if (attachedOutput_ != &output)
                return Error{"The recording output is not attached to the stream."};
            if (!cutAt_) cutAt_ = clock_->now();
        }
        record_.async([this] { endMovie(std::nullopt); });
        return {};
    }

    void startCapture(Completion done) override {
        control_.async([this, done = std::move(done)] { done(start()); });
    }
    void stopCapture(Completion done) override {
        control_.async([this, done = std::move(done)] {
            haltSources();
            record_.sync([this] { endMovie(std::nullopt); });
            // Movies are finished on a queue of their own: the stop is through once every movie
            // ended so far is whole on disk, the one ended here or one the stream ended on its own
            // (its window went away), so that what was recorded plays.
            finish_.sync([] {});
            flushOutputs();
            done(Status{});
        });
    }

  private:
    struct ScreenOut {
        FrameHandler handler;
        SerialQueue* queue = nullptr;
        std::atomic<int> waiting{0};
    };
    struct SoundOut {
        SoundHandler handler;
        SerialQueue* queue;
    };
    // One sound track of the movie and how far its sound has reached on the stream's clock.
    struct SoundTrack {
        media::MovieAudioInput* input = nullptr;
        MediaTime end;
        bool stalled = false;  // silence stands in for it now
    };
    struct Movie {
        std::unique_ptr<media::MovieWriter> writer;
        media::MovieVideoInput* video = nullptr;
        SoundTrack microphone;
        SoundTrack system;
        bool started = false;  // the session starts at the first picture
        int64_t pictures = 0;
        MediaTime start;
        MediaTime last;
        MediaTime end;  // set when the movie ends
    };

    Status start() {
        if (running_) return Error{"The screen capture is already running."};
        if (configuration_.width < 2 || configuration_.height < 2)
            return Error{"The screen capture cannot start because its picture size is too small."};
        auto display = x11::DisplayHandle(
            XOpenDisplay(options_.displayName.empty() ? nullptr : options_.displayName.c_str()));
        if (!display)
            return Error{"The display could not be grabbed because the X display cannot be opened."};
        if (!XShmQueryExtension(display.get()))
            return Error{"The display could not be grabbed because the X server does not share images."};
        auto pool = media::PixelBufferPool::create({int32_t(configuration_.width),
                                                    int32_t(configuration_.height), media::PixelFormat::bgra,
                                                    size_t(configuration_.queueDepth) * 2 + 4});
        if (!pool) return Error{"The display could not be grabbed: " + pool.error().message};
        pool_.emplace(std::move(*pool));

        std::unique_ptr<SoundSource> microphone;
        std::unique_ptr<SoundSource> system;
        if (configuration_.microphoneID) {
            auto opened =
                openMicrophone(*configuration_.microphoneID, clock_, [this](media::AudioSampleBuffer buffer) {
                    deliverSound(std::move(buffer), CaptureOutputType::microphone);
                });
            if (!opened) return opened.error();
            microphone = std::move(*opened);
        }
        if (configuration_.capturesAudio) {
            auto opened = openSystemSound(clock_, [this](media::AudioSampleBuffer buffer) {
                deliverSound(std::move(buffer), CaptureOutputType::audio);
            });
            if (!opened) return opened.error();
            system = std::move(*opened);
        }
        // An output attached before the start has its encoders open before the first picture, so
        // that its movie and the screen output begin with the same picture.
        record_.sync([] {});
        running_ = true;
        microphone_ = std::move(microphone);
        system_ = std::move(system);
        grabber_ = std::thread([this, display = std::move(display)]() mutable { grab(display.release()); });
        return {};
    }

    // No output takes pictures now. A stream that has written a movie grabs only for the next one
    // (its screen output sees what the movie takes), and not while that one's encoders open.
    bool isIdle() {
        {
            std::lock_guard lock(cutLock_);
            if (attachedOutput_ != nullptr) return opening_;
        }
        std::lock_guard lock(mutex_);
        return !screen_ || recorded_;
    }

    // Stops the pictures and the sound; later blocks and pictures go nowhere.
    void haltSources() {
        running_ = false;
        if (grabber_.joinable()) grabber_.join();
        microphone_.reset();
        system_.reset();
    }

    // Waits until every output has handled what was handed to it.
    void flushOutputs() {
        std::vector<SerialQueue*> queues;
        {
            std::lock_guard lock(mutex_);
            if (screen_) queues.push_back(screen_->queue);
            for (auto& [type, out] : sounds_) queues.push_back(out.queue);
        }
        for (SerialQueue* queue : queues) queue->sync([] {});
    }

    // Where the captured content lies now, in root-window pixels (empty while a window is not shown);
    // none when the window went away.
    std::optional<Rect> captureRect(Display* display, Window root) const {
        if (const auto& window = filter_.capturedWindow()) {
            x11::ErrorTrap trap(display);
            XWindowAttributes attributes{};
            const bool read = XGetWindowAttributes(display, Window(window->windowID), &attributes) != 0;
            int x = 0;
            int y = 0;
            Window child = 0;
            XTranslateCoordinates(display, Window(window->windowID), root, 0, 0, &x, &y, &child);
            if (trap.failed() || !read) return std::nullopt;
            // A window that is not shown now (minimised, unmapped) gives no pictures until it is.
            if (attributes.map_state != IsViewable) return Rect{};
            return Rect::make(x, y, attributes.width, attributes.height);
        }
        Rect content = filter_.contentRect();
        if (configuration_.sourceRect) {
            const Rect& area = *configuration_.sourceRect;
            content = Rect::make(content.minX() + area.minX(), content.minY() + area.minY(), area.width(),
                                 area.height());
        }
        return content;
    }

    // Where the pictures come from: the windows' own contents where the server can compose them
    // and the source asks for it (a window, or a display without some applications' windows), else
    // the screen as shown.
    struct Composition {
        std::unique_ptr<x11::DesktopComposer> desktop;
        std::unique_ptr<x11::WindowContents> window;
    };
    Composition compose(Display* display) const {
        Composition composition;
        const auto& window = filter_.capturedWindow();
        if (!options_.composeWindows || (!window && filter_.excludedApplications().empty()))
            return composition;
        if (!x11::canCompose(display)) {
            static std::once_flag said;
            std::call_once(said, [] {
                foundation::LineLog("kiv: ").write(
                    "The X server has no Composite extension: screen recordings copy the screen as it is "
                    "shown, "
                    "with this program's own windows and whatever covers a recorded window.");
            });
            return composition;
        }
        x11::ErrorTrap trap(display);
        if (window) {
            composition.window = x11::WindowContents::make(display, ::Window(window->windowID), trap);
        } else {
            std::vector<int32_t> processes;
            for (const auto& application : filter_.excludedApplications()) {
                if (application.processID != 0) processes.push_back(application.processID);
            }
            composition.desktop = x11::DesktopComposer::make(display, std::move(processes), trap);
        }
        return composition;
    }

    void grab(Display* display) {
        x11::DisplayHandle owner(display);
        const Window root = DefaultRootWindow(display);
        XWindowAttributes rootAttributes{};
        XGetWindowAttributes(display, root, &rootAttributes);
        const Rect bounds = Rect::make(0, 0, rootAttributes.width, rootAttributes.height);
        Composition composition = compose(display);
        ServerWrites serverWrites(display, options_.serverWritesPictures);
        ShmImage image;
        SwsContext* scaler = nullptr;
        int imageWidth = 0;
        int imageHeight = 0;
        bool first = true;
        // Ticks in a row without a picture because the movie had no room.
        int64_t skipped = 0;
        constexpr int64_t kTicksWithoutPicture = 8;
        // Pictures in a row that could not be composed: windows going away fail single pictures.
        int refused = 0;
        constexpr int kRefusedLimit = 60;
        const auto interval =
            std::chrono::duration<double>(std::max(configuration_.minimumFrameInterval, 0.001));
        auto next = std::chrono::steady_clock::now();
        while (running_) {
            std::this_thread::sleep_until(next);
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
            const auto now = std::chrono::steady_clock::now();
            // Behind by more than a picture: the missed ones are dropped.
            if (next < now)
                next = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
            if (!running_) break;
            // Between a movie and the next (a paused take), with no screen output, the stream stays
            // open but grabs nothing.
            if (isIdle()) continue;

            const std::optional<Rect> where = captureRect(display, root);
            if (!where) {
                fail(Error{"The screen capture stopped because the window went away."});
                break;
            }
            // A window's own contents are whole wherever it lies; the screen has only what is on it.
            const Rect clipped = composition.window ? *where : where->intersection(bounds);
            const int x = int(std::floor(clipped.minX()));
            const int y = int(std::floor(clipped.minY()));
            const int width = int(std::floor(clipped.width()));
            const int height = int(std::floor(clipped.height()));
            if (width < 1 || height < 1) continue;  // nothing of it on the screen now
            // A picture the movie has no room for is not grabbed at all: dropped here, evenly,
            // while the encoder is behind, instead of copied and thrown away later.
            if (movieIsFull_.load() || recordWaiting_.load() >= configuration_.queueDepth) {
                ++droppedForMovie_;
                // The recording queue still hears of the time now and then without a picture, so
                // that stalled sound is filled in and the movie's room asked again.
                if (++skipped % kTicksWithoutPicture == 0 &&
                    recordWaiting_.load() < configuration_.queueDepth) {
                    ScreenFrame tick;
                    tick.presentationTime = clock_->now();
                    tick.streamClock = clock_;
                    ++recordWaiting_;
                    record_.async([this, tick] {
                        --recordWaiting_;
                        writeFrame(tick);
                    });
                }
                continue;
            }
            skipped = 0;
            auto buffer = pool_->makeBuffer();
            if (!buffer) {
                ++droppedForMovie_;  // every buffer waits for an output
                continue;
            }
            const Placement placement = place(width, height);
            // Written by the server straight into the picture: no copy and no scaling on this side. The
            // fourth byte of each pixel is then the server's (undefined); the pictures' readers take
            // them as opaque.
            const bool written = serverWrites.canTake(*buffer, width, height);
            if (!written && (width != imageWidth || height != imageHeight)) {
                if (!image.make(display, width, height)) {
                    fail(Error{"The display could not be grabbed."});
                    break;
                }
                imageWidth = width;
                imageHeight = height;
            }
            {
                x11::ErrorTrap trap(display);
                std::optional<x11::WindowContents::Source> source;
                if (composition.desktop) {
                    const Pixmap composed = composition.desktop->compose(x, y, width, height, trap);
                    if (!composed) {
                        // Windows still painting what covered them: no picture yet.
                        (void)trap.failed();
                        continue;
                    }
                    source = x11::WindowContents::Source{composed, 0, 0};
                } else if (composition.window) {
                    source = composition.window->contents(width, height, trap);
                } else {
                    source = x11::WindowContents::Source{root, x, y};
                }
                const bool got = source && (written ? serverWrites.grab(source->drawable, source->x,
                                                                        source->y, width, height, *buffer)
                                                    : XShmGetImage(display, source->drawable, image.image,
                                                                   source->x, source->y, AllPlanes) != 0);
                if (trap.failed() || !got) {
                    // A window moved, resized or went away meanwhile: the next picture sees it.
                    if (filter_.capturedWindow()) continue;
                    if (composition.desktop && ++refused < kRefusedLimit) continue;
                    fail(Error{"The display could not be grabbed."});
                    break;
                }
                refused = 0;
            }
            const MediaTime pts = clock_->now();
            if (!written) paint(*image.image, width, height, *buffer, placement, scaler);

            ScreenFrame frame;
            frame.image = PixelSize{configuration_.width, configuration_.height};
            FrameInfo info;
            info.status = first ? FrameStatus::started : FrameStatus::complete;
            info.screenRect = Rect::make(x, y, width, height);
            info.contentRect = Rect::make(placement.x, placement.y, placement.width, placement.height);
            info.scaleFactor = 1;
            frame.info = info;
            frame.presentationTime = pts;
            frame.streamClock = clock_;
            frame.pixels = *buffer;
            first = false;
            deliverFrame(frame);
        }
        sws_freeContext(scaler);
        image.release();
        // Windows may have gone meanwhile: freeing what followed them may fail.
        x11::ErrorTrap trap(display);
        composition = {};
    }

    struct Placement {
        int x, y, width, height;
    };
    // The content scaled into the picture keeping its aspect, centred.
    Placement place(int width, int height) const {
        const double scale =
            std::min(double(configuration_.width) / width, double(configuration_.height) / height);
        const int w = std::clamp(int(std::lround(width * scale)), 1, int(configuration_.width));
        const int h = std::clamp(int(std::lround(height * scale)), 1, int(configuration_.height));
        return {int(configuration_.width - w) / 2, int(configuration_.height - h) / 2, w, h};
    }

    // The X server leaves the fourth byte of each pixel undefined: the pictures are made opaque on
    // the way, in the same pass as the copy.
    static void copyOpaque(uint8_t* target, const uint8_t* source, int pixels) {
        auto* out = reinterpret_cast<uint32_t*>(target);
        const auto* in = reinterpret_cast<const uint32_t*>(source);
        for (int index = 0; index < pixels; ++index) out[index] = in[index] | 0xFF000000u;
    }

    void paint(const XImage& image, int width, int height, media::PixelBuffer& buffer,
               const Placement& placement, SwsContext*& scaler) const {
        uint8_t* base = buffer.baseAddress();
        const size_t stride = buffer.bytesPerRow();
        const bool fills =
            placement.width == int(configuration_.width) && placement.height == int(configuration_.height);
        if (!fills) {
            // Opaque black around the content.
            for (int row = 0; row < int(configuration_.height); ++row) {
                auto* line = reinterpret_cast<uint32_t*>(base + size_t(row) * stride);
                std::fill(line, line + configuration_.width, 0xFF000000u);
            }
        }
        uint8_t* target = base + size_t(placement.y) * stride + size_t(placement.x) * 4;
        if (placement.width == width && placement.height == height) {
            for (int row = 0; row < height; ++row) {
                copyOpaque(
                    target + size_t(row) * stride,
                    reinterpret_cast<const uint8_t*>(image.data) + size_t(row) * size_t(image.bytes_per_line),
                    width);
            }
            return;
        }
        scaler =
            sws_getCachedContext(scaler, width, height, AV_PIX_FMT_BGR0, placement.width, placement.height,
                                 AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!scaler) return;
        const uint8_t* source[4] = {reinterpret_cast<const uint8_t*>(image.data), nullptr, nullptr, nullptr};
        const int sourceStride[4] = {image.bytes_per_line, 0, 0, 0};
        uint8_t* destination[4] = {target, nullptr, nullptr, nullptr};
        const int destinationStride[4] = {int(stride), 0, 0, 0};
        sws_scale(scaler, source, sourceStride, 0, height, destination, destinationStride);
        for (int row = 0; row < placement.height; ++row) {
            uint8_t* line = target + size_t(row) * stride;
            copyOpaque(line, line, placement.width);
        }
    }

    // The screen output sees the pictures the movie takes, from the movie's first on, so that what it
    // notes of the first picture is the movie's; without a movie it sees every picture.
    void deliverFrame(const ScreenFrame& frame) {
        bool recording = false;
        {
            std::lock_guard lock(cutLock_);
            recording = recorded_;
        }
        if (!recording) offerToScreenOutput(frame);
        ++recordWaiting_;
        record_.async([this, frame] {
            --recordWaiting_;
            writeFrame(frame);
        });
    }

    // Hands the picture to the screen output, when it is `only` (if given); under the lock, so that
    // an output being removed is handed nothing after its last delivery.
    void offerToScreenOutput(const ScreenFrame& frame, const std::shared_ptr<ScreenOut>& only = nullptr) {
        std::lock_guard lock(mutex_);
        const std::shared_ptr<ScreenOut> out = screen_;
        if (!out || (only && out != only) || out->waiting.load() >= configuration_.queueDepth) return;
        ++out->waiting;
        out->queue->async([out, frame] {
            out->handler(frame, CaptureOutputType::screen);
            --out->waiting;
        });
    }

    void deliverSound(media::AudioSampleBuffer buffer, CaptureOutputType type) {
        if (!running_) return;
        std::optional<SoundOut> out;
        {
            std::lock_guard lock(mutex_);
            if (auto found = sounds_.find(type); found != sounds_.end()) out = found->second;
        }
        if (out) out->queue->async([handler = out->handler, buffer, type] { handler(buffer, type); });
        record_.async([this, buffer = std::move(buffer), type] { writeSound(buffer, type); });
    }

    // On the recording queue from here on.

    // A picture or sound block taken after the output was asked to end belongs to no movie.
    bool pastCut(const MediaTime& time) {
        std::lock_guard lock(cutLock_);
        return cutAt_ && time > *cutAt_;
    }

    void writeFrame(const ScreenFrame& frame) {
        if (!attached_ || movieEnded_ || pastCut(frame.presentationTime)) return;
        if (!movie_ && !prepareMovie()) return;
        if (!movie_->started && !frame.pixels) return;  // the movie starts with a picture
        // No picture is taken while the movie's encoders open: the first that comes is the movie's
        // first, however long it waited for this queue on a busy machine.
        // The screen output hears of the first picture before anyone hears of the start.
        bool offered = false;
        if (!movie_->started) {
            movie_->writer->startSession(frame.presentationTime);
            movie_->start = frame.presentationTime;
            movie_->last = frame.presentationTime;
            movie_->microphone.end = movie_->system.end = frame.presentationTime;
            movie_->started = true;
            droppedForMovie_ = 0;
            attached_->setStart({frame.presentationTime, clock_});
            if (movieScreen_) offerToScreenOutput(frame, movieScreen_);
            offered = true;
            if (attached_->delegate().didStart) attached_->delegate().didStart(*attached_);
        }
        if (failAfter_ && (frame.presentationTime - movie_->start).seconds() >= *failAfter_) {
            endMovie(Error{kUnexpectedStop});
            return;
        }
        if (writerFailed()) return;
        // Sound that lags the picture by more than the stall limit has stalled.
        const MediaTime stallLimit =
            frame.presentationTime - MediaTime::fromSeconds(kSoundStallSeconds, 1'000'000'000);
        if (!fillStalledSound(movie_->microphone, "microphone", stallLimit) ||
            !fillStalledSound(movie_->system, "system sound", stallLimit)) {
            endMovie(writerError("The movie's sound could not be written"));
            return;
        }
        if (!frame.pixels) {
            if (movie_->video->isReadyForMoreMediaData()) movieIsFull_ = false;
            return;
        }
        if (!movie_->video->isReadyForMoreMediaData()) {
            ++droppedForMovie_;
            movieIsFull_ = true;
            return;
        }
        // The movie keeps its pictures at least half an interval apart, which its time scale can tell.
        if (movie_->pictures > 0 &&
            (frame.presentationTime - movie_->last).seconds() < configuration_.minimumFrameInterval / 2)
            return;
        if (!movie_->video->append(*frame.pixels, frame.presentationTime)) {
            endMovie(writerError("The movie could not be written"));
            return;
        }
        movie_->last = frame.presentationTime;
        ++movie_->pictures;
        if (!movie_->video->isReadyForMoreMediaData()) movieIsFull_ = true;
        if (!offered && movieScreen_) offerToScreenOutput(frame, movieScreen_);
    }

    // Says once, as the movie ends, how many pictures the encoder could not keep up with.
    static void reportDroppedPictures(int64_t dropped, int64_t pictures) {
        if (dropped <= 0) return;
        const int64_t offered = dropped + pictures;
        char text[200];
        std::snprintf(
            text, sizeof text,
            "The movie dropped %lld of %lld pictures (%.1f %%) because its encoder could not keep up.",
            static_cast<long long>(dropped), static_cast<long long>(offered),
            100.0 * double(dropped) / double(offered));
        recordingLog().info(text);
    }

    void writeSound(const media::AudioSampleBuffer& buffer, CaptureOutputType type) {
        if (!movie_ || !movie_->started || movieEnded_ || pastCut(buffer.presentationTime)) return;
        if (writerFailed()) return;
        SoundTrack& track = type == CaptureOutputType::microphone ? movie_->microphone : movie_->system;
        media::MovieAudioInput* input = track.input;
        if (!input || !buffer.valid || buffer.frameCount <= 0) return;
        media::AudioSampleBuffer block = buffer;
        if (block.presentationTime < movie_->start) {
            // Only the part heard after the movie's start.
            const auto samples = media::interleavedFloats(buffer);
            if (!samples) return;
            const int64_t skip = int64_t(
                std::ceil((movie_->start - block.presentationTime).seconds() * block.format.sampleRate));
            if (skip >= block.frameCount) return;
            const uint32_t channels = block.format.channelsPerFrame;
            block = media::AudioSampleBuffer::fromFloats(
                std::span<const float>(*samples).subspan(size_t(skip) * channels), channels,
                block.format.sampleRate,
                block.presentationTime + MediaTime::fromSeconds(double(skip) / block.format.sampleRate,
                                                                int32_t(block.format.sampleRate)));
        }
        if (!input->isReadyForMoreMediaData()) return;  // the encoder is behind: the block is lost
        if (!input->append(block)) {
            endMovie(writerError("The movie's sound could not be written"));
            return;
        }
        if (block.endTime() > track.end) track.end = block.endTime();
        if (track.stalled) {
            track.stalled = false;
            recordingLog().info(
                std::string(type == CaptureOutputType::microphone ? "The microphone" : "The system sound") +
                "'s sound came back " + seconds(block.presentationTime - movie_->start) + " into the movie.");
        }
    }

    static std::string seconds(const MediaTime& time) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s", time.seconds());
        return text;
    }

    // A writer that failed on its own (a full disk found while writing out held sound, say) takes
    // nothing more: the movie ends there with why. True when it has.
    bool writerFailed() {
        if (movie_->writer->status() != media::MovieWriter::Status::failed) return false;
        endMovie(writerError("The movie could not be written"));
        return true;
    }

    // Silence in place of sound that has not come up to `until`: the track keeps the take's
    // timeline and the pictures go on without it. False when the writer refused it.
    bool fillStalledSound(SoundTrack& track, const char* name, const MediaTime& until) {
        if (!track.input || until <= track.end) return true;
        const int32_t rate = track.input->sampleRate();
        const int64_t frames = int64_t(std::floor((until - track.end).seconds() * rate));
        if (frames < 1) return true;
        if (!track.stalled) {
            track.stalled = true;
            recordingLog().info(std::string("The ") + name + " stopped delivering sound " +
                                seconds(track.end - movie_->start) +
                                " into the movie; silence stands in for it.");
        }
        if (!track.input->isReadyForMoreMediaData()) return true;
        const std::vector<float> silence(size_t(frames) * size_t(track.input->channels()), 0.0f);
        const auto block =
            media::AudioSampleBuffer::fromFloats(silence, uint32_t(track.input->channels()), rate, track.end);
        if (!track.input->append(block)) return false;
        track.end = block.endTime();
        return true;
    }

    // Opens the attached output's writer; false when it cannot, after ending the output with why.
    bool prepareMovie() {
        if (!attached_ || movieEnded_ || movie_) return bool(movie_);
        if (auto made = makeMovie(); !made) {
            endMovie(made.error());
            return false;
        }
        return true;
    }

    Status makeMovie() {
        media::MovieWriterOptions writerOptions = options_.writer;
        if (attached_->configuration().fragmentSeconds > 0)
            writerOptions.fragmentSeconds = attached_->configuration().fragmentSeconds;
        auto created = media::MovieWriter::create(attached_->configuration().outputURL,
                                                  attached_->configuration().fileType, writerOptions);
        if (!created) return created.error();
        auto movie = std::make_unique<Movie>();
        movie->writer = std::move(*created);
        media::VideoEncodingSettings video;
        video.codec = attached_->configuration().videoCodec;
        video.width = int32_t(configuration_.width);
        video.height = int32_t(configuration_.height);
        video.expectedFrameRate = 1.0 / std::max(configuration_.minimumFrameInterval, 0.001);
        video.softwarePreset = options_.encoderPreset;
        auto videoInput = movie->writer->addVideoInput(video);
        if (!videoInput) return videoInput.error();
        movie->video = *videoInput;
        media::AudioEncodingSettings sound;
        sound.sampleRate = configuration_.sampleRate;
        sound.channels = configuration_.channelCount;
        // The microphone's track first, then the system sound's.
        if (configuration_.microphoneID) {
            auto input = movie->writer->addAudioInput(sound);
            if (!input) return input.error();
            movie->microphone.input = *input;
        }
        if (configuration_.capturesAudio) {
            auto input = movie->writer->addAudioInput(sound);
            if (!input) return input.error();
            movie->system.input = *input;
        }
        // The grabbing thread asks before each picture whether the movie has room for it; the
        // writing thread says when it has room again.
        movieIsFull_ = false;
        // A writer that failed lets pictures through again, so that the next one ends the movie.
        movie->writer->setReadinessHandler([this, writer = movie->writer.get(), input = movie->video] {
            if (writer->status() != media::MovieWriter::Status::writing || input->isReadyForMoreMediaData())
                movieIsFull_ = false;
        });
        if (!movie->writer->startWriting()) {
            return movie->writer->error().value_or(Error{"The movie could not be created."});
        }
        movie_ = std::move(movie);
        return {};
    }

    Error writerError(const std::string& what) const {
        const auto reason = movie_ ? movie_->writer->error() : std::nullopt;
        return Error{reason ? what + ": " + reason->message : what + "."};
    }

    // A movie asked to end lasts until the moment it was asked to, even when the last pictures before
    // it were dropped for an encoder that could not keep up: the last picture written stands until
    // then, as it does over a dropped picture anywhere else, so the movie is as long as the time it
    // was recording. A movie that ends on its own ends a picture's length after its last.
    MediaTime movieEnd(const Movie& movie) {
        MediaTime end =
            movie.last + MediaTime::fromSeconds(configuration_.minimumFrameInterval, 1'000'000'000);
        std::lock_guard lock(cutLock_);
        if (cutAt_ && *cutAt_ > end) end = *cutAt_;
        return end;
    }

    // Ends the attached output's movie, whole where the writer can, and reports its end: finished,
    // or failed with `failure`.
    // The movie's encoders are drained and its file closed on the finishing queue, so that the stream
    // can take the next output (the next segment of a take) at once.
    void endMovie(std::optional<Error> failure) {
        if (!attached_ || movieEnded_) return;
        movieEnded_ = true;
        std::unique_ptr<Movie> movie = std::move(movie_);
        if (movie && !movie->started) {
            movie->writer->cancelWriting();  // no picture came: no movie
            movie.reset();
        } else if (movie) {
            movie_ = std::move(movie);
            movie_->end = movieEnd(*movie_);
            // A source that stalled is silent up to the end of the picture.
            const MediaTime end = movie_->end;
            for (auto [track, name] :
                 {std::pair{&movie_->microphone, "microphone"}, std::pair{&movie_->system, "system sound"}}) {
                if (track->stalled && !fillStalledSound(*track, name, end) && !failure)
                    failure = writerError("The movie's sound could not be written");
            }
            movie = std::move(movie_);
        }
        movieIsFull_ = false;
        {
            std::lock_guard lock(cutLock_);
            attachedOutput_ = nullptr;
        }
        const int64_t dropped = droppedForMovie_.exchange(0);
        finish_.async([movie = std::shared_ptr<Movie>(std::move(movie)), output = std::move(attached_),
                       failure = std::move(failure), dropped]() mutable {
            if (movie) {
                movie->video->markAsFinished();
                if (movie->microphone.input) movie->microphone.input->markAsFinished();
                if (movie->system.input) movie->system.input->markAsFinished();
                movie->writer->endSession(movie->end);
                movie->writer->finishWriting();
                if (!failure && movie->writer->status() != media::MovieWriter::Status::completed) {
                    const auto reason = movie->writer->error();
                    failure = Error{reason ? "The movie could not be finished: " + reason->message
                                           : std::string("The movie could not be finished.")};
                }
                reportDroppedPictures(dropped, movie->pictures);
            }
            if (failure) {
                if (output->delegate().didFail) output->delegate().didFail(*output, std::move(*failure));
            } else if (output->delegate().didFinish) {
                output->delegate().didFinish(*output);
            }
        });
    }

    // The stream stops on its own: the movie is finished and both the output and the stream say why.
    void fail(Error error) {
        record_.async([this, error] { endMovie(error); });
        if (stopped_) stopped_(*this, error);
    }

    ContentFilter filter_;
    StreamConfiguration configuration_;
    StreamStopHandler stopped_;
    X11CaptureOptions options_;
    std::optional<double> failAfter_;
    std::shared_ptr<const CaptureClock> clock_;

    std::mutex mutex_;
    std::shared_ptr<ScreenOut> screen_;
    std::map<CaptureOutputType, SoundOut> sounds_;

    std::atomic<bool> running_{false};
    std::optional<media::PixelBufferPool> pool_;
    std::unique_ptr<SoundSource> microphone_;
    std::unique_ptr<SoundSource> system_;
    std::thread grabber_;

    // The recording queue's own.
    std::shared_ptr<RecordingOutput> attached_;
    std::unique_ptr<Movie> movie_;
    bool movieEnded_ = false;
    std::shared_ptr<ScreenOut> movieScreen_;  // the screen output the movie's pictures go to
    std::atomic<int> recordWaiting_{0};
    std::atomic<int64_t> droppedForMovie_{0};  // since the movie's first picture
    std::atomic<bool> movieIsFull_{false};     // the movie's encoder takes no picture now
    // The attached output as callers on other threads see it, and the stream time at which it was
    // asked to end.
    std::mutex cutLock_;
    const RecordingOutput* attachedOutput_ = nullptr;
    bool recorded_ = false;  // a recording output has been attached
    bool opening_ = false;   // its encoders are being opened
    std::optional<MediaTime> cutAt_;

    // Declared last, so that they are joined before the fields their work uses go.
    SerialQueue finish_{"works.kiv.capture.finishing"};
    SerialQueue record_{"works.kiv.capture.recording"};
    SerialQueue control_{"works.kiv.capture.stream"};
};

Result<std::shared_ptr<CaptureStream>> X11CaptureStreamMaker::makeStream(
    const ContentFilter& filter, const StreamConfiguration& configuration, StreamStopHandler stopped) {
    return std::shared_ptr<CaptureStream>(
        std::make_shared<X11CaptureStream>(filter, configuration, std::move(stopped), options_));
}

}  // namespace

std::shared_ptr<CaptureStreamMaker> makeX11CaptureStreams(X11CaptureOptions options) {
    return std::make_shared<X11CaptureStreamMaker>(std::move(options));
}

}  // namespace kiv::capture
