#include "kiv/capture/linux_camera_session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "kiv/capture/capture_stream.hpp"
#include "kiv/capture/microphone.hpp"
#include "kiv/capture/v4l2_camera_capture.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/log.hpp"
#include "kiv/media/movie_writer.hpp"
#include "kiv/media/pixel_buffer.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

namespace kiv::capture {
namespace {

using foundation::Error;
using foundation::MediaTime;

// A camera of the list as a session sees it: the format and frame rate its owner set.
class ListedCamera final : public CaptureDevice {
  public:
    explicit ListedCamera(std::shared_ptr<CameraDevice> camera) : camera_(std::move(camera)) {}

    std::string uniqueID() const override { return camera_->uniqueID(); }
    std::string localizedName() const override { return camera_->localizedName(); }
    std::string deviceType() const override { return camera_->synthetic() ? "synthetic" : "v4l2"; }
    std::vector<CameraFormat> formats() const override { return camera_->formats(); }
    std::optional<CameraFormat> activeFormat() const override {
        std::lock_guard lock(mutex_);
        return selected_ ? selected_ : camera_->activeFormat();
    }
    bool canVaryFrameRate(const CameraFormat&) const override { return false; }

    foundation::Status acquireLock() override {
        std::lock_guard lock(mutex_);
        if (locked_) return Error{"The camera is being changed by another owner."};
        locked_ = true;
        return {};
    }
    void releaseLock() override {
        std::lock_guard lock(mutex_);
        locked_ = false;
    }
    void selectFormat(const CameraFormat& format) override {
        std::lock_guard lock(mutex_);
        selected_ = format;
    }
    void setFrameRateVaries(bool) override {}
    void setFrameDurations(const MediaTime& shortest, const MediaTime&) override {
        std::lock_guard lock(mutex_);
        frameDuration_ = shortest;
    }

    const std::optional<SyntheticCameraKind>& synthetic() const { return camera_->synthetic(); }
    const std::string& devicePath() const { return camera_->devicePath(); }
    // Seconds between two frames: the fixed duration set, else the format's highest rate.
    double frameDuration() const {
        std::lock_guard lock(mutex_);
        if (frameDuration_ && frameDuration_->seconds() > 0) return frameDuration_->seconds();
        const auto format = selected_ ? selected_ : camera_->activeFormat();
        double rate = 30;
        if (format && !format->frameRateRanges.empty()) rate = format->frameRateRanges.front().maxFrameRate;
        return 1.0 / std::max(rate, 1.0);
    }

  private:
    std::shared_ptr<CameraDevice> camera_;
    mutable std::mutex mutex_;
    bool locked_ = false;
    std::optional<CameraFormat> selected_;
    std::optional<MediaTime> frameDuration_;
};

// A microphone of the machine's list (synthetic or the sound server's): no formats, nothing to set.
class ListedMicrophone final : public CaptureDevice {
  public:
    explicit ListedMicrophone(Microphone microphone) : microphone_(std::move(microphone)) {}

    std::string uniqueID() const override { return microphone_.id; }
    std::string localizedName() const override { return microphone_.name; }
    std::string deviceType() const override { return "pulse"; }
    std::vector<CameraFormat> formats() const override { return {}; }
    std::optional<CameraFormat> activeFormat() const override { return std::nullopt; }
    bool canVaryFrameRate(const CameraFormat&) const override { return false; }
    foundation::Status acquireLock() override { return {}; }
    void releaseLock() override {}
    void selectFormat(const CameraFormat&) override {}
    void setFrameRateVaries(bool) override {}
    void setFrameDurations(const MediaTime&, const MediaTime&) override {}

  private:
    Microphone microphone_;
};

class ListDirectory final : public CaptureDeviceDirectory {
  public:
    explicit ListDirectory(std::shared_ptr<CameraList> cameras) : cameras_(std::move(cameras)) {}

    std::shared_ptr<CaptureDevice> camera(const std::string& uniqueID) const override {
        const auto device = cameras_->device(uniqueID);
        if (!device || !device->isConnected()) return nullptr;
        std::lock_guard lock(mutex_);
        // One object a camera, so its owner's settings and lock stay with it.
        auto& known = known_[uniqueID];
        if (!known || known->first != device)
            known = std::make_shared<Known>(device, std::make_shared<ListedCamera>(device));
        return known->second;
    }
    std::shared_ptr<CaptureDevice> microphone(const std::string& uniqueID) const override {
        auto listed = listMicrophones();
        if (!listed) return nullptr;
        for (auto& microphone : listed->microphones) {
            if (microphone.id == uniqueID) return std::make_shared<ListedMicrophone>(std::move(microphone));
        }
        return nullptr;
    }

  private:
    using Known = std::pair<std::shared_ptr<CameraDevice>, std::shared_ptr<ListedCamera>>;
    std::shared_ptr<CameraList> cameras_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::shared_ptr<Known>> known_;
};

class DeviceInput final : public CaptureInput {
  public:
    explicit DeviceInput(std::shared_ptr<CaptureDevice> device) : device_(std::move(device)) {}
    std::shared_ptr<CaptureDevice> device() const override { return device_; }

