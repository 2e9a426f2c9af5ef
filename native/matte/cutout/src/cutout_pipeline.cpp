#include "kiv/cutout/cutout_pipeline.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "kiv/cutout/correction_renderer.hpp"
#include "kiv/cutout/gpu_color_converter.hpp"
#include "kiv/cutout/metal_matte.hpp"
#include "kiv/cutout/presentation_timeline.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/media/decoder_session.hpp"
#include "kiv/video_core/hardware_video_decoder.hpp"
#include "kiv/video_core/video_source.hpp"

namespace kiv::cutout {

using foundation::MediaTime;
using video_core::CutoutError;
using video_core::DecodedFrame;

namespace {

class HardwareSampleDecoder final : public SampleDecoder {
  public:
    explicit HardwareSampleDecoder(std::unique_ptr<video_core::HardwareVideoDecoder> decoder)
        : decoder_(std::move(decoder)) {}
    CutoutResult<std::vector<DecodedFrame>> decode(const media::CompressedSample& sample, bool emitFrame,
                                                   bool waitForOutput) override {
        return decoder_->decode(sample, emitFrame, waitForOutput);
    }
    CutoutResult<std::vector<DecodedFrame>> finish() override { return decoder_->finish(); }
    bool usingHardware() const override { return decoder_->usingHardware(); }

  private:
    std::unique_ptr<video_core::HardwareVideoDecoder> decoder_;
};

// One frame on its way through the render's stages, with what each stage made of it.
struct FrameWork {
    explicit FrameWork(DecodedFrame decoded) : frame(std::move(decoded)) {}
    DecodedFrame frame;
    std::optional<FrameMask> mask;
    std::optional<media::PixelBuffer> picture;  // the frame in SDR BGRA
    double maskSeconds = 0;
    double colorSeconds = 0;
};

// A frame between two stages, or the failure that ended an earlier stage in its place.
using StageQueue = foundation::BoundedQueue<RenderResult<FrameWork>>;

// Frames waiting between two stages: enough to keep each stage busy while its neighbours vary in
// pace, few enough that a 4K render holds only a handful of pictures.
constexpr size_t kQueuedFrames = 2;

// The working state of one render; it lives until the render returns or fails. Set-up, the
// compositing stage and the finish run on the caller's thread, the other stages on their own.
class Render {
  public:
    Render(const CutoutRequest& request, const RenderProgress& progress, FrameMaskerFactory& maskerFactory,
           const CutoutPipelineHooks& hooks)
        : request_(request),
          progress_(progress),
          maskerFactory_(maskerFactory),
          hooks_(hooks),
          clock_(hooks.clock ? *hooks.clock : foundation::WallClock::shared()) {}

    RenderResult<CutoutReport> run() {
        const double start = clock_.now();
        if (auto ready = setUp(); !ready) return ready.error();
        if (auto written = renderFrames(); !written) return written.error();
        return finish(start);
    }

