/*
 * Plays a capture session in memory: devices, inputs and outputs record what is asked of them, and
 * public settings make chosen steps fail. Devices come from the directory, are wrapped by
 * makeInput() and join the session through addInput(); each change of inputs or outputs is written
 * to a log and then linkOutputs() tells the movie outputs whether a camera is present. Frames are
 * pushed in by calling deliver() or deliverPreview(). Mutexes guard just the frame and preview
 * handlers, so the rest of the state expects one thread at a time.
 */
#include "kiv/capture/fake_camera_session.hpp"

#include <algorithm>

namespace kiv::capture {

namespace {

class FakeCaptureInput final : public CaptureInput {
  public:
    explicit FakeCaptureInput(std::shared_ptr<CaptureDevice> device) : device_(std::move(device)) {}
    std::shared_ptr<CaptureDevice> device() const override { return device_; }

  private:
    std::shared_ptr<CaptureDevice> device_;
};

// The id of a movie output's video connection.
constexpr uint64_t kFakeMovieVideoConnection = 1;

// Supplies the word that addOutput() and removeOutput() write to the change log.
std::string outputName(const std::shared_ptr<CaptureOutput>& output) {
    if (dynamic_cast<const MovieFileOutput*>(output.get())) return "movie";
    if (dynamic_cast<const FrameOutput*>(output.get())) return "frames";
    return "other";
}

}  // namespace

FakeCaptureDevice::FakeCaptureDevice(Description description)
    : description_(std::move(description)), activeFormat_(description_.activeFormat) {}

// The description names these formats by index, and an index past the end is ignored: with two
// formats and indices 1 and 5, only the second format matches. Formats are compared by value.
bool FakeCaptureDevice::canVaryFrameRate(const CameraFormat& format) const {
    for (size_t index : description_.autoFrameRateFormats) {
        if (index < description_.formats.size() && description_.formats[index] == format) return true;
    }
    return false;
}

// A set lockError is returned before anything changes, so failed attempts are not counted. The
// lock is a flag, not a depth: a second acquire succeeds, and one release ends both.
foundation::Status FakeCaptureDevice::acquireLock() {
    if (lockError) return *lockError;
    locked_ = true;
    ++lockCount_;
    return {};
}

void FakeCaptureDevice::releaseLock() {
    locked_ = false;
}

// The setters ask this first: without the lock the change is dropped and counted, so a caller that
// forgot to lock can be detected.
bool FakeCaptureDevice::change() {
    if (!locked_) ++unlockedChanges_;
    return locked_;
}

void FakeCaptureDevice::selectFormat(const CameraFormat& format) {
    if (change()) activeFormat_ = format;
}

void FakeCaptureDevice::setFrameRateVaries(bool enabled) {
    if (change()) autoFrameRate_ = enabled;
}

void FakeCaptureDevice::setFrameDurations(const foundation::MediaTime& shortest,
                                          const foundation::MediaTime& longest) {
    // One check covers both durations, so an unlocked call counts once.
    if (!change()) return;
    shortestFrameDuration_ = shortest;
    longestFrameDuration_ = longest;
}

// Adding an id again replaces the directory's entry, while holders of the earlier device keep
// their object.
std::shared_ptr<FakeCaptureDevice> FakeCaptureDeviceDirectory::addCamera(
    FakeCaptureDevice::Description description) {
    auto device = std::make_shared<FakeCaptureDevice>(std::move(description));
    cameras_[device->uniqueID()] = device;
    return device;
}

// The empty format list is what makes linkOutputs() treat the device as a microphone.
std::shared_ptr<FakeCaptureDevice> FakeCaptureDeviceDirectory::addMicrophone(std::string uniqueID,
                                                                             std::string name) {
    auto device = std::make_shared<FakeCaptureDevice>(
        FakeCaptureDevice::Description{std::move(uniqueID), std::move(name), "pulse", {}, std::nullopt, {}});
    microphones_[device->uniqueID()] = device;
    return device;
}

std::shared_ptr<CaptureDevice> FakeCaptureDeviceDirectory::camera(const std::string& uniqueID) const {
    auto found = cameras_.find(uniqueID);
    return found == cameras_.end() ? nullptr : found->second;
}

std::shared_ptr<CaptureDevice> FakeCaptureDeviceDirectory::microphone(const std::string& uniqueID) const {
    auto found = microphones_.find(uniqueID);
    return found == microphones_.end() ? nullptr : found->second;
}

// There is a video connection only while the session has a camera and offersVideoConnection is
// set; any other medium gets none.
std::optional<CaptureConnection> FakeMovieFileOutput::connection(CaptureConnection::Media media) const {
    if (media == CaptureConnection::Media::video) {
        if (!hasVideoInput_ || !offersVideoConnection) return std::nullopt;
        return CaptureConnection{media, kFakeMovieVideoConnection};
    }
    return std::nullopt;
}

void FakeMovieFileOutput::setVideoSettings(const VideoOutputSettings& settings,
                                           const CaptureConnection& connection) {
    settings_[connection.id] = settings;
}

std::optional<VideoOutputSettings> FakeMovieFileOutput::videoSettings(
    const CaptureConnection& connection) const {
    auto found = settings_.find(connection.id);
    if (found == settings_.end()) return std::nullopt;
    return found->second;
}

void FakeMovieFileOutput::note(const std::filesystem::path& file,
                               std::shared_ptr<MovieRecordingObserver> observer, bool holding) {
    file_ = file;
    observer_ = std::move(observer);
    held = holding;
    recording_ = true;
}

void FakeFrameOutput::setFrameHandler(FrameHandler handler, foundation::SerialQueue* queue) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    // Without a handler the queue pointer is dropped too, so the output does not hold on to a
    // queue it no longer uses.
    queue_ = handler_ ? queue : nullptr;
}

