#include "kiv/cutout/alpha_movie_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/video_core/bt709_color.hpp"

namespace kiv::cutout {

using video_core::CutoutError;

namespace {

constexpr const char* kProbeStage = "Hardware HEVC-with-alpha encoder creation";

bool fitsInt32(int64_t value) {
    return value >= INT32_MIN && value <= INT32_MAX;
}

}  // namespace

CutoutResult<bool> requireHardwareAlphaEncoder(int64_t width, int64_t height,
                                               const AlphaWriterTestHooks& hooks) {
    if (hooks.probeCreationStatus) return CutoutError::status(kProbeStage, *hooks.probeCreationStatus);
    if (!fitsInt32(width) || !fitsInt32(height) || width <= 0 || height <= 0)
        return CutoutError::status(kProbeStage, -EINVAL);
    media::VideoEncodingSettings settings;
    settings.codec = media::VideoCodecType::proRes4444;
    settings.width = int32_t(width);
    settings.height = int32_t(height);
    const int32_t status = media::probeVideoEncoder(settings);
    if (status < 0) return CutoutError::status(kProbeStage, status);
    if (hooks.probeWithoutHardware)
        return CutoutError::failed("The HEVC-with-alpha encoder did not report hardware acceleration.");
    return true;
}

CutoutResult<std::unique_ptr<AlphaMovieWriter>> AlphaMovieWriter::create(
    const std::filesystem::path& url, int64_t width, int64_t height,
    const foundation::AffineTransform& transform, int32_t timeScale, const AlphaMovieWriterOptions& options) {
    const AlphaWriterTestHooks& hooks = options.testHooks;
    const std::filesystem::path& named = options.namedAs.empty() ? url : options.namedAs;
    // Asked where the caller will find the movie, which is on the same disk as where it is written
    // and is what a refusal names.
    if (auto fits = foundation::checkNameFits(named, "output file"); !fits)
        return CutoutError::failed(fits.error().message);
    // Only an entry that is there is refused as one; a look that fails (no access to the folder) is
    // left to the exclusive create below, which says why.
    std::error_code lookFailed;
    const auto entry = std::filesystem::symlink_status(url, lookFailed).type();
    if (!lookFailed && entry != std::filesystem::file_type::not_found)
        return CutoutError::failed("Refusing to replace existing output: " + named.string());

    // The file is made here, exclusively, so that an output that appeared since the check above is
    // still never replaced, and the writer writes through this descriptor: the name is never opened
    // again, so nothing put there meanwhile (a link to another file) is written through.
    foundation::UniqueFd made(::open(url.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!made) {
        if (errno == EEXIST)
            return CutoutError::failed("Refusing to replace existing output: " + named.string());
        return CutoutError::failed("Could not create " + named.string() + ": " + std::strerror(errno) + ".");
    }
    // The empty file made above is ours: it goes again wherever the writer does not start on it.
    struct MadeUntilStarted {
        const std::filesystem::path& path;
        bool started = false;
        ~MadeUntilStarted() {
            std::error_code ignoredRemoval;
            if (!started) std::filesystem::remove(path, ignoredRemoval);
        }
    } madeFile{url};

    media::MovieWriterOptions writerOptions;
    writerOptions.namedAs = named;
    writerOptions.metadata = {{"works.kiv.video.alpha-mode", "PremultipliedAlpha"}};
    writerOptions.videoEditList = false;
    // A render that fails part-way leaves what was written for its caller to keep or remove.
    writerOptions.keepFileWhenDropped = true;
    writerOptions.testHooks = hooks.movieWriter;
    // The encoder's frame threads: one per processor the process may use.
    writerOptions.encoderThreads = int(foundation::allowedProcessorCount());
    auto created =
        media::MovieWriter::create(std::move(made), url, media::MovieFileType::quickTimeMovie, writerOptions);
    if (!created) return CutoutError::from(created.error());
    std::unique_ptr<AlphaMovieWriter> writer(new AlphaMovieWriter);
    writer->options_ = options;
    writer->writer_ = std::move(created).value();
    writer->writer_->setReadinessHandler([raw = writer.get()] {
        std::lock_guard lock(raw->readinessMutex_);
        ++raw->readinessChanges_;
        raw->readinessChanged_.notify_all();
    });

    media::VideoEncodingSettings settings;
    settings.codec = media::VideoCodecType::proRes4444;
    settings.width = fitsInt32(width) ? int32_t(width) : 0;
    settings.height = fitsInt32(height) ? int32_t(height) : 0;
    settings.color = video_core::BT709Color::attachments();
    if (hooks.refuseSettings || !writer->writer_->canApply(settings))
        return CutoutError::failed("AVAssetWriter rejected hardware HEVC-with-alpha settings.");
    if (hooks.refuseInput || !writer->writer_->canAddVideoInput())
        return CutoutError::failed("The alpha video writer input cannot be added.");
    media::MovieInputOptions inputOptions;
    inputOptions.mediaTimeScale = timeScale > 0 ? timeScale : 0;
    inputOptions.transform = transform;
    inputOptions.exactAlpha = true;
    auto input = writer->writer_->addVideoInput(settings, inputOptions);
    if (!input) return CutoutError::from(input.error());
    writer->input_ = *input;

    if (hooks.refuseStart || !writer->writer_->startWriting()) {
        return CutoutError::failed(hooks.refuseStart
                                       ? std::string("The alpha video writer did not start.")
                                       : writer->writerError("The alpha video writer did not start."));
    }
    madeFile.started = true;
    return writer;
}

std::string AlphaMovieWriter::writerError(const std::string& fallback) const {
    if (auto error = writer_->error()) return error->message;
    return fallback;
}

CutoutResult<media::PixelBuffer> AlphaMovieWriter::buffer(const foundation::MediaTime&) {
    if (!sessionStarted_) {
        writer_->startSession(foundation::MediaTime::zero());
        sessionStarted_ = true;
    }
    const AlphaWriterTestHooks& hooks = options_.testHooks;
    if (hooks.noBufferPool)
        return CutoutError::failed("The alpha writer did not create a Metal-compatible pixel buffer pool.");
    auto made = input_->pixelBufferPool().makeBuffer();
    if (hooks.bufferAllocationStatus || !made) {
        const int32_t status = hooks.bufferAllocationStatus.value_or(-ENOMEM);
        return CutoutError::failed(
            "The alpha writer could not allocate a pixel buffer: " + std::to_string(status) + ".");
    }
    video_core::BT709Color::attach(*made);
    return std::move(made).value();
}

CutoutResult<void> AlphaMovieWriter::append(const media::PixelBuffer& picture,
                                            const foundation::MediaTime& presentationTime,
                                            const std::optional<foundation::MediaTime>& duration) {
    const AlphaWriterTestHooks& hooks = options_.testHooks;
    auto ready = [&] { return !hooks.neverReady && input_->isReadyForMoreMediaData(); };
    if (!ready()) {
        // Woken by the writer whenever an input's readiness or its own state may have changed. The
        // wait is bounded: a writer that never gets ready would otherwise hold the render for ever.
        // The writer is asked without the counter's lock, which its handler takes.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(options_.readinessLimitSeconds));
        for (;;) {
            uint64_t seen = 0;
            {
                std::lock_guard lock(readinessMutex_);
                seen = readinessChanges_;
            }
            if (hooks.failWhileWaiting || writer_->status() == media::MovieWriter::Status::failed)
                return CutoutError::failed(writerError("The alpha video writer failed."));
            if (ready()) break;
            std::unique_lock lock(readinessMutex_);
            if (!readinessChanged_.wait_until(lock, deadline, [&] { return readinessChanges_ != seen; }))
                return CutoutError::failed(
                    "The alpha video writer was not ready for a frame within 60 seconds.");
        }
    }
    const auto appended = [&] {
        return duration ? input_->append(picture, presentationTime, *duration)
                        : input_->append(picture, presentationTime);
    };
    if (hooks.refuseFrame || !appended())
        return CutoutError::failed(writerError("The alpha frame was not accepted."));
    return {};
}

CutoutResult<void> AlphaMovieWriter::finish(const std::optional<foundation::MediaTime>& end) {
    input_->markAsFinished();
    if (end && sessionStarted_) writer_->endSession(*end);
    writer_->finishWriting();
    if (options_.testHooks.finishIncomplete || writer_->status() != media::MovieWriter::Status::completed)
        return CutoutError::failed(writerError("The alpha movie did not finish."));
    return {};
}

}  // namespace kiv::cutout