  private:
    std::shared_ptr<CaptureDevice> device_;
};

std::optional<media::VideoCodecType> codecOf(uint32_t codecType) {
    if (codecType == foundation::fourCharCode("avc1")) return media::VideoCodecType::h264;
    if (codecType == foundation::fourCharCode("apcn")) return media::VideoCodecType::proRes422;
    if (codecType == foundation::fourCharCode("apch")) return media::VideoCodecType::proRes422HQ;
    return std::nullopt;
}

constexpr uint64_t kMovieVideoConnection = 1;
constexpr uint64_t kMovieAudioConnection = 2;

class MovieOutput final : public MovieFileOutput {
  public:
    std::optional<CaptureConnection> connection(CaptureConnection::Media media) const override {
        std::lock_guard lock(mutex_);
        if (media == CaptureConnection::Media::audio)
            return hasSoundInput_ ? std::optional(CaptureConnection{media, kMovieAudioConnection})
                                  : std::nullopt;
        if (!hasVideoInput_) return std::nullopt;
        return CaptureConnection{media, kMovieVideoConnection};
    }
    void setVideoSettings(const VideoOutputSettings& settings, const CaptureConnection& connection) override {
        std::lock_guard lock(mutex_);
        if (connection.id == kMovieVideoConnection) settings_ = settings;
    }
    std::optional<VideoOutputSettings> videoSettings(const CaptureConnection& connection) const override {
        std::lock_guard lock(mutex_);
        if (connection.id != kMovieVideoConnection) return std::nullopt;
        return settings_;
    }
    void setFragmentInterval(const MediaTime& interval) override {
        std::lock_guard lock(mutex_);
        fragmentInterval_ = interval;
    }
    MediaTime fragmentInterval() const override {
        std::lock_guard lock(mutex_);
        return fragmentInterval_;
    }

