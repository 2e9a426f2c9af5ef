#pragma once
// A camera session that runs without devices, for tests: every refusal a real session can give is
// switched on by a flag, and everything done to the session and its devices is kept to be read
// back. Frames are pushed into its frame outputs by hand.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kiv/capture/camera_session.hpp"

namespace kiv::capture {

class FakeCaptureDevice final : public CaptureDevice {
  public:
    struct Description {
        std::string uniqueID;
        std::string localizedName;
        std::string deviceType = "synthetic";
        std::vector<CameraFormat> formats;
        std::optional<CameraFormat> activeFormat;
        // Formats (by index into `formats`) in which the device may lower its own frame rate.
        std::set<size_t> autoFrameRateFormats;
    };

    explicit FakeCaptureDevice(Description description);

    std::string uniqueID() const override { return description_.uniqueID; }
    std::string localizedName() const override { return description_.localizedName; }
    std::string deviceType() const override { return description_.deviceType; }
    std::vector<CameraFormat> formats() const override { return description_.formats; }
    std::optional<CameraFormat> activeFormat() const override { return activeFormat_; }
    bool canVaryFrameRate(const CameraFormat& format) const override;

    foundation::Status acquireLock() override;
    void releaseLock() override;
    void selectFormat(const CameraFormat& format) override;
    void setFrameRateVaries(bool enabled) override;
    void setFrameDurations(const foundation::MediaTime& shortest,
                           const foundation::MediaTime& longest) override;

    // Refusals.
    std::optional<foundation::Error> lockError;

    // What was done. The setters record only while the device is locked (a setter called without
    // the lock counts in `unlockedChanges`).
    bool locked() const { return locked_; }
    int lockCount() const { return lockCount_; }
    int unlockedChanges() const { return unlockedChanges_; }
    std::optional<bool> frameRateVaries() const { return autoFrameRate_; }
    std::optional<foundation::MediaTime> shortestFrameDuration() const { return shortestFrameDuration_; }
    std::optional<foundation::MediaTime> longestFrameDuration() const { return longestFrameDuration_; }

  private:
    bool change();

    Description description_;
    std::optional<CameraFormat> activeFormat_;
    bool locked_ = false;
    int lockCount_ = 0;
    int unlockedChanges_ = 0;
    std::optional<bool> autoFrameRate_;
    std::optional<foundation::MediaTime> shortestFrameDuration_;
    std::optional<foundation::MediaTime> longestFrameDuration_;
};

class FakeCaptureDeviceDirectory final : public CaptureDeviceDirectory {
  public:
    std::shared_ptr<FakeCaptureDevice> addCamera(FakeCaptureDevice::Description description);
    std::shared_ptr<FakeCaptureDevice> addMicrophone(std::string uniqueID, std::string name = "Microphone");

    std::shared_ptr<CaptureDevice> camera(const std::string& uniqueID) const override;
    std::shared_ptr<CaptureDevice> microphone(const std::string& uniqueID) const override;

  private:
    std::map<std::string, std::shared_ptr<FakeCaptureDevice>> cameras_;
    std::map<std::string, std::shared_ptr<FakeCaptureDevice>> microphones_;
};

class FakeMovieFileOutput final : public MovieFileOutput {
  public:
    std::optional<CaptureConnection> connection(CaptureConnection::Media media) const override;
    void setVideoSettings(const VideoOutputSettings& settings, const CaptureConnection& connection) override;
    std::optional<VideoOutputSettings> videoSettings(const CaptureConnection& connection) const override;
    void setFragmentInterval(const foundation::MediaTime& interval) override { fragmentInterval_ = interval; }
    foundation::MediaTime fragmentInterval() const override { return fragmentInterval_; }

    // Recording only notes the file and the observer; a test calls the observer itself. The
    // recorder calls from its session's queue while a test watches isRecording() from its own
    // thread: the file, the observer and `held` are in place before the output counts as
    // recording.
    void startRecording(const std::filesystem::path& file,
                        std::shared_ptr<MovieRecordingObserver> observer) override {
        note(file, std::move(observer), false);
    }
    // A prepared recording is held until beginRecording().
    void prepareRecording(const std::filesystem::path& file,
                          std::shared_ptr<MovieRecordingObserver> observer) override {
        note(file, std::move(observer), true);
    }
    void beginRecording() override { held = false; }
    std::atomic<bool> held = false;
    // With `finishesSlowly` the output goes on finishing its movie after the stop (it still counts
    // as recording) until the test calls finishSlowRecording().
    void stopRecording() override { recording_ = finishesSlowly.load(); }
    void stopRecordingAt(const foundation::MediaTime& cutAt) override {
        lastCut = cutAt;
        stopRecording();
    }
    // Where the last stop asked the movie to end.
    std::optional<foundation::MediaTime> lastCut;
    void finishSlowRecording() { recording_ = false; }
    std::atomic<bool> finishesSlowly = false;
    bool isRecording() const override { return recording_; }
    const std::filesystem::path& recordingFile() const { return file_; }
    const std::shared_ptr<MovieRecordingObserver>& observer() const { return observer_; }

