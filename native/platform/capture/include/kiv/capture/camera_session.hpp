#pragma once
// A camera capture session: devices feed it through inputs, and outputs take what it captures
// (a movie file, or the frames themselves). Changes are batched between beginChanges() and
// commitChanges(); a batch may add and remove inputs and outputs in any order and the
// session takes them as one change when the batch is committed.
//
// The session's objects are used from one thread at a time (the camera owner's serial queue);
// only the observers' and frame handlers' calls arrive elsewhere (see their notes).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/capture/camera_list.hpp"
#include "kiv/capture/capture_clock.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/media_time.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::capture {

// A device a session can capture from: a camera, or a microphone (which has no formats and cannot
// be configured).
class CaptureDevice {
  public:
    virtual ~CaptureDevice() = default;

    virtual std::string uniqueID() const = 0;
    virtual std::string localizedName() const = 0;
    // What the device says it is: "v4l2", "synthetic", "pulse", ...
    virtual std::string deviceType() const = 0;

    virtual std::vector<CameraFormat> formats() const = 0;
    virtual std::optional<CameraFormat> activeFormat() const = 0;
    // Whether the device may lower its frame rate by itself in this format (in poor light).
    virtual bool canVaryFrameRate(const CameraFormat& format) const = 0;

    // The exclusive right to change the device; fails when another holder has it. The setters
    // below need it.
    virtual foundation::Status acquireLock() = 0;
    virtual void releaseLock() = 0;

    virtual void selectFormat(const CameraFormat& format) = 0;
    virtual void setFrameRateVaries(bool enabled) = 0;
    // Bounds the frame rate by the shortest and the longest time between two frames (both the
    // same: a fixed rate).
    virtual void setFrameDurations(const foundation::MediaTime& shortest,
                                   const foundation::MediaTime& longest) = 0;
};

// Finds devices by their unique id and makes inputs of them.
class CaptureDeviceDirectory {
  public:
    virtual ~CaptureDeviceDirectory() = default;

    virtual std::shared_ptr<CaptureDevice> camera(const std::string& uniqueID) const = 0;
    virtual std::shared_ptr<CaptureDevice> microphone(const std::string& uniqueID) const = 0;
};

// A device feeding a session. Making one opens the device, which may fail.
class CaptureInput {
  public:
    virtual ~CaptureInput() = default;
    virtual std::shared_ptr<CaptureDevice> device() const = 0;
};

class CaptureOutput {
  public:
    virtual ~CaptureOutput() = default;
};

// What a movie's video is encoded as: the codec's four-character code and the picture size.
struct VideoOutputSettings {
    uint32_t codecType = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const VideoOutputSettings&) const = default;
};

// The link between a session's input of one media kind and an output.
struct CaptureConnection {
    enum class Media { video, audio };
    Media media = Media::video;
    uint64_t id = 0;
    bool operator==(const CaptureConnection&) const = default;
};

// Told about one recording of a movie file output. The calls arrive on a thread of the output's
// own; neither comes twice for one recording, and the finish call always comes last.
class MovieRecordingObserver {
  public:
    virtual ~MovieRecordingObserver() = default;
    // The first sample reached the file; `firstSampleTime` is on the session's synchronisation
    // clock.
    virtual void recordingStarted(const std::filesystem::path& file,
                                  const foundation::MediaTime& firstSampleTime) = 0;
    // The file is closed. An error may still leave a playable movie; `finishedSuccessfully` says
    // so.
    virtual void recordingFinished(const std::filesystem::path& file,
                                   const std::optional<foundation::Error>& error,
                                   bool finishedSuccessfully) = 0;
    // The file could not be written (a full disk): the recording ends, and recordingFinished
    // follows with the error. Comes before that callback.
    virtual void writingFailed(const std::filesystem::path& file, const foundation::Error& error) {
        (void)file;
        (void)error;
    }
};

// Records what the session captures into a movie file, one file at a time.
class MovieFileOutput : public CaptureOutput {
  public:
    // The connection that carries video into this output; none while the session has no video
    // input, or while the output is not in a session.
    virtual std::optional<CaptureConnection> connection(CaptureConnection::Media media) const = 0;
    virtual void setVideoSettings(const VideoOutputSettings& settings,
                                  const CaptureConnection& connection) = 0;
    virtual std::optional<VideoOutputSettings> videoSettings(const CaptureConnection& connection) const = 0;
    // How often the movie is made readable while it is written (so a crash loses at most this).
    virtual void setFragmentInterval(const foundation::MediaTime& interval) = 0;
    virtual foundation::MediaTime fragmentInterval() const = 0;