    void startRecording(const std::filesystem::path& file,
                        std::shared_ptr<MovieRecordingObserver> observer) override {
        start(file, std::move(observer), false);
    }
    void prepareRecording(const std::filesystem::path& file,
                          std::shared_ptr<MovieRecordingObserver> observer) override {
        start(file, std::move(observer), true);
    }
    void beginRecording() override {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    void stopRecording() override {
        std::unique_lock lock(mutex_);
        finish(lock, std::nullopt, std::nullopt);
    }
    void stopRecordingAt(const MediaTime& cutAt) override {
        std::unique_lock lock(mutex_);
        finish(lock, std::nullopt, cutAt);
    }
    // Ends a recording because the camera failed: the movie is closed with what it has, and the
    // recording finishes with `failure` (marked finished cleanly when the movie closed whole).
    void fail(const Error& failure) {
        std::unique_lock lock(mutex_);
        finish(lock, failure, std::nullopt);
    }
    bool isRecording() const override {
        std::lock_guard lock(mutex_);
        return recording_;
    }

  private:
    // The pictures a camera delivers: what its movie's encoders are opened for.
    struct Shape {
        media::PixelFormat layout = media::PixelFormat::yuv420v;
        int width = 0;
        int height = 0;
        double frameDuration = 1.0 / 30;
        bool operator==(const Shape&) const = default;
    };
    struct OpenedWriter {
        std::unique_ptr<media::MovieWriter> writer;
        media::MovieVideoInput* video = nullptr;
        media::MovieAudioInput* sound = nullptr;
    };

    // A held recording's movie begins once beginRecording() lets it.
    void start(const std::filesystem::path& file, std::shared_ptr<MovieRecordingObserver> observer,
               bool held) {
        std::unique_lock lock(mutex_);
        if (recording_) return;
        recording_ = true;
        held_ = held;
        file_ = file;
        observer_ = std::move(observer);
        reportedStart_ = false;
        const uint64_t recording = ++recordings_;
        // The encoders open here, beside the capture thread, for pictures like the last it delivered:
        // the movie then starts with the first picture taken once they are open, as the screen's
        // does, instead of with one that waited for them. A camera not seen yet opens them at its
        // first picture.
        if (!shape_) return;
        const Shape shape = *shape_;
        const WriterPlan plan = planWriter(shape);
        opening_ = true;
        lock.unlock();
        auto opened = openWriter(plan);
        lock.lock();
        opening_ = false;
        if (recording != recordings_ || !recording_) {
            // Stopped while the encoders opened: the movie never began.
            if (opened) opened->writer->cancelWriting();
            return;
        }
        if (!opened) {
            refuse(lock, opened.error());
            return;
        }
        install(std::move(*opened), shape);
    }

    // The output is free for the next recording at once; the movie's encoders are drained and its
    // file closed on the finishing queue, which then tells the observer. A movie cut at a time ends
    // there, its last picture lasting until then, so that it is as long as the time it was asked
    // to record even when its last pictures were late or dropped.
    void finish(std::unique_lock<std::mutex>& lock, const std::optional<Error>& failure,
                const std::optional<MediaTime>& cutAt) {
        if (!recording_) return;
        recording_ = false;
        std::shared_ptr<media::MovieWriter> writer = std::move(writer_);
        auto observer = std::move(observer_);
        const bool began = began_;
        began_ = false;
        video_ = nullptr;
        sound_ = nullptr;
        std::optional<MediaTime> end;
        if (lastTime_) {
            end = *lastTime_ + MediaTime::fromSeconds(frameDuration_, 600);
            if (cutAt && *cutAt > *lastTime_) end = *cutAt;
        }
        const int64_t dropped = std::exchange(dropped_, 0);
        const int64_t pictures = std::exchange(pictures_, 0);
        const auto file = file_;
        lock.unlock();
        finishing_.async([writer, observer, failure, end, dropped, pictures, file, began] {
            std::optional<Error> error = failure;
            bool cleanly = false;
            if (!writer || !began) {
                if (writer) writer->cancelWriting();
                if (!error) error = Error{"The camera delivered no pictures to record."};
            } else {
                if (end) writer->endSession(*end);
                writer->finishWriting();
                reportDroppedPictures(dropped, pictures);
                cleanly = failure && writer->status() == media::MovieWriter::Status::completed;
                if (!error && writer->status() != media::MovieWriter::Status::completed) {
                    error = writer->error().value_or(Error{"The camera movie could not be finished."});
                }
            }
            if (observer) observer->recordingFinished(file, error, cleanly);
        });
    }

  public:
    void setInputs(bool video, bool sound) {
        std::lock_guard lock(mutex_);
        hasVideoInput_ = video;
        hasSoundInput_ = sound;
    }

    // Takes one block of the microphone's sound; blocks before the first picture are not recorded.
    void appendSound(const media::AudioSampleBuffer& block) {
        std::lock_guard lock(mutex_);
        if (!recording_ || !began_ || !sound_ || !block.presentationTime.isNumeric()) return;
        if (block.endTime() <= sessionStart_) return;
        // The writer's queue holds 2 s of sound; a block that finds it full is lost, and the track
        // keeps its timeline with silence in its place.
        if (sound_->isReadyForMoreMediaData()) sound_->append(block);
    }

    // Takes one captured picture; `reportsStart` false for a camera whose recordings never say
    // they started.
    void append(const media::PixelBuffer& picture, const MediaTime& time, double frameDuration,
                bool reportsStart) {
        std::unique_lock lock(mutex_);
        const Shape shape{picture.pixelFormat(), picture.width(), picture.height(), frameDuration};
        shape_ = shape;
        if (!recording_) return;
        // No picture is taken while the encoders open: it would be too old to start the movie.
        if (opening_) return;
        frameDuration_ = frameDuration;
        if (writer_ && !began_ && writerShape_ != shape) {
            // The camera changed its pictures since the encoders were opened for them.
            writer_->cancelWriting();
            writer_.reset();
        }
        if (!writer_) {
            auto opened = openWriter(planWriter(shape));
            if (!opened) {
                refuse(lock, opened.error());
                return;
            }
            install(std::move(*opened), shape);
        }
        // Held, the encoders wait open and no picture is taken: the movie begins with the first
        // picture once it is let begin.
        if (held_) return;
        if (!began_) {
            writer_->startSession(time);
            sessionStart_ = time;
            began_ = true;
        }
        if (writer_->status() == media::MovieWriter::Status::failed) {
            failWriting(lock);
            return;
        }
        // A picture that comes while the encoder is behind is dropped, as is one that a late capture
        // thread took so soon after the one before that the track's time scale cannot tell them apart.
        const int64_t tick = (time - sessionStart_).convertScale(video_->mediaTimeScale()).value;
        if (!lastTick_ || tick > *lastTick_) {
            if (video_->isReadyForMoreMediaData()) {
                video_->append(picture, time);
                lastTick_ = tick;
                ++pictures_;
            } else {
                ++dropped_;
            }
        }
        lastTime_ = time;
        if (reportsStart && !reportedStart_) {
            reportedStart_ = true;
            auto observer = observer_;
            const auto file = file_;
            lock.unlock();
            if (observer) observer->recordingStarted(file, time);
        }
    }

    // Whether a picture now would be recorded: false while the encoder is behind, so that the
    // picture need not be made.
    bool hasRoom() const {
        std::lock_guard lock(mutex_);
        return !recording_ || !video_ || video_->isReadyForMoreMediaData();
    }
    void countDropped() {
        std::lock_guard lock(mutex_);
        if (recording_ && video_) ++dropped_;
    }

  private:
    // Says once, as the movie ends, how many pictures the encoder could not keep up with.
    static void reportDroppedPictures(int64_t dropped, int64_t pictures) {
        if (dropped <= 0) return;
        static const foundation::CategoryLog log("works.kiv.capture", "recording");
        char text[200];
        std::snprintf(text, sizeof text,
                      "The camera movie dropped %lld of %lld pictures (%.1f %%) because its encoder could "
                      "not keep up.",
                      static_cast<long long>(dropped), static_cast<long long>(dropped + pictures),
                      100.0 * double(dropped) / double(dropped + pictures));
        log.info(text);
    }

    // The movie's file could not be written on (a full disk): the observer hears why, and the
    // recording ends with what the file holds.
    void failWriting(std::unique_lock<std::mutex>& lock) {
        const Error failure = writer_->error().value_or(Error{"The camera movie could not be written."});
        auto observer = observer_;
        const auto file = file_;
        lock.unlock();
        if (observer) observer->writingFailed(file, failure);
        lock.lock();
        finish(lock, failure, std::nullopt);
    }

    // The movie's encoders could not be opened: the recording ends before it began.
    void refuse(std::unique_lock<std::mutex>& lock, const Error& failure) {
        recording_ = false;
        auto observer = std::move(observer_);
        const auto file = file_;
        lock.unlock();
        if (observer) observer->recordingFinished(file, failure, false);
    }

    // What a movie's writer is made from, read under the lock.
    struct WriterPlan {
        std::filesystem::path file;
        std::optional<VideoOutputSettings> settings;
        MediaTime fragmentInterval;
        bool sound = false;
        Shape shape;
    };
    WriterPlan planWriter(const Shape& shape) const {
        return {file_, settings_, fragmentInterval_, hasSoundInput_, shape};
    }

    // Creates the movie's file and opens its encoders; needs no lock.
    static foundation::Result<OpenedWriter> openWriter(const WriterPlan& plan) {
        const std::optional<VideoOutputSettings>& settings = plan.settings;
        const Shape& shape = plan.shape;
        const auto codec = codecOf(settings ? settings->codecType : foundation::fourCharCode("avc1"));
        if (!codec) return Error{"The camera movie's codec cannot be encoded."};
        media::MovieWriterOptions options;
        media::MovieInputOptions input;
        // The encoder takes the camera's own layout, so a picture is converted once at most.
        input.pictureFormat = shape.layout;
        options.ownWritingThread = true;
        options.fragmentSeconds = plan.fragmentInterval.seconds();
        // A quarter of a second of pictures rides out the encoder's stalls (its start, a busy
        // machine); the camera's pool has room for them beside the pictures being made.
        options.queuedPictures = 8;
        auto writer = media::MovieWriter::create(plan.file, media::MovieFileType::quickTimeMovie, options);
        if (!writer) return writer.error();
        media::VideoEncodingSettings video;
        video.codec = *codec;
        video.width = settings && settings->width > 0 ? settings->width : shape.width;
        video.height = settings && settings->height > 0 ? settings->height : shape.height;
        video.expectedFrameRate = 1.0 / shape.frameDuration;
        video.softwarePreset = kLiveEncoderPreset;
        auto added = (*writer)->addVideoInput(video, input);
        if (!added) return added.error();
        media::MovieAudioInput* sound = nullptr;
        if (plan.sound) {
            auto added = (*writer)->addAudioInput(
                {media::AudioFormatType::aac, kCapturedSoundRate, kCapturedSoundChannels});
            if (!added) return added.error();
            sound = *added;
        }
        if (!(*writer)->startWriting()) {
            return (*writer)->error().value_or(Error{"The camera movie could not be created."});
        }
        return OpenedWriter{std::move(*writer), *added, sound};
    }

    // Takes the opened writer as the recording's; its session starts at the next picture.
    void install(OpenedWriter opened, const Shape& shape) {
        writer_ = std::move(opened.writer);
        video_ = opened.video;
        sound_ = opened.sound;
        writerShape_ = shape;
        began_ = false;
        lastTime_.reset();
        lastTick_.reset();
        dropped_ = 0;
        pictures_ = 0;
    }

    mutable std::mutex mutex_;
    bool hasVideoInput_ = false;
    bool hasSoundInput_ = false;
    std::optional<VideoOutputSettings> settings_;
    MediaTime fragmentInterval_ = MediaTime::make(10, 1);
    bool recording_ = false;
    uint64_t recordings_ = 0;  // counts the recordings started, so an open can tell its own
    bool opening_ = false;     // the encoders are being opened for the recording
    bool held_ = false;        // the recording's movie waits for beginRecording()
    bool began_ = false;       // the movie has its first picture
    bool reportedStart_ = false;
    std::optional<Shape> shape_;  // the last picture delivered
    Shape writerShape_;           // what the writer's encoders were opened for
    std::filesystem::path file_;
    std::shared_ptr<MovieRecordingObserver> observer_;
    std::unique_ptr<media::MovieWriter> writer_;
    media::MovieVideoInput* video_ = nullptr;
    media::MovieAudioInput* sound_ = nullptr;
    MediaTime sessionStart_ = MediaTime::zero();
    std::optional<MediaTime> lastTime_;
    std::optional<int64_t> lastTick_;  // the last picture appended, on the track's time scale
    int64_t pictures_ = 0;             // appended to the movie
    int64_t dropped_ = 0;              // found the encoder behind
    double frameDuration_ = 1.0 / 30;
    // Last: drained before the fields go.
    foundation::SerialQueue finishing_{"works.kiv.capture.camera-finishing"};
};

uint32_t fourCharCodeOf(media::PixelFormat layout) {
    switch (layout) {
        case media::PixelFormat::bgra:
            return foundation::fourCharCode("BGRA");
        case media::PixelFormat::yuv420f:
            return foundation::fourCharCode("420f");
        default:
            return foundation::fourCharCode("420v");
    }
}

// The layout a camera format's pictures come in: BGRA, or 4:2:0 in the range it says (video range
// for any other code).
media::PixelFormat layoutOf(uint32_t pixelFormat) {
    if (pixelFormat == foundation::fourCharCode("BGRA")) return media::PixelFormat::bgra;
    if (pixelFormat == foundation::fourCharCode("420f")) return media::PixelFormat::yuv420f;
    return media::PixelFormat::yuv420v;
}

VideoFrameView viewOf(const media::PixelBuffer& picture) {
    VideoFrameView view{fourCharCodeOf(picture.pixelFormat()), {}};
    for (size_t plane = 0; plane < picture.planeCount(); ++plane) {
        const media::PlaneLayout& layout = picture.plane(plane);
        view.planes.push_back({picture.baseAddress(plane), layout.width, layout.height, layout.bytesPerRow,
                               layout.bytesPerRow * size_t(layout.height)});
    }
    return view;
}

// Converts pictures between the camera layouts with libswscale, from one pool of the target layout.
class PictureConverter {
  public:
    foundation::Result<media::PixelBuffer> convert(const media::PixelBuffer& picture, media::PixelFormat to) {
        const int width = picture.width(), height = picture.height();
        if (!pool_ || pool_->options().width != width || pool_->options().height != height ||
            pool_->options().format != to || from_ != picture.pixelFormat()) {
            auto made = media::PixelBufferPool::create({width, height, to, 4});
            if (!made) return made.error();
            pool_.emplace(std::move(*made));
            from_ = picture.pixelFormat();
            const auto avFormat = [](media::PixelFormat layout) {
                return layout == media::PixelFormat::bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12;
            };
            scaler_.reset(sws_getContext(width, height, avFormat(from_), width, height, avFormat(to),
                                         SWS_BILINEAR, nullptr, nullptr, nullptr));
            if (!scaler_) return Error{"The camera's pictures cannot be converted."};
            const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
            const auto fullRange = [](media::PixelFormat layout) {
                return layout != media::PixelFormat::yuv420v;
            };
            sws_setColorspaceDetails(scaler_.get(), coefficients, fullRange(from_) ? 1 : 0, coefficients,
                                     fullRange(to) ? 1 : 0, 0, 1 << 16, 1 << 16);
        }
        auto out = pool_->makeBuffer();
        if (!out) return out.error();
        if (from_ != media::PixelFormat::bgra && to != media::PixelFormat::bgra) {
            rescaleRange(picture, *out);
            return out;
        }
        const uint8_t* source[4] = {};
        int sourceStride[4] = {};
        uint8_t* target[4] = {};
        int targetStride[4] = {};
        for (size_t plane = 0; plane < picture.planeCount(); ++plane) {
            source[plane] = picture.baseAddress(plane);
            sourceStride[plane] = int(picture.bytesPerRow(plane));
        }
        for (size_t plane = 0; plane < out->planeCount(); ++plane) {
            target[plane] = out->baseAddress(plane);
            targetStride[plane] = int(out->bytesPerRow(plane));
        }
        if (sws_scale(scaler_.get(), source, sourceStride, 0, height, target, targetStride) != height)
            return Error{"The camera's pictures cannot be converted."};
        return out;
    }

