/*
 * Rebuilds a capture session for one camera, an optional microphone and one movie output, and
 * afterwards checks that a finished movie holds the chosen codec. Whatever can be decided without
 * touching the session is decided first: the devices, the format, the encoder and the inputs. Only
 * then are the old inputs and outputs replaced, within one group of changes that is committed on
 * success and on refusal alike. Failures of three kinds travel in one variant, which is turned
 * into text here.
 */
#include "kiv/recorder/capture/camera_configuration.hpp"

#include "kiv/media/movie_reader.hpp"
#include "kiv/recorder/capture/camera_capture_report.hpp"

namespace kiv::recorder {

// The last line takes whatever is left to be a foundation::Error. A further alternative in the
// variant needs its own branch above it, since std::get throws when the variant holds something
// else.
std::string description(const CameraConfigurationFailure& failure) {
    if (const auto* camera = std::get_if<CameraError>(&failure))
        return std::string(cameraErrorDescription(*camera));
    if (const auto* configuration = std::get_if<CameraConfigurationError>(&failure))
        return configuration->description();
    return std::get<foundation::Error>(failure).message;
}

foundation::Expected<void, CameraConfigurationFailure> CameraConfiguration::apply(
    capture::CaptureSession& session, const capture::CaptureDeviceDirectory& devices,
    const std::shared_ptr<capture::MovieFileOutput>& output, const std::string& cameraID,
    const std::optional<std::string>& microphoneID, const CameraRecordingSettings& settings,
    const CameraEncoderProbe& encoderProbe) {
    const auto camera = devices.camera(cameraID);
    if (!camera) return CameraError::unavailable;

    // The current format first, so that a camera already in a fitting format keeps it.
    std::vector<capture::CameraFormat> candidates;
    if (auto active = camera->activeFormat()) candidates.push_back(*active);
    for (auto& format : camera->formats()) candidates.push_back(std::move(format));
    std::optional<capture::CameraFormat> chosen;
    for (const auto& candidate : candidates) {
        if (settings.accepts(CameraDeviceFormat::of(candidate))) {
            chosen = candidate;
            break;
        }
    }
    if (!chosen) return CameraConfigurationError::unsupportedMode(settings);

    if (auto encoder = settings.validateEncoder(encoderProbe); !encoder) {
        // The encoder's error is a variant of its own, so its content is taken out and wrapped
        // again as a CameraConfigurationFailure.
        return std::visit([](const auto& error) { return CameraConfigurationFailure(error); },
                          encoder.error());
    }

    auto cameraInput = session.makeInput(camera);
    if (!cameraInput) return cameraInput.error();
    std::shared_ptr<capture::CaptureInput> microphoneInput;
    // A microphone that was asked for but is not found refuses the whole configuration; it does
    // not fall back to recording without sound.
    if (microphoneID) {
        const auto microphone = devices.microphone(*microphoneID);
        if (!microphone) return CameraError::unavailable;
        auto made = session.makeInput(microphone);
        if (!made) return made.error();
        microphoneInput = std::move(*made);
    }

    // A return before this point leaves the session's inputs and outputs as they were. From here
    // on the old ones are gone, including a frame output attached for a signal check, so each way
    // out has to commit.
    session.beginChanges();
    for (const auto& input : session.inputs()) session.removeInput(input);
    for (const auto& existing : session.outputs()) session.removeOutput(existing);

    // Ends the group of changes before handing the failure on. The old inputs and outputs are not
    // put back; the recorder forgets its configured signature before it calls apply, so a retry
    // with the same settings runs in full.
    const auto refuse = [&session](CameraConfigurationFailure failure) {
        session.commitChanges();
        return foundation::Expected<void, CameraConfigurationFailure>(std::move(failure));
    };
    if (!session.canAddInput(*cameraInput)) return refuse(CameraError::unavailable);
    session.addInput(*cameraInput);
    if (microphoneInput) {
        if (!session.canAddInput(microphoneInput)) return refuse(CameraError::unavailable);
        session.addInput(microphoneInput);
    }
    if (!session.canAddOutput(output)) return refuse(CameraError::unavailable);
    session.addOutput(output);

    // None of the steps under the lock returns early, so the one releaseLock below is enough. A
    // new early return in between would have to release the lock and commit as well.
    if (auto locked = camera->acquireLock(); !locked) return refuse(locked.error());
    camera->selectFormat(*chosen);
    if (camera->canVaryFrameRate(*chosen)) camera->setFrameRateVaries(false);
    const auto frameDuration = foundation::MediaTime::make(1, settings.frameRate);
    // The same duration as both limits pins the rate: at 30 fps both are 1/30 of a second.
    camera->setFrameDurations(frameDuration, frameDuration);

    const auto connection = output->connection(capture::CaptureConnection::Media::video);
    if (connection) {
        const auto encoded = cameraOutputSettings(settings.codec, cameraQualityDimensions(settings.quality));
        output->setVideoSettings({encoded.codecType, encoded.width, encoded.height}, *connection);
        output->setFragmentInterval(foundation::MediaTime::make(600, 600));
    }
    camera->releaseLock();
    session.commitChanges();
    // A missing connection is reported only after the lock is released and the changes are
    // committed, so this failure needs no cleanup of its own.
    if (!connection) return CameraConfigurationError::missingVideoConnection();
    return {};
}

foundation::Expected<void, CameraConfigurationFailure> CameraConfiguration::verifyRecording(
    const std::filesystem::path& movie, CameraCodec codec) {
    auto reader = media::MovieReader::open(movie);
    if (!reader) return reader.error();
    const auto videoTracks = reader->tracks(media::MediaType::video);
    // A movie without a video track, or whose first track has no format description, counts as the
    // wrong codec. Only the first description of the first video track is compared.
    if (videoTracks.empty()) return CameraConfigurationError::unexpectedCodec(codec);
    const auto& descriptions = videoTracks.front().formatDescriptions();
    if (descriptions.empty() || !descriptions.front() ||
        CameraCaptureReport::fourCC(descriptions.front()->codec) !=
            CameraCaptureReport::fourCC(cameraCodecType(codec))) {
        return CameraConfigurationError::unexpectedCodec(codec);
    }
    return {};
}

}  // namespace kiv::recorder