  private:
    RenderResult<void> setUp() {
        {
            auto timelineSource = video_core::VideoSource::open(request_.input);
            if (!timelineSource) return timelineSource.error();
            auto timeline = sourceTimeline(*timelineSource);
            if (!timeline) return timeline.error();
            timelineOffset_ = timeline->offset;
            // A request with exact bounds (the bake's) is selected by them, not by its seconds.
            auto selection = request_.fromTime || request_.toTime
                                 ? selectRangeAt(timeline->samples, request_.fromTime, request_.toTime,
                                                 request_.frameLimit, timeline->endsAtDamage)
                                 : selectRange(timeline->samples, request_.fromSeconds, request_.toSeconds,
                                               request_.frameLimit, timeline->endsAtDamage);
            if (!selection) return selection.error();
            selection_ = std::move(*selection);
        }

        auto source = video_core::VideoSource::open(request_.input);
        if (!source) return source.error();
        source_.emplace(std::move(*source));
        auto first = source_->nextSample();
        if (!first) return first.error();
        if (!*first) return CutoutError::failed(kNoCompressedSamples);
        firstSample_ = std::move(**first);
        if (!firstSample_->format) return CutoutError::failed(kNoFormatDescription);

        const SampleDecoderFactory& makeDecoder = hooks_.decoder ? hooks_.decoder : makeHardwareSampleDecoder;
        auto decoder = makeDecoder(firstSample_->format, video_core::DecodedPixelFormat::sourceHDR);
        if (!decoder) return decoder.error();
        decoder_ = std::move(*decoder);

        const int64_t width = source_->width(), height = source_->height();
        auto encoder = requireHardwareAlphaEncoder(width, height, hooks_.writer.testHooks);
        if (!encoder) return encoder.error();

        const foundation::AffineTransform transform = source_->track().preferredTransform();
        auto context = FrameMaskerFactoryContext::make(request_.model, width, height, transform,
                                                       request_.modelDirectory, request_.input);
        if (!context) return context.error();
        auto masker = maskerFactory_.make(*context);
        if (!masker) return masker.error();
        masker_ = std::move(*masker);

        auto matte =
            MetalMatte::create(hooks_.device ? hooks_.device : compute::ComputeDevice::systemDefault());
        if (!matte) return matte.error();
        matte_ = std::move(*matte);
        const std::shared_ptr<compute::ComputeDevice>& device = matte_->device();
        auto corrections =
            CorrectionRenderer::create(device, int32_t(width), int32_t(height), request_.corrections);
        if (!corrections) return corrections.error();
        corrections_ = std::move(*corrections);
        auto converter = GPUColorConverter::create(device, int32_t(width), int32_t(height));
        if (!converter) return converter.error();
        converter_ = std::move(*converter);

        const int32_t timeScale = source_->track().naturalTimeScale();
        AlphaMovieWriterOptions writerOptions = hooks_.writer;
        if (!request_.outputNamedAs.empty()) writerOptions.namedAs = request_.outputNamedAs;
        auto writer =
            AlphaMovieWriter::create(request_.output, width, height, transform, timeScale, writerOptions);
        if (!writer) return writer.error();
        writer_ = std::move(*writer);

        HardwareEvidence& evidence = report_.hardware;
        evidence.sourceCodec = foundation::fourCharCodeText(source_->codec());
        evidence.decoderCapability = media::DecoderSession::isHardwareDecodeSupported(source_->codec());
        evidence.decoderSessionUsingHardware = decoder_->usingHardware();
        evidence.alphaEncoderSessionUsingHardware = *encoder;
        evidence.metalDevice = device->name();
        evidence.metalRegistryID = device->registryID();
        evidence.maskerComputeDevices = masker_->computeDevices();

        order_ = PresentationOrder{selection_.requestedTimes(), 0};
        requested_ = int64_t(order_.requestedTimes.size());
        return {};
    }

    // Frames come with their samples' stored times; the edit's offset puts them on the timeline
    // that the requested times and the output times are measured on.
    void addPending(std::vector<DecodedFrame> frames) {
        for (DecodedFrame& frame : frames) {
            frame.presentationTime = frame.presentationTime + timelineOffset_;
            pending_.push_back(std::move(frame));
        }
    }

    // Decodes one sample and adds its frames to the pending list, timed as decoding.
    RenderResult<void> decodeSample(const media::CompressedSample& sample) {
        const double started = clock_.now();
        auto frames = decoder_->decode(sample, true, true);
        if (!frames) return frames.error();
        addPending(std::move(*frames));
        report_.timings.decodeMilliseconds += (clock_.now() - started) * 1000;
        return {};
    }

    // Hands every frame that is due to the next stage; false once that stage has stopped.
    bool handOverDueFrames(StageQueue& next) {
        while (auto frame = order_.takeNext(pending_)) {
            if (!next.push(FrameWork(std::move(*frame)))) return false;
        }
        return true;
    }

    // The first stage: reads and decodes the source and hands its frames over in presentation
    // order. It returns early, without a failure, when a later stage has stopped.
    RenderResult<void> decodeAll(StageQueue& out) {
        std::optional<media::CompressedSample> sample = std::move(firstSample_);
        firstSample_.reset();
        while (sample) {
            if (auto decoded = decodeSample(*sample); !decoded) return decoded.error();
            if (!handOverDueFrames(out)) return {};
            if (order_.isComplete()) {
                // Every requested frame is decoded: the rest of the source is neither read nor
                // decoded, and the decoder is not flushed.
                source_->reader().cancel();
                return {};
            }
            if (pending_.size() > kMaxPendingFrames) return CutoutError::failed(kReorderBufferExceeded);
            auto next = source_->nextSample();
            if (!next) return next.error();
            sample = std::move(*next);
        }

        // The source has ended with frames still due: the decoder's held-back frames are the last
        // chance for them. The pending bound does not apply to what the flush returns.
        auto flushed = decoder_->finish();
        if (!flushed) return flushed.error();
        addPending(std::move(*flushed));
        if (!handOverDueFrames(out)) return {};
        if (!order_.isComplete()) return CutoutError::failed(kMissingPresentationTimes);
        return {};
    }

    // Runs `work` on every frame that `input` brings and passes it on to `output`. A failed frame
    // goes on as its failure, in its place in the order, and ends the stage.
    template <class Work>
    static void runStage(StageQueue& input, StageQueue& output, Work work) {
        while (auto item = input.pop()) {
            bool failed = !item->ok();
            if (!failed) {
                if (auto done = work(**item); !done) {
                    *item = done.error();
                    failed = true;
                }
            }
            if (!output.push(std::move(*item))) break;
            if (failed) {
                input.abandon();
                break;
            }
        }
        output.finish();
    }