  private:
    // 4:2:0 from one range into the other: the scaler copies a layout into itself unchanged, so the
    // samples are mapped here, through one table for luma and one for chroma.
    static void rescaleRange(const media::PixelBuffer& from, media::PixelBuffer& to) {
        const bool expand = from.pixelFormat() == media::PixelFormat::yuv420v;
        uint8_t luma[256], chroma[256];
        for (int v = 0; v < 256; ++v) {
            const double y = expand ? (v - 16) * 255.0 / 219 : 16 + v * 219.0 / 255;
            const double c = expand ? 128 + (v - 128) * 255.0 / 224 : 128 + (v - 128) * 224.0 / 255;
            luma[v] = uint8_t(std::clamp(std::lround(y), 0L, 255L));
            chroma[v] = uint8_t(std::clamp(std::lround(c), 0L, 255L));
        }
        for (size_t plane = 0; plane < 2; ++plane) {
            const uint8_t* table = plane == 0 ? luma : chroma;
            const media::PlaneLayout& layout = from.plane(plane);
            const size_t bytes = size_t(layout.width) * (plane == 0 ? 1 : 2);
            for (int32_t y = 0; y < layout.height; ++y) {
                const uint8_t* in = from.baseAddress(plane) + size_t(y) * from.bytesPerRow(plane);
                uint8_t* out = to.baseAddress(plane) + size_t(y) * to.bytesPerRow(plane);
                for (size_t x = 0; x < bytes; ++x) out[x] = table[in[x]];
            }
        }
    }