    virtual void startRecording(const std::filesystem::path& file,
                                std::shared_ptr<MovieRecordingObserver> observer) = 0;
    // Starts a recording as startRecording() does, but its movie waits for beginRecording(): the
    // encoders open meanwhile, so that the movie can begin with the first picture taken after it.
    // An output that cannot wait begins at once.
    virtual void prepareRecording(const std::filesystem::path& file,
                                  std::shared_ptr<MovieRecordingObserver> observer) {
        startRecording(file, std::move(observer));
    }
    // Lets the movie of a prepared recording begin; nothing for one that was not held.
    virtual void beginRecording() {}
    virtual void stopRecording() = 0;
    // Stops as stopRecording() does, the movie ending at `cutAt` on the session's clock: the last
    // picture taken before it lasts until then. An output that cannot cut stops now.
    virtual void stopRecordingAt(const foundation::MediaTime& cutAt) {
        (void)cutAt;
        stopRecording();
    }
    virtual bool isRecording() const = 0;
};

// One plane of a frame in memory: `byteSize` bytes from `base`, `height` rows of `bytesPerRow`.
struct FramePlane {
    const uint8_t* base = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    size_t bytesPerRow = 0;
    size_t byteSize = 0;
};

// A frame as its pixels lie in memory, valid for the duration of the call that hands it over.
// BGRA has one plane; the 4:2:0 formats ('420v', '420f') a luma plane and a plane of interleaved
// chroma pairs.
struct VideoFrameView {
    uint32_t pixelFormat = 0;
    std::vector<FramePlane> planes;
};

// Hands the session's frames to a handler as they come.
class FrameOutput : public CaptureOutput {
  public:
    using FrameHandler = std::function<void(const VideoFrameView& frame)>;

    // The pixel formats the output can deliver, the preferred first.
    virtual std::vector<uint32_t> pixelFormats() const = 0;
    virtual void setPixelFormat(uint32_t pixelFormat) = 0;
    virtual std::optional<uint32_t> pixelFormat() const = 0;
    // Whether frames that arrive while the handler is still busy are dropped rather than queued.
    virtual void setDropsLateFrames(bool discard) = 0;
    // The handler is called on `queue`, which must outlive the output or a later
    // setFrameHandler(); an empty handler detaches it.
    virtual void setFrameHandler(FrameHandler handler, foundation::SerialQueue* queue) = 0;
};

class CaptureSession {
  public:
    virtual ~CaptureSession() = default;

    // Creating an input opens its device; a device that cannot be opened fails with the reason.
    virtual foundation::Result<std::shared_ptr<CaptureInput>> makeInput(
        std::shared_ptr<CaptureDevice> device) = 0;
    virtual std::shared_ptr<MovieFileOutput> makeMovieFileOutput() = 0;
    virtual std::shared_ptr<FrameOutput> makeFrameOutput() = 0;

    virtual void beginChanges() = 0;
    virtual void commitChanges() = 0;

    virtual std::vector<std::shared_ptr<CaptureInput>> inputs() const = 0;
    virtual std::vector<std::shared_ptr<CaptureOutput>> outputs() const = 0;
    virtual bool canAddInput(const std::shared_ptr<CaptureInput>& input) const = 0;
    virtual void addInput(std::shared_ptr<CaptureInput> input) = 0;
    virtual void removeInput(const std::shared_ptr<CaptureInput>& input) = 0;
    virtual bool canAddOutput(const std::shared_ptr<CaptureOutput>& output) const = 0;
    virtual void addOutput(std::shared_ptr<CaptureOutput> output) = 0;
    virtual void removeOutput(const std::shared_ptr<CaptureOutput>& output) = 0;

    virtual bool isRunning() const = 0;
    // Blocks until the devices deliver, or until they have failed to.
    virtual void start() = 0;
    virtual void stop() = 0;

    // The clock the session stamps its samples on.
    virtual std::shared_ptr<const CaptureClock> clock() const = 0;

    // Hands every frame the running session captures to `handler` (BGRA or 4:2:0), on a capture
    // thread and without waiting for the session's owner, whatever the outputs are; an empty handler
    // detaches it. For a live picture: the handler must return quickly. Callable from any thread.
    virtual void setPreviewHandler(FrameOutput::FrameHandler handler) { (void)handler; }
};

}  // namespace kiv::capture