    RenderResult<void> maskFrame(FrameWork& work) {
        const double maskStart = clock_.now();
        auto mask = masker_->mask(work.frame.buffer);
        if (!mask) return mask.error();
        const double maskEnd = clock_.now();
        work.maskSeconds = maskEnd - maskStart;
        // A masker may keep its mask and overwrite it on its next call, which comes here before the
        // matte has read this one: such a mask is copied.
        if (mask->referenceCount() > 1) {
            auto copy = copyOfMask(*mask);
            if (!copy) return copy.error();
            work.mask = std::move(*copy);
        } else {
            work.mask = std::move(*mask);
        }
        return {};
    }

    RenderResult<media::PixelBuffer> copyOfMask(const media::PixelBuffer& mask) {
        if (!maskPool_ || maskPool_->options().width != mask.width() ||
            maskPool_->options().height != mask.height() ||
            maskPool_->options().format != mask.pixelFormat()) {
            auto pool =
                media::PixelBufferPool::create({mask.width(), mask.height(), mask.pixelFormat(), 0, 0});
            if (!pool) return CutoutError::from(pool.error());
            maskPool_.emplace(std::move(*pool));
        }
        auto copy = maskPool_->makeBuffer();
        if (!copy) return CutoutError::from(copy.error());
        for (size_t plane = 0; plane < mask.planeCount(); ++plane) {
            const size_t rowBytes = std::min(mask.bytesPerRow(plane), copy->bytesPerRow(plane));
            const int32_t rows = mask.plane(plane).height;
            for (int32_t y = 0; y < rows; ++y)
                std::memcpy(copy->baseAddress(plane) + size_t(y) * copy->bytesPerRow(plane),
                            mask.baseAddress(plane) + size_t(y) * mask.bytesPerRow(plane), rowBytes);
        }
        return std::move(*copy);
    }

    RenderResult<void> convertFrame(FrameWork& work) {
        const double colorStart = clock_.now();
        auto picture = converter_->convert(work.frame.buffer);
        if (!picture) return picture.error();
        const double colorEnd = clock_.now();
        work.colorSeconds = colorEnd - colorStart;
        work.picture = std::move(*picture);
        return {};
    }

    // Decoding, masking, colour conversion and the rest (corrections, matte, writing, progress)
    // each run on a thread of their own, with a few frames queued between them, so that every
    // stage works on its own frame at once. Frames keep their presentation order through every
    // queue and a failure travels down in its frame's place: the render ends with the failure that
    // one frame after the other would have met first, once every earlier frame is written.
    RenderResult<void> renderFrames() {
        StageQueue decoded(kQueuedFrames), masked(kQueuedFrames), converted(kQueuedFrames);
        // A stage that throws still ends its queue, so that the stages after it are not left
        // waiting; its exception then comes out of its join.
        struct Ending {
            StageQueue& queue;
            ~Ending() { queue.finish(); }
        };
        foundation::Worker decoding("kiv-cut-decode", [&] {
            const Ending ending{decoded};
            if (auto done = decodeAll(decoded); !done) decoded.push(done.error());
        });
        foundation::Worker masking("kiv-cut-mask", [&] {
            const Ending ending{masked};
            runStage(decoded, masked, [&](FrameWork& work) { return maskFrame(work); });
        });
        foundation::Worker converting("kiv-cut-colour", [&] {
            const Ending ending{converted};
            runStage(masked, converted, [&](FrameWork& work) { return convertFrame(work); });
        });

        RenderResult<void> written;
        while (auto item = converted.pop()) {
            if (!item->ok()) {
                written = item->error();
                break;
            }
            if (auto frame = writeFrame(**item); !frame) {
                written = frame.error();
                break;
            }
        }
        // After a failure the stages before stop at their next hand-over.
        converted.abandon();
        masked.abandon();
        decoded.abandon();
        converting.join();
        masking.join();
        decoding.join();
        return written;
    }

    RenderResult<void> writeFrame(FrameWork& work) {
        StageTimings& timings = report_.timings;
        const DecodedFrame& frame = work.frame;
        const MediaTime outputTime = selection_.outputTime(frame.presentationTime);

        auto output = writer_->buffer(outputTime);
        if (!output) return output.error();

        // Tracked corrections follow the source's clock, not the output's.
        const double correctionStart = clock_.now();
        auto textures = corrections_->render(frame.presentationTime.seconds());
        if (!textures) return textures.error();
        const double correctionEnd = clock_.now();

        const double matteStart = clock_.now();
        if (auto composited = matte_->process(*work.picture, *work.mask, *output, *textures, request_.choke);
            !composited)
            return composited.error();
        const double matteEnd = clock_.now();

        const double writerStart = clock_.now();
        // Each sample lasts as long as its source sample, also where the source leaves a gap.
        const MediaTime duration = selection_.samples[size_t(written_)].duration;
        if (auto appended = writer_->append(*output, outputTime, duration); !appended)
            return appended.error();
        const double writerEnd = clock_.now();

        ++written_;
        if (!firstOutputTime_) firstOutputTime_ = outputTime;
        lastOutputTime_ = outputTime;
        if (progress_) {
            if (auto told = progress_(written_, requested_); !told) return told.error();
        }
        timings.maskerMilliseconds += work.maskSeconds * 1000;
        timings.colorMilliseconds += work.colorSeconds * 1000;
        timings.correctionMilliseconds += (correctionEnd - correctionStart) * 1000;
        timings.metalMilliseconds += (matteEnd - matteStart) * 1000;
        timings.writerMilliseconds += (writerEnd - writerStart) * 1000;
        return {};
    }