    struct FreeScaler {
        void operator()(SwsContext* context) const { sws_freeContext(context); }
    };
    std::optional<media::PixelBufferPool> pool_;
    media::PixelFormat from_ = media::PixelFormat::bgra;
    std::unique_ptr<SwsContext, FreeScaler> scaler_;
};

// Hands the camera's pictures to a handler on its queue, in the layout it chose: as they are when it
// is the camera's, else converted there (never on the capture thread).
class PictureOutput final : public FrameOutput {
  public:
    std::vector<uint32_t> pixelFormats() const override {
        return {foundation::fourCharCode("420v"), foundation::fourCharCode("420f"),
                foundation::fourCharCode("BGRA")};
    }
    void setPixelFormat(uint32_t pixelFormat) override {
        const auto offered = pixelFormats();
        if (std::find(offered.begin(), offered.end(), pixelFormat) == offered.end()) return;
        std::lock_guard lock(state_->mutex);
        state_->layout = layoutOf(pixelFormat);
    }
    std::optional<uint32_t> pixelFormat() const override {
        std::lock_guard lock(state_->mutex);
        return fourCharCodeOf(state_->layout);
    }
    void setDropsLateFrames(bool discard) override { dropsLate_ = discard; }
    void setFrameHandler(FrameHandler handler, foundation::SerialQueue* queue) override {
        std::lock_guard lock(state_->mutex);
        state_->handler = std::move(handler);
        queue_ = queue;
    }

    void deliver(const media::PixelBuffer& picture) {
        foundation::SerialQueue* queue = nullptr;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->handler || !queue_) return;
            queue = queue_;
        }
        if (dropsLate_ && state_->busy.exchange(true)) return;
        queue->async([state = state_, picture] {
            FrameHandler handler;
            media::PixelFormat layout;
            {
                std::lock_guard lock(state->mutex);
                handler = state->handler;
                layout = state->layout;
            }
            if (handler) {
                if (layout == picture.pixelFormat()) {
                    handler(viewOf(picture));
                } else if (auto converted = state->converter.convert(picture, layout)) {
                    handler(viewOf(*converted));
                }
            }
            state->busy = false;
        });
    }