    // The video connection the output has while it is in a session with a camera input; a test
    // clears it to make the output have none.
    bool offersVideoConnection = true;

  private:
    friend class FakeCaptureSession;

    bool hasVideoInput_ = false;
    std::map<uint64_t, VideoOutputSettings> settings_;
    foundation::MediaTime fragmentInterval_ = foundation::MediaTime::make(10, 1);
    void note(const std::filesystem::path& file, std::shared_ptr<MovieRecordingObserver> observer,
              bool holding);

    std::atomic<bool> recording_ = false;
    std::filesystem::path file_;
    std::shared_ptr<MovieRecordingObserver> observer_;
};

class FakeFrameOutput final : public FrameOutput {
  public:
    explicit FakeFrameOutput(std::vector<uint32_t> pixelFormats) : pixelFormats_(std::move(pixelFormats)) {}

    std::vector<uint32_t> pixelFormats() const override { return pixelFormats_; }
    void setPixelFormat(uint32_t pixelFormat) override { pixelFormat_ = pixelFormat; }
    std::optional<uint32_t> pixelFormat() const override { return pixelFormat_; }
    void setDropsLateFrames(bool discard) override { discardsLateFrames_ = discard; }
    void setFrameHandler(FrameHandler handler, foundation::SerialQueue* queue) override;

    bool discardsLateFrames() const { return discardsLateFrames_; }
    bool hasHandler() const;
    // Hands a frame to the handler on its queue and waits for it; false without a handler.
    bool deliver(const VideoFrameView& frame);

  private:
    std::vector<uint32_t> pixelFormats_;
    std::optional<uint32_t> pixelFormat_;
    bool discardsLateFrames_ = false;
    mutable std::mutex mutex_;
    FrameHandler handler_;
    foundation::SerialQueue* queue_ = nullptr;
};

class FakeCaptureSession final : public CaptureSession {
  public:
    FakeCaptureSession();

    foundation::Result<std::shared_ptr<CaptureInput>> makeInput(
        std::shared_ptr<CaptureDevice> device) override;
    std::shared_ptr<MovieFileOutput> makeMovieFileOutput() override;
    std::shared_ptr<FrameOutput> makeFrameOutput() override;

    void beginChanges() override;
    void commitChanges() override;

    std::vector<std::shared_ptr<CaptureInput>> inputs() const override { return inputs_; }
    std::vector<std::shared_ptr<CaptureOutput>> outputs() const override { return outputs_; }
    bool canAddInput(const std::shared_ptr<CaptureInput>& input) const override;
    void addInput(std::shared_ptr<CaptureInput> input) override;
    void removeInput(const std::shared_ptr<CaptureInput>& input) override;
    bool canAddOutput(const std::shared_ptr<CaptureOutput>& output) const override;
    void addOutput(std::shared_ptr<CaptureOutput> output) override;
    void removeOutput(const std::shared_ptr<CaptureOutput>& output) override;

    bool isRunning() const override { return running_; }
    void start() override { running_ = true; }
    void stop() override { running_ = false; }

    std::shared_ptr<const CaptureClock> clock() const override { return clock_; }

    void setPreviewHandler(FrameOutput::FrameHandler handler) override;
    // Hands a frame to the preview handler on the calling thread; false without one.
    bool deliverPreview(const VideoFrameView& frame);

    // Refusals, by device id: making an input fails with `inputErrors`' error, adding it is refused
    // for the ids in `refusedInputs`. `refuseMovieOutput` and `refuseFrameOutput` refuse adding
    // an output of that kind.
    std::map<std::string, foundation::Error> inputErrors;
    std::set<std::string> refusedInputs;
    bool refuseMovieOutput = false;
    bool refuseFrameOutput = false;
    // The pixel formats new frame outputs offer.
    std::vector<uint32_t> framePixelFormats;

    // What was done.
    bool inBatch() const { return batchDepth_ > 0; }
    int commits() const { return commits_; }
    // Every add and remove, outside a batch included, as "add input <id>", "remove output movie", ...
    const std::vector<std::string>& changes() const { return changes_; }
    // The device ids of the inputs, in order.
    std::vector<std::string> inputIDs() const;

  private:
    void linkOutputs();

    int batchDepth_ = 0;
    int commits_ = 0;
    bool running_ = false;
    std::vector<std::shared_ptr<CaptureInput>> inputs_;
    std::vector<std::shared_ptr<CaptureOutput>> outputs_;
    std::vector<std::string> changes_;
    std::shared_ptr<const CaptureClock> clock_;
    std::mutex previewMutex_;
    FrameOutput::FrameHandler previewHandler_;
};

}  // namespace kiv::capture