bool FakeFrameOutput::hasHandler() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
}

// Returns true once the handler has run. The handler is called outside the mutex, so it may
// replace or clear itself.
bool FakeFrameOutput::deliver(const VideoFrameView& frame) {
    FrameHandler handler;
    foundation::SerialQueue* queue = nullptr;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
        queue = queue_;
    }
    if (!handler) return false;
    if (queue) {
        // Waits for the queue, because the lambda refers to the caller's frame and the local
        // handler.
        queue->sync([&] { handler(frame); });
    } else {
        handler(frame);
    }
    return true;
}

FakeCaptureSession::FakeCaptureSession() : clock_(CaptureClock::host()) {}

// A device whose id is in inputErrors gets that error, which lets a failure be set up for one
// device and not another.
foundation::Result<std::shared_ptr<CaptureInput>> FakeCaptureSession::makeInput(
    std::shared_ptr<CaptureDevice> device) {
    if (!device) return foundation::Error{"There is no device to capture from."};
    auto refused = inputErrors.find(device->uniqueID());
    if (refused != inputErrors.end()) return refused->second;
    return std::shared_ptr<CaptureInput>(std::make_shared<FakeCaptureInput>(std::move(device)));
}

std::shared_ptr<MovieFileOutput> FakeCaptureSession::makeMovieFileOutput() {
    return std::make_shared<FakeMovieFileOutput>();
}

std::shared_ptr<FrameOutput> FakeCaptureSession::makeFrameOutput() {
    return std::make_shared<FakeFrameOutput>(framePixelFormats);
}

void FakeCaptureSession::beginChanges() {
    ++batchDepth_;
}

// Only the commit that closes the outermost batch counts: two begins and two commits take the
// depth from 2 to 0 and add one to commits_. A commit without a begin is ignored.
void FakeCaptureSession::commitChanges() {
    if (batchDepth_ == 0) return;
    if (--batchDepth_ == 0) ++commits_;
}

bool FakeCaptureSession::canAddInput(const std::shared_ptr<CaptureInput>& input) const {
    if (!input || std::find(inputs_.begin(), inputs_.end(), input) != inputs_.end()) return false;
    return !refusedInputs.contains(input->device()->uniqueID());
}

// An input that canAddInput() refuses is dropped silently and leaves no entry in the change log.
void FakeCaptureSession::addInput(std::shared_ptr<CaptureInput> input) {
    if (!canAddInput(input)) return;
    changes_.push_back("add input " + input->device()->uniqueID());
    inputs_.push_back(std::move(input));
    linkOutputs();
}

void FakeCaptureSession::removeInput(const std::shared_ptr<CaptureInput>& input) {
    auto found = std::find(inputs_.begin(), inputs_.end(), input);
    if (found == inputs_.end()) return;
    changes_.push_back("remove input " + input->device()->uniqueID());
    inputs_.erase(found);
    linkOutputs();
}

// The two refusal switches apply by kind of output; an output of another kind is refused only when
// it is null or already added.
bool FakeCaptureSession::canAddOutput(const std::shared_ptr<CaptureOutput>& output) const {
    if (!output || std::find(outputs_.begin(), outputs_.end(), output) != outputs_.end()) return false;
    if (dynamic_cast<const MovieFileOutput*>(output.get())) return !refuseMovieOutput;
    if (dynamic_cast<const FrameOutput*>(output.get())) return !refuseFrameOutput;
    return true;
}

void FakeCaptureSession::addOutput(std::shared_ptr<CaptureOutput> output) {
    if (!canAddOutput(output)) return;
    // Logged before the move, which leaves `output` null.
    changes_.push_back("add output " + outputName(output));
    outputs_.push_back(std::move(output));
    linkOutputs();
}

void FakeCaptureSession::removeOutput(const std::shared_ptr<CaptureOutput>& output) {
    auto found = std::find(outputs_.begin(), outputs_.end(), output);
    if (found == outputs_.end()) return;
    changes_.push_back("remove output " + outputName(output));
    // linkOutputs() visits only outputs still in the session, so the one leaving has to be cleared
    // here or it would go on offering a video connection.
    if (auto* movie = dynamic_cast<FakeMovieFileOutput*>(output.get())) movie->hasVideoInput_ = false;
    outputs_.erase(found);
    linkOutputs();
}

std::vector<std::string> FakeCaptureSession::inputIDs() const {
    std::vector<std::string> ids;
    for (const auto& input : inputs_) ids.push_back(input->device()->uniqueID());
    return ids;
}

// Recomputes the flag from all inputs each time, so it does not matter whether the camera or the
// output was added first.
void FakeCaptureSession::linkOutputs() {
    // A camera is an input whose device has formats; microphones have none.
    const bool video = std::any_of(inputs_.begin(), inputs_.end(),
                                   [](const auto& input) { return !input->device()->formats().empty(); });
    for (const auto& output : outputs_) {
        if (auto* movie = dynamic_cast<FakeMovieFileOutput*>(output.get())) movie->hasVideoInput_ = video;
    }
}

void FakeCaptureSession::setPreviewHandler(FrameOutput::FrameHandler handler) {
    std::lock_guard lock(previewMutex_);
    previewHandler_ = std::move(handler);
}

// Runs the handler on the calling thread, from a copy, so that it may call setPreviewHandler()
// itself.
bool FakeCaptureSession::deliverPreview(const VideoFrameView& frame) {
    FrameOutput::FrameHandler handler;
    {
        std::lock_guard lock(previewMutex_);
        handler = previewHandler_;
    }
    if (!handler) return false;
    handler(frame);
    return true;
}

}  // namespace kiv::capture