  private:
    struct State {
        std::mutex mutex;
        FrameHandler handler;
        media::PixelFormat layout = media::PixelFormat::yuv420v;
        PictureConverter converter;  // used on the handler's queue only
        std::atomic<bool> busy = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::atomic<bool> dropsLate_ = false;
    foundation::SerialQueue* queue_ = nullptr;
};

// The synthetic camera's picture of frame `number`, in the picture's layout: blocks 64 pixels a
// side that move 8 pixels a frame (still for `frozen`), and the number itself burnt into the top 32
// rows as 16 cells 32 pixels wide, white for a set bit (highest first), black otherwise.
constexpr int kNumberCell = 32;
constexpr int kNumberBits = 16;

void paintBgra(media::PixelBuffer& picture, SyntheticCameraKind kind, int64_t number) {
    const int width = picture.width(), height = picture.height();
    const size_t stride = picture.bytesPerRow();
    uint8_t* base = picture.baseAddress();
    const int64_t shift = kind == SyntheticCameraKind::frozen ? 0 : number * 8;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = base + size_t(y) * stride;
        if (y % 64 != 0 && y > 0) {
            // Rows repeat within a band of blocks.
            std::memcpy(row, row - stride, size_t(width) * 4);
            continue;
        }
        for (int x = 0; x < width; ++x) {
            const int64_t bx = (x + shift) / 64, by = y / 64;
            const bool black = kind == SyntheticCameraKind::black;
            row[x * 4] = black ? 0 : uint8_t(((bx + by) & 1) ? 200 : 40);
            row[x * 4 + 1] = black ? 0 : uint8_t((by * 53 + 30) & 255);
            row[x * 4 + 2] = black ? 0 : uint8_t((bx * 37 + 20) & 255);
            row[x * 4 + 3] = 255;
        }
    }
    if (kind != SyntheticCameraKind::pattern && kind != SyntheticCameraKind::neverStarts) return;
    for (int y = 0; y < std::min(kNumberCell, height); ++y) {
        uint8_t* row = base + size_t(y) * stride;
        for (int bit = 0; bit < kNumberBits; ++bit) {
            const uint8_t value = ((number >> (kNumberBits - 1 - bit)) & 1) ? 255 : 0;
            for (int x = bit * kNumberCell; x < std::min((bit + 1) * kNumberCell, width); ++x) {
                row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = value;
            }
        }
    }
}

void paintYuv(media::PixelBuffer& picture, SyntheticCameraKind kind, int64_t number) {
    const bool full = picture.pixelFormat() == media::PixelFormat::yuv420f;
    const uint8_t low = full ? 0 : 16, high = full ? 255 : 235;
    const int width = picture.width(), height = picture.height();
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    uint8_t* luma = picture.baseAddress(0);
    uint8_t* chroma = picture.baseAddress(1);
    const size_t lumaStride = picture.bytesPerRow(0), chromaStride = picture.bytesPerRow(1);
    const bool black = kind == SyntheticCameraKind::black;
    const int64_t shift = kind == SyntheticCameraKind::frozen ? 0 : number * 8;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = luma + size_t(y) * lumaStride;
        if (y % 64 != 0) {
            std::memcpy(row, row - lumaStride, size_t(width));
            continue;
        }
        for (int x = 0; x < width; ++x) {
            const int64_t bx = (x + shift) / 64, by = y / 64;
            row[x] = black ? low : uint8_t(((bx + by) & 1) ? 170 : 60);
        }
    }
    for (int y = 0; y < chromaHeight; ++y) {
        uint8_t* row = chroma + size_t(y) * chromaStride;
        if (y % 32 != 0) {
            std::memcpy(row, row - chromaStride, size_t(chromaWidth) * 2);
            continue;
        }
        for (int x = 0; x < chromaWidth; ++x) {
            const int64_t bx = (x * 2 + shift) / 64, by = y / 32;
            row[x * 2] = black ? 128 : uint8_t(64 + (by * 53) % 128);
            row[x * 2 + 1] = black ? 128 : uint8_t(64 + (bx * 37) % 128);
        }
    }
    if (kind != SyntheticCameraKind::pattern && kind != SyntheticCameraKind::neverStarts) return;
    for (int y = 0; y < std::min(kNumberCell, height); ++y) {
        uint8_t* row = luma + size_t(y) * lumaStride;
        for (int bit = 0; bit < kNumberBits; ++bit) {
            const uint8_t value = ((number >> (kNumberBits - 1 - bit)) & 1) ? high : low;
            const int from = bit * kNumberCell, to = std::min((bit + 1) * kNumberCell, width);
            if (from < to) std::memset(row + from, value, size_t(to - from));
        }
    }
    for (int y = 0; y < std::min(kNumberCell / 2, chromaHeight); ++y) {
        uint8_t* row = chroma + size_t(y) * chromaStride;
        std::memset(row, 128, size_t(std::min(kNumberBits * kNumberCell / 2, chromaWidth)) * 2);
    }
}

void paint(media::PixelBuffer& picture, SyntheticCameraKind kind, int64_t number) {
    if (picture.pixelFormat() == media::PixelFormat::bgra) {
        paintBgra(picture, kind, number);
    } else {
        paintYuv(picture, kind, number);
    }
}

class LinuxSession final : public CaptureSession {
  public:
    LinuxSession(std::shared_ptr<const CaptureClock> clock, std::shared_ptr<V4l2Io> io)
        : clock_(clock ? std::move(clock) : CaptureClock::host()), io_(io ? std::move(io) : kernelV4l2Io()) {}
    ~LinuxSession() override {
        stop();
        std::lock_guard lock(soundMutex_);
        sound_.reset();
    }

    foundation::Result<std::shared_ptr<CaptureInput>> makeInput(
        std::shared_ptr<CaptureDevice> device) override {
        if (!device) return Error{"There is no device to capture from."};
        if (std::dynamic_pointer_cast<ListedMicrophone>(device)) {
            return std::shared_ptr<CaptureInput>(std::make_shared<DeviceInput>(std::move(device)));
        }
        const auto camera = std::dynamic_pointer_cast<ListedCamera>(device);
        if (!camera || (!camera->synthetic() && camera->devicePath().empty())) {
            return Error{"This camera cannot be opened for capture."};
        }
        if (!camera->synthetic()) {
            if (auto checked = checkV4l2Camera(*io_, camera->devicePath()); !checked) return checked.error();
        }
        return std::shared_ptr<CaptureInput>(std::make_shared<DeviceInput>(std::move(device)));
    }
    std::shared_ptr<MovieFileOutput> makeMovieFileOutput() override {
        return std::make_shared<MovieOutput>();
    }
    std::shared_ptr<FrameOutput> makeFrameOutput() override { return std::make_shared<PictureOutput>(); }

