/*
 * Parses a command line into one cutout action, runs it and turns the outcome into an exit status.
 * runCutoutProgram prepares logging and signal handling, gathers the arguments and builds the
 * runner; run parses them and visits the resulting variant with Command, whose overloads carry out
 * the different requests. Errors come back as values to run, which turns them into text for the
 * error descriptor. The hooks hold the device, the descriptors and the encoder settings that the
 * overloads share, so a test can change them in one place.
 */
#include "kiv/cutout/cutout_cli_runner.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "kiv/cutout/alpha_output_validator.hpp"
#include "kiv/cutout/bake_command.hpp"
#include "kiv/cutout/cutout_action.hpp"
#include "kiv/cutout/cutout_pipeline.hpp"
#include "kiv/cutout/cutout_report.hpp"
#include "kiv/cutout/media_metadata.hpp"
#include "kiv/cutout/metal_matte.hpp"
#include "kiv/cutout/progress_emitter.hpp"
#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/foundation/program_start.hpp"
#include "kiv/media/decoder_session.hpp"
#include "kiv/media/ffmpeg_log.hpp"
#include "kiv/video_core/hardware_video_decoder.hpp"
#include "kiv/video_core/video_source.hpp"

namespace kiv::cutout {

using video_core::CutoutError;

namespace {

constexpr const char* kNoFirstFrame = "The hardware decoder session produced no first frame.";
constexpr const char* kNoComputeDevice = "Metal is unavailable.";

// Writes all of `bytes` in as few writes as the descriptor takes (one, for a line that fits a pipe).
bool writeAll(int fd, std::string_view bytes) {
    // A write may take only part of the bytes: if it takes 4 of 10, the view moves on by 4 and the
    // next pass offers the other 6. Empty input succeeds without a write.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // An interrupted write has transferred nothing, so repeating it with the same view
            // neither loses nor doubles bytes.
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

}  // namespace

CutoutRunnerHooks CutoutRunnerHooks::fromEnvironment() {
    CutoutRunnerHooks hooks;
    // Only the exact value "1" clears the device; unset or any other value leaves the one the
    // hooks start with.
    if (const char* none = std::getenv("KIV_TEST_NO_COMPUTE_DEVICE"); none && std::string_view(none) == "1")
        hooks.device = nullptr;
    // The value is compared whole, and one that matches neither word leaves both probe settings as
    // they were.
    if (const char* encoder = std::getenv("KIV_TEST_ALPHA_ENCODER")) {
        // The refused encoder answers as a hardware session refusing its parameters.
        if (std::string_view(encoder) == "refuse")
            hooks.writer.probeCreationStatus = media::statusNumber(media::DecoderStatus::parameterError);
        if (std::string_view(encoder) == "no-hardware") hooks.writer.probeWithoutHardware = true;
    }
    return hooks;
}

// One command run with the runner's fields.
struct CutoutCLIRunner::Command {
    // A reference is enough because run creates the Command as a temporary for the visit, and the
    // runner outlives that.
    const CutoutCLIRunner& runner;

    const CutoutRunnerHooks& hooks() const { return runner.hooks_; }

    CutoutPipelineHooks pipelineHooks() const {
        CutoutPipelineHooks pipeline;
        // A machine without a device gives the render one that refuses its queue.
        pipeline.device = hooks().device;
        // The null must not reach the pipeline, which replaces a missing device with the system
        // default: the render would then run on a real GPU although the hooks asked for none.
        if (!pipeline.device) {
            compute::DeviceFaults none;
            none.noCommandQueue = true;
            pipeline.device = compute::ComputeDevice::create(std::move(none));
        }
        // The pipeline probes the encoder with these same settings, so a forced refusal shows in a
        // render as it does in the capabilities command.
        pipeline.writer.testHooks = hooks().writer;
        return pipeline;
    }

    RenderResult<void> operator()(const BakeRequest& request) const {
        BakeHooks bake;
        bake.output = hooks().output;
        // A bake renders through the same pipeline and hooks as a plain render, with its own
        // progress callback added. The lambda holds this, which stays valid because run is called
        // on the BakeCommand before the operator returns.
        bake.render = [this](const CutoutRequest& render, const RenderProgress& progress) {
            return CutoutPipeline(runner.maskerFactory_, pipelineHooks()).render(render, progress);
        };
        return BakeCommand(runner.maskerFactory_, std::move(bake)).run(request);
    }

    RenderResult<void> operator()(const CutoutRequest& request) const {
        // The render returns its report only after the finished file has passed validation, so a
        // printed report stands for a checked output.
        auto report = CutoutPipeline(runner.maskerFactory_, pipelineHooks()).render(request);
        if (!report) return report.error();
        return write(foundation::writeRecord(*report));
    }

    RenderResult<void> operator()(const EstimateRequest& request) const {
        auto metadata = MediaMetadata::inspect(request);
        if (!metadata) return metadata.error();
        const foundation::Clock& clock = foundation::WallClock::shared();
        // Started after the inspection, so startup covers only building the context and the
        // masker: from 10.0 to 12.5 on the clock gives 2.5 seconds.
        const double started = clock.now();
        auto context =
            FrameMaskerFactoryContext::make(request.model, metadata->width, metadata->height,
                                            metadata->transform, request.modelDirectory, request.input);
        if (!context) return context.error();
        auto masker = runner.maskerFactory_->make(*context);
        if (!masker) return masker.error();
        const double startup = clock.now() - started;
        auto estimate = ModelEstimate::seconds(request.input, metadata->frameCount, **masker, startup, clock);
        if (!estimate) return estimate.error();
        return write(toJson(EstimateReport(*metadata, request.model, *estimate)));
    }

