#pragma once
// A screen capture stream: the pictures of a content filter (a display, an area of it, or one
// window) and, when asked, the microphone and the system sound, handed to outputs on their own
// serial queues, and a recording output that writes them into a movie.
//
// Callbacks (the completions of start and stop, the recording output's delegate, the stream's stop
// handler) run on the stream's own threads; the receiver moves to its own thread itself.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kiv/capture/capture_clock.hpp"
#include "kiv/capture/screen_frame.hpp"
#include "kiv/capture/shareable_content.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media/audio_sample_buffer.hpp"
#include "kiv/media/movie_writer.hpp"

namespace kiv::capture {

struct StreamConfiguration {
    // The picture size in pixels; the captured content is scaled into it keeping its aspect.
    int64_t width = 0;
    int64_t height = 0;
    // Seconds between two pictures at the fastest.
    double minimumFrameInterval = 1.0 / 60;
    // Pictures that may wait for an output; later ones are dropped.
    int queueDepth = 6;
    bool showsCursor = false;
    // The system sound.
    bool capturesAudio = false;
    // X11 cannot leave one process's sound out of the sink monitor; kept for what callers ask.
    bool excludesCurrentProcessAudio = true;
    // The microphone to capture, by its id; none captures no microphone.
    std::optional<std::string> microphoneID;
    // Part of the display to capture, in points relative to the display's top-left corner; none
    // captures the filter's whole content.
    std::optional<foundation::Rect> sourceRect;
    int sampleRate = 48000;
    int channelCount = 2;

    bool operator==(const StreamConfiguration&) const = default;
};

struct RecordingOutputConfiguration {
    std::filesystem::path outputURL;
    media::MovieFileType fileType = media::MovieFileType::quickTimeMovie;
    media::VideoCodecType videoCodec = media::VideoCodecType::h264;
    // Above 0: the movie is written in fragments of about this many seconds, so a process that is
    // killed leaves a movie that plays up to its last fragment.
    double fragmentSeconds = 0;
};

class RecordingOutput;

// What a recording output reports, each on a thread of the stream.
struct RecordingOutputDelegate {
    std::function<void(const RecordingOutput&)> didStart;
    std::function<void(const RecordingOutput&)> didFinish;
    std::function<void(const RecordingOutput&, foundation::Error)> didFail;
};

// Writes the stream into one movie while it is attached: the movie starts at the next picture
// after attaching, and ends when the output is detached or the capture stops.
class RecordingOutput {
  public:
    RecordingOutput(RecordingOutputConfiguration configuration, RecordingOutputDelegate delegate);
    RecordingOutput(const RecordingOutput&) = delete;
    RecordingOutput& operator=(const RecordingOutput&) = delete;

    const RecordingOutputConfiguration& configuration() const { return configuration_; }
    const RecordingOutputDelegate& delegate() const { return delegate_; }
    // Unique in the process: callers tell outputs apart by it.
    uint64_t identity() const { return identity_; }

    // When the movie's first picture was taken, on the stream's clock: set by the stream before
    // didStart, so that a receiver that hears of the start late still knows when the movie began.
    struct Start {
        foundation::MediaTime time;
        std::shared_ptr<const CaptureClock> clock;
    };
    void setStart(Start start);
    std::optional<Start> start() const;
    // How long ago the movie's first picture was taken; none when the stream did not say.
    std::optional<double> secondsSinceStart() const;

  private:
    RecordingOutputConfiguration configuration_;
    RecordingOutputDelegate delegate_;
    uint64_t identity_;
    mutable std::mutex startLock_;
    std::optional<Start> start_;
};

class CaptureStream {
  public:
    using FrameHandler = std::function<void(const ScreenFrame&, CaptureOutputType)>;
    using SoundHandler = std::function<void(const media::AudioSampleBuffer&, CaptureOutputType)>;
    using Completion = std::function<void(foundation::Status)>;

    CaptureStream();
    virtual ~CaptureStream() = default;
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // Unique in the process.
    uint64_t identity() const { return identity_; }

    // The pictures go to `handler` on `queue`; one screen output at a time. The handler and the
    // queue must live until the capture has stopped (its completion waits for the last delivery).
    virtual foundation::Status addScreenOutput(FrameHandler handler, foundation::SerialQueue& queue) = 0;
    virtual foundation::Status removeScreenOutput() = 0;
    // The sound of `type` (microphone or audio, the system sound) goes to `handler` on `queue`.
    virtual foundation::Status addSoundOutput(CaptureOutputType type, SoundHandler handler,
                                              foundation::SerialQueue& queue) = 0;
    // Returns once the output has handled every block handed to it.
    virtual foundation::Status removeSoundOutput(CaptureOutputType type) = 0;
    // The clock the stream stamps its pictures and sound on; none when the stream cannot tell.
    virtual std::shared_ptr<const CaptureClock> synchronizationClock() const { return nullptr; }
    // One recording output at a time. Detaching ends its movie: didFinish (or didFail) follows.
    virtual foundation::Status addRecordingOutput(std::shared_ptr<RecordingOutput> output) = 0;
    virtual foundation::Status removeRecordingOutput(const RecordingOutput& output) = 0;

    // Starts the pictures and sound; `done` tells whether they started. A sound source that cannot
    // be opened fails the start.
    virtual void startCapture(Completion done) = 0;
    // Stops them; an attached output's movie, and one the stream ended on its own as it stopped, are
    // finished before `done` runs.
    virtual void stopCapture(Completion done) = 0;

  private:
    uint64_t identity_;
};

// Called when the stream stops on its own, with the reason.
using StreamStopHandler = std::function<void(const CaptureStream&, foundation::Error)>;

class CaptureStreamMaker {
  public:
    virtual ~CaptureStreamMaker() = default;
    virtual foundation::Result<std::shared_ptr<CaptureStream>> makeStream(
        const ContentFilter& filter, const StreamConfiguration& configuration, StreamStopHandler stopped) = 0;
};

// The software encoders' speed preset for what is recorded live (the screen and the camera): fast
// enough that a small machine encodes a screen and a camera at once as they come.
inline constexpr const char* kLiveEncoderPreset = "veryfast";

struct X11CaptureOptions {
    // As XOpenDisplay takes it; empty means $DISPLAY.
    std::string displayName;
    // The movie writer's own options (hardware encoder, encoder threads).
    media::MovieWriterOptions writer;
    // The libx264 speed preset of the movie.
    std::string encoderPreset = kLiveEncoderPreset;
    // Pictures of a window, or of a display without some applications' windows, are composed from
    // the windows' own contents where the server has the Composite extension; false copies the
    // screen as it is shown, as on a server without it.
    bool composeWindows = true;
    // The server writes each grab straight into the picture where the grab is the picture's size
    // (MIT-SHM 1.2); false copies every grab out of a shared image of the stream's own, as on a
    // server without it.
    bool serverWritesPictures = true;
};

// Streams of the X11 display: pictures grabbed with XShm, never with the pointer, scaled with
// libswscale. A window's pictures are its own contents, whatever covers it; a display's leave out
// the windows of the filter's excluded applications (known by _NET_WM_PID). Without Composite both
// copy the screen as shown, said once on standard error. KIV_TEST_SCREEN=fail-after:<seconds>
// makes every recording output fail that long after its start.
std::shared_ptr<CaptureStreamMaker> makeX11CaptureStreams(X11CaptureOptions options = {});

}  // namespace kiv::capture