    void beginChanges() override { ++batches_; }
    void commitChanges() override {
        if (batches_ > 0) --batches_;
        if (batches_ == 0) followMicrophone();
    }

    std::vector<std::shared_ptr<CaptureInput>> inputs() const override {
        std::lock_guard lock(mutex_);
        return inputs_;
    }
    std::vector<std::shared_ptr<CaptureOutput>> outputs() const override {
        std::lock_guard lock(mutex_);
        return outputs_;
    }
    bool canAddInput(const std::shared_ptr<CaptureInput>& input) const override {
        std::lock_guard lock(mutex_);
        // One camera and one microphone at most.
        if (!input || std::find(inputs_.begin(), inputs_.end(), input) != inputs_.end()) return false;
        const bool sound = isMicrophone(input);
        return std::none_of(inputs_.begin(), inputs_.end(),
                            [&](const auto& existing) { return isMicrophone(existing) == sound; });
    }
    void addInput(std::shared_ptr<CaptureInput> input) override {
        {
            std::lock_guard lock(mutex_);
            inputs_.push_back(std::move(input));
            linkOutputs();
        }
        if (batches_ == 0) followMicrophone();
    }
    void removeInput(const std::shared_ptr<CaptureInput>& input) override {
        {
            std::lock_guard lock(mutex_);
            std::erase(inputs_, input);
            linkOutputs();
        }
        if (batches_ == 0) followMicrophone();
    }
    bool canAddOutput(const std::shared_ptr<CaptureOutput>& output) const override {
        std::lock_guard lock(mutex_);
        return output && std::find(outputs_.begin(), outputs_.end(), output) == outputs_.end();
    }
    void addOutput(std::shared_ptr<CaptureOutput> output) override {
        std::lock_guard lock(mutex_);
        outputs_.push_back(std::move(output));
        linkOutputs();
    }
    void removeOutput(const std::shared_ptr<CaptureOutput>& output) override {
        std::lock_guard lock(mutex_);
        std::erase(outputs_, output);
        if (auto movie = std::dynamic_pointer_cast<MovieOutput>(output)) movie->setInputs(false, false);
        linkOutputs();
    }

    bool isRunning() const override { return running_; }
    void start() override {
        if (running_.exchange(true)) return;
        thread_ = std::thread([this] { capture(); });
        followMicrophone();
    }
    void stop() override {
        if (!running_.exchange(false)) return;
        if (thread_.joinable()) thread_.join();
        followMicrophone();
        for (const auto& output : outputs()) {
            if (auto movie = std::dynamic_pointer_cast<MovieOutput>(output)) movie->stopRecording();
        }
    }

    std::shared_ptr<const CaptureClock> clock() const override { return clock_; }

    void setPreviewHandler(FrameOutput::FrameHandler handler) override {
        std::lock_guard lock(mutex_);
        preview_ = std::move(handler);
    }

  private:
    static bool isMicrophone(const std::shared_ptr<CaptureInput>& input) {
        return std::dynamic_pointer_cast<ListedMicrophone>(input->device()) != nullptr;
    }

    void linkOutputs() {
        const bool camera =
            std::any_of(inputs_.begin(), inputs_.end(), [](const auto& i) { return !isMicrophone(i); });
        const bool sound =
            std::any_of(inputs_.begin(), inputs_.end(), [](const auto& i) { return isMicrophone(i); });
        for (const auto& output : outputs_) {
            if (auto movie = std::dynamic_pointer_cast<MovieOutput>(output)) movie->setInputs(camera, sound);
        }
    }

    // Opens the microphone input's sound while the session runs, and closes it otherwise or when
    // the input changed. Runs on the owner's thread, outside `mutex_`: closing a source waits for
    // its last delivery, which takes `mutex_`.
    void followMicrophone() {
        std::optional<std::string> wanted;
        if (running_) {
            std::lock_guard lock(mutex_);
            for (const auto& input : inputs_) {
                if (isMicrophone(input)) wanted = input->device()->uniqueID();
            }
        }
        std::lock_guard lock(soundMutex_);
        if (wanted == soundID_ && (sound_ || !wanted)) return;
        sound_.reset();
        soundID_ = wanted;
        if (!wanted) return;
        // A microphone that cannot be opened leaves the movie without sound; the sound server's
        // error is not the camera's.
        auto opened = openMicrophone(*wanted, clock_, [this](media::AudioSampleBuffer block) {
            std::vector<std::shared_ptr<CaptureOutput>> outputs;
            {
                std::lock_guard lock(mutex_);
                outputs = outputs_;
            }
            for (const auto& output : outputs) {
                if (auto movie = std::dynamic_pointer_cast<MovieOutput>(output)) movie->appendSound(block);
            }
        });
        if (opened) sound_ = std::move(*opened);
    }