    RenderResult<void> operator()(const ValidateCommand& command) const {
        // Ends the command before the input is handed to the validator, which works on this
        // device.
        if (!hooks().device) return CutoutError::failed(kNoComputeDevice);
        auto validated = validateAlphaOutput(command.input, hooks().device);
        if (!validated) return validated.error();
        return write(foundation::writeRecord(validated->report));
    }

    RenderResult<void> operator()(const CapabilitiesCommand& command) const {
        // Capabilities are proved by use: one sample is really decoded, and the encoder, masker
        // and matte are really set up. The first step that fails ends the command with its own
        // error.
        auto source = video_core::VideoSource::open(command.input);
        if (!source) return source.error();
        auto first = source->nextSample();
        if (!first) return first.error();
        // Two cases are told apart: a failed result is a read error, while a good result holding
        // nothing means the source ended before its first sample.
        if (!*first) return CutoutError::failed(kNoCompressedSamples);
        const media::CompressedSample& sample = **first;
        if (!sample.format) return CutoutError::failed(kNoFormatDescription);

        auto decoder = video_core::HardwareVideoDecoder::create(sample.format,
                                                                video_core::DecodedPixelFormat::sourceHDR);
        if (!decoder) return decoder.error();
        auto frames = (*decoder)->decode(sample, true, true);
        if (!frames) return frames.error();
        // A decoder may hold a picture back until later samples settle its display order. With
        // only one sample sent, the flush is what releases it, so the failure is reported only
        // when that is empty too.
        if (frames->empty()) {
            auto rest = (*decoder)->finish();
            if (!rest) return rest.error();
            if (rest->empty()) return CutoutError::failed(kNoFirstFrame);
        }

        const int64_t width = source->width(), height = source->height();
        auto encoder = requireHardwareAlphaEncoder(width, height, hooks().writer);
        if (!encoder) return encoder.error();

        const foundation::AffineTransform transform = source->track().preferredTransform();
        // This command names no model or folder, so the runner's default model is used and the
        // masker factory chooses the directory.
        auto context = FrameMaskerFactoryContext::make(runner.defaultModel_, width, height, transform,
                                                       std::nullopt, command.input);
        if (!context) return context.error();
        auto masker = runner.maskerFactory_->make(*context);
        if (!masker) return masker.error();
        auto matte = MetalMatte::create(hooks().device);
        if (!matte) return matte.error();

        // Filled in only after every step has succeeded, so a failure never prints partial
        // evidence.
        HardwareEvidence evidence;
        evidence.sourceCodec = foundation::fourCharCodeText(source->codec());
        // This answers for the codec in general, the next field for the session that has just
        // decoded; the two can differ.
        evidence.decoderCapability = media::DecoderSession::isHardwareDecodeSupported(source->codec());
        evidence.decoderSessionUsingHardware = (*decoder)->usingHardware();
        evidence.alphaEncoderSessionUsingHardware = *encoder;
        evidence.metalDevice = (*matte)->device()->name();
        evidence.metalRegistryID = (*matte)->device()->registryID();
        evidence.maskerComputeDevices = (*masker)->computeDevices();
        return write(foundation::writeRecord(evidence));
    }

    // The report, pretty with sorted keys, then its line feed in a second write; a report that
    // cannot be written in full fails the command.
    RenderResult<void> write(const foundation::JsonValue& value) const {
        // The text is complete before the first write, so a value that cannot be turned into text
        // leaves the output untouched.
        auto text = reportText(value);
        if (!text) return text.error();
        if (!writeAll(hooks().output, *text) || !writeAll(hooks().output, "\n"))
            return CutoutError::failed("The report could not be written.");
        return {};
    }
};

int32_t CutoutCLIRunner::run(const std::vector<std::string>& arguments) const {
    // The lambda lets a parse error and a command's error leave by the same path and be reported
    // once below.
    RenderResult<void> outcome = [&]() -> RenderResult<void> {
        auto action = parseAction(arguments, defaultModel_);
        if (!action) return action.error();
        // The type held by the variant picks the overload, so a new action type needs its own
        // operator here before this compiles.
        return std::visit(Command{*this}, *action);
    }();
    if (outcome) return 0;

    const std::string description = describe(outcome.error());
    // Read from the raw arguments because parsing itself may have failed and left no action to
    // ask; the empty check keeps front() valid.
    if (!arguments.empty() && arguments.front() == "bake") {
        // A progress line that cannot be written (its reader gone) is let go: the error line follows.
        (void)writeProgressLine(hooks_.output, ProgressEvent{.type = "error", .message = description});
    }
    (void)writeAll(hooks_.errors, executableName_ + ": " + description + "\n");
    return 1;
}

int runCutoutProgram(int argc, char** argv, std::shared_ptr<FrameMaskerFactory> maskerFactory,
                     const std::string& executableName, const std::string& defaultModel) {
    // Standard error carries the one line of a failure and nothing else: FFmpeg's own lines about a
    // damaged picture or an impossible size would come before it, or stand alone after a success.
    foundation::startProgram({.prefix = executableName + ": ",
                              .level = foundation::LibraryLogLevel::none,
                              .libraries = {media::kFfmpegLogRoute}});
    // Watched before any thread starts, so only the watcher takes these signals: a bake's staging
    // folder goes with the process.
    foundation::watchEndingSignals([](int signal) {
        // The folders go first, as the process ends with the next call.
        foundation::abandonStagingFolders();
        foundation::endBySignal(signal);
    });
    std::vector<std::string> arguments;
    // Starts at 1 to skip the program's own path; messages use executableName instead. Without
    // arguments the vector is empty, which run allows for.
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    const CutoutCLIRunner runner(std::move(maskerFactory), executableName, defaultModel,
                                 CutoutRunnerHooks::fromEnvironment());
    return runner.run(arguments);
}

}  // namespace kiv::cutout