    // Whether the written timeline is the selected samples moved to start at the range start.
    bool timelinePreserved(const std::vector<TimedSample>& written) const {
        const std::vector<TimedSample>& selected = selection_.samples;
        if (written.size() != selected.size()) return false;
        const MediaTime lastDurationTolerance = MediaTime::make(1, 1000);
        for (size_t i = 0; i < selected.size(); ++i) {
            if (!(written[i].time == selection_.outputTime(selected[i].time))) return false;
            if (i + 1 < selected.size()) {
                if (!(written[i].duration == selected[i].duration)) return false;
            } else if (absTime(written[i].duration - selected[i].duration) > lastDurationTolerance) {
                return false;
            }
        }
        return true;
    }

    RenderResult<CutoutReport> finish(double start) {
        const double finishStart = clock_.now();
        const TimedSample& last = selection_.samples.back();
        if (auto finished = writer_->finish(selection_.outputTime(last.time) + last.duration); !finished)
            return finished.error();
        const double validationStart = clock_.now();
        report_.timings.writerMilliseconds += (validationStart - finishStart) * 1000;

        auto validated = validateAlphaOutput(request_.output, matte_->device());
        if (!validated) return validated.error();
        if (hooks_.validated) hooks_.validated(*validated);
        if (validated->width != source_->width() || validated->height != source_->height())
            return CutoutError::failed(kResolutionNotPreserved);
        if (!timelinePreserved(validated->timeline)) return CutoutError::failed(kTimelineNotPreserved);

        CutoutReport& report = report_;
        report.input = request_.input.string();
        report.output = request_.output.string();
        report.width = source_->width();
        report.height = source_->height();
        report.frames = written_;
        if (firstOutputTime_) report.firstPresentationSeconds = firstOutputTime_->seconds();
        if (lastOutputTime_) report.lastPresentationSeconds = lastOutputTime_->seconds();
        report.validation = std::move(validated->report);
        report.elapsedSeconds = clock_.now() - start;
        return std::move(report_);
    }

    const CutoutRequest& request_;
    const RenderProgress& progress_;
    FrameMaskerFactory& maskerFactory_;
    const CutoutPipelineHooks& hooks_;
    const foundation::Clock& clock_;

    RangeSelection selection_;
    MediaTime timelineOffset_ = MediaTime::zero();
    std::optional<video_core::VideoSource> source_;
    std::optional<media::CompressedSample> firstSample_;
    std::unique_ptr<SampleDecoder> decoder_;
    std::shared_ptr<FrameMasker> masker_;
    std::unique_ptr<MetalMatte> matte_;
    std::unique_ptr<CorrectionRenderer> corrections_;
    std::unique_ptr<GPUColorConverter> converter_;
    std::unique_ptr<AlphaMovieWriter> writer_;
    PresentationOrder order_;                         // the decoding stage's
    std::vector<DecodedFrame> pending_;               // the decoding stage's
    std::optional<media::PixelBufferPool> maskPool_;  // the masking stage's
    int64_t requested_ = 0;
    int64_t written_ = 0;
    std::optional<MediaTime> firstOutputTime_;
    std::optional<MediaTime> lastOutputTime_;
    CutoutReport report_;
};

}  // namespace

CutoutResult<std::unique_ptr<SampleDecoder>> makeHardwareSampleDecoder(
    std::shared_ptr<const media::FormatDescription> format, video_core::DecodedPixelFormat pixelFormat) {
    auto decoder = video_core::HardwareVideoDecoder::create(std::move(format), pixelFormat);
    if (!decoder) return decoder.error();
    return std::unique_ptr<SampleDecoder>(std::make_unique<HardwareSampleDecoder>(std::move(*decoder)));
}

RenderResult<CutoutReport> CutoutPipeline::render(const CutoutRequest& request,
                                                  const RenderProgress& progress) const {
    Render render(request, progress, *maskerFactory_, hooks_);
    return render.run();
}

}  // namespace kiv::cutout