    void capture() {
        using Clock = std::chrono::steady_clock;
        std::optional<media::PixelBufferPool> pool;
        int64_t number = 0;
        auto next = Clock::now();
        V4l2Stream stream;
        while (running_) {
            std::shared_ptr<ListedCamera> camera;
            std::vector<std::shared_ptr<CaptureOutput>> outputs;
            FrameOutput::FrameHandler preview;
            {
                std::lock_guard lock(mutex_);
                for (const auto& input : inputs_) {
                    if (auto listed = std::dynamic_pointer_cast<ListedCamera>(input->device()))
                        camera = listed;
                }
                outputs = outputs_;
                preview = preview_;
            }
            if (camera && !camera->synthetic()) {
                captureV4l2(stream, camera, outputs, preview);
                next = Clock::now();
                continue;
            }
            stream.capture.reset();
            const double duration = camera ? camera->frameDuration() : 0.01;
            next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
            if (next < Clock::now()) next = Clock::now();
            std::this_thread::sleep_until(next);
            if (!camera || !camera->synthetic() || *camera->synthetic() == SyntheticCameraKind::none)
                continue;
            const auto format = camera->activeFormat();
            if (!format || format->width <= 0 || format->height <= 0) continue;
            const media::PixelFormat layout = layoutOf(format->mediaSubtype);
            if (!pool || pool->options().width != format->width || pool->options().height != format->height ||
                pool->options().format != layout) {
                auto made = media::PixelBufferPool::create({format->width, format->height, layout, 12});
                if (!made) continue;
                pool.emplace(std::move(*made));
            }
            if (!preview && onlyFullMovies(outputs)) {
                ++number;  // nobody would take the picture: it is not even made
                continue;
            }
            auto picture = pool->makeBuffer();
            if (!picture) continue;  // every buffer still in use downstream: the frame is dropped
            paint(*picture, *camera->synthetic(), number++);
            const MediaTime time = clock_->now();
            const bool reportsStart = *camera->synthetic() != SyntheticCameraKind::neverStarts;
            deliver(*picture, time, duration, reportsStart, outputs, preview);
        }
    }

    // True when every output is a recording whose encoder is behind (each counts the picture as
    // dropped).
    static bool onlyFullMovies(const std::vector<std::shared_ptr<CaptureOutput>>& outputs) {
        std::vector<MovieOutput*> movies;
        for (const auto& output : outputs) {
            auto* movie = dynamic_cast<MovieOutput*>(output.get());
            if (!movie || movie->hasRoom()) return false;
            movies.push_back(movie);
        }
        if (movies.empty()) return false;
        for (MovieOutput* movie : movies) movie->countDropped();
        return true;
    }

    static void deliver(const media::PixelBuffer& picture, const MediaTime& time, double duration,
                        bool reportsStart, const std::vector<std::shared_ptr<CaptureOutput>>& outputs,
                        const FrameOutput::FrameHandler& preview) {
        if (preview) preview(viewOf(picture));
        for (const auto& output : outputs) {
            if (auto movie = std::dynamic_pointer_cast<MovieOutput>(output)) {
                movie->append(picture, time, duration, reportsStart);
            } else if (auto frames = std::dynamic_pointer_cast<PictureOutput>(output)) {
                frames->deliver(picture);
            }
        }
    }

    // The V4L2 camera the capture thread streams from, in the format and frame duration it was
    // opened with; `failure` once it could not be opened or stopped delivering, until its camera,
    // format or duration changes.
    struct V4l2Stream {
        std::shared_ptr<ListedCamera> camera;
        std::optional<CameraFormat> format;
        double duration = 0;
        std::unique_ptr<V4l2CameraCapture> capture;
        std::optional<Error> failure;
    };

    // Takes the next picture of a V4L2 camera, waiting a tenth of a second at most so that a stop
    // is noticed. A camera that fails ends the recordings with the reason, and so does every
    // recording started on it afterwards.
    void captureV4l2(V4l2Stream& stream, const std::shared_ptr<ListedCamera>& camera,
                     const std::vector<std::shared_ptr<CaptureOutput>>& outputs,
                     const FrameOutput::FrameHandler& preview) {
        const auto format = camera->activeFormat();
        const double duration = camera->frameDuration();
        if (camera != stream.camera || format != stream.format || duration != stream.duration) {
            stream = V4l2Stream{camera, format, duration, nullptr, std::nullopt};
        }
        if (!format) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return;
        }
        if (!stream.capture && !stream.failure) {
            auto opened = V4l2CameraCapture::open(io_, camera->devicePath(), *format, duration);
            if (opened) {
                stream.capture = std::move(*opened);
            } else {
                stream.failure = opened.error();
            }
        }
        std::optional<V4l2Picture> picture;
        if (stream.capture) {
            if (auto status = stream.capture->next(100, picture); !status) {
                stream.capture.reset();
                stream.failure = status.error();
            }
        }
        if (stream.failure) {
            for (const auto& output : outputs) {
                if (auto movie = std::dynamic_pointer_cast<MovieOutput>(output)) movie->fail(*stream.failure);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return;
        }
        if (!picture) return;
        // The driver stamps the host clock; the session's clock runs from it at a fixed offset.
        const MediaTime time =
            picture->hostTime ? *picture->hostTime + clock_->offsetFromHost() : clock_->now();
        deliver(picture->picture, time, duration, true, outputs, preview);
    }

    std::shared_ptr<const CaptureClock> clock_;
    std::shared_ptr<V4l2Io> io_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<CaptureInput>> inputs_;
    std::vector<std::shared_ptr<CaptureOutput>> outputs_;
    FrameOutput::FrameHandler preview_;
    std::atomic<bool> running_ = false;
    std::thread thread_;
    std::atomic<int> batches_ = 0;
    std::mutex soundMutex_;
    std::optional<std::string> soundID_;
    std::unique_ptr<SoundSource> sound_;  // last: stops delivering before the rest goes
};

}  // namespace

std::shared_ptr<CaptureDeviceDirectory> makeCameraListDirectory(std::shared_ptr<CameraList> cameras) {
    return std::make_shared<ListDirectory>(std::move(cameras));
}

std::shared_ptr<CaptureSession> makeLinuxCaptureSession(std::shared_ptr<const CaptureClock> clock,
                                                        std::shared_ptr<V4l2Io> io) {
    return std::make_shared<LinuxSession>(std::move(clock), std::move(io));
}

}  // namespace kiv::capture
