// Configuring the camera session on the fake session: the format chosen, what the camera and the
// movie output are set to, and what the session looks like after each refusal.
#include <gtest/gtest.h>

#include "kiv/capture/fake_camera_session.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/recorder/capture/camera_configuration.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

using capture::CameraFormat;
using capture::FakeCaptureDevice;
using foundation::fourCharCode;

// Of these three formats, both 1080p ones fit 1080p at 30 fps, since {1, 30} and {1, 60} each
// contain 30, while the 720p one fails on its size. The differing pixel code of the last does not
// keep it from being chosen.
const CameraFormat k1080To30{fourCharCode("420v"), 1920, 1080, {{1, 30}}};
const CameraFormat k720To60{fourCharCode("420v"), 1280, 720, {{1, 60}}};
const CameraFormat k1080To60{fourCharCode("YUYV"), 1920, 1080, {{1, 60}}};

const CameraRecordingSettings k1080Settings{CameraQuality::hd1080, 30, CameraCodec::h264};

// A session showing a preview of another camera (its input, a movie output and a frame output),
// and a camera "cam" and microphone "mic" to configure it for.
struct Fixture {
    // The default camera starts on the 720p format, which does not fit k1080Settings, so a
    // successful apply has to change it and a refusal can be told by its still being there.
    explicit Fixture(FakeCaptureDevice::Description camera = {
                         "cam", "Camera", "synthetic", {k720To60, k1080To30, k1080To60}, k720To60, {}}) {
        // The parameter hides the field of the same name, hence this->. The device is kept so that
        // tests can read what apply did to it and make it refuse a lock.
        this->camera = devices.addCamera(std::move(camera));
        devices.addMicrophone("mic");
        // The input "old" is what the tests look for to tell an untouched session from one that
        // was emptied or refilled.
        auto old = devices.addCamera({"old", "Old", "synthetic", {k1080To30}, k1080To30, {}});
        session.addInput(*session.makeInput(old));
        previousOutput = session.makeMovieFileOutput();
        session.addOutput(previousOutput);
        session.addOutput(session.makeFrameOutput());
        // Running before apply, so that the tests can check that neither success nor refusal stops
        // the session.
        session.start();
        probe.folder = folder.path();
    }

    // Hands apply the fixture's own output, not the movie output already in the session, so tests
    // can recognise the new one by its pointer. A failure comes back as a value whose text
    // description() gives.
    foundation::Expected<void, CameraConfigurationFailure> apply(
        const std::string& cameraID = "cam", const std::optional<std::string>& microphoneID = "mic",
        const CameraRecordingSettings& settings = k1080Settings) {
        return CameraConfiguration::apply(session, devices, output, cameraID, microphoneID, settings, probe);
    }

    testsupport::TempDir folder;
    CameraEncoderProbe probe;
    capture::FakeCaptureDeviceDirectory devices;
    capture::FakeCaptureSession session;
    std::shared_ptr<FakeCaptureDevice> camera;
    std::shared_ptr<capture::MovieFileOutput> previousOutput;
    std::shared_ptr<capture::FakeMovieFileOutput> output = std::make_shared<capture::FakeMovieFileOutput>();
};

// A fitting active format wins over the listing order; the order decides only when the active
// format does not fit or there is none. In the first case k1080To60 is listed first and would fit,
// yet k1080To30 stays because it is active.
TEST(CameraConfiguration, KeepsAFittingActiveFormatElseSetsTheFirstFittingOne) {
    struct Case {
        const char* name;
        std::vector<CameraFormat> formats;
        std::optional<CameraFormat> active;
        CameraFormat chosen;
    };
    const Case cases[] = {
        {"active fits, an earlier listed one too", {k1080To60, k1080To30}, k1080To30, k1080To30},
        {"active does not fit", {k720To60, k1080To30, k1080To60}, k720To60, k1080To30},
        {"no active format", {k720To60, k1080To60, k1080To30}, std::nullopt, k1080To60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, because apply changes both the session and the camera.
        Fixture f({"cam", "Camera", "synthetic", c.formats, c.active, {}});
        ASSERT_TRUE(f.apply().ok());
        EXPECT_EQ(f.camera->activeFormat(), c.chosen);
        // Shortest and longest frame duration are both set to 1/30 s, which pins the rate. With
        // k1080To60 chosen the camera could otherwise run anywhere from 1 to 60 fps.
        EXPECT_EQ(f.camera->shortestFrameDuration()->seconds(), 1.0 / 30);
        EXPECT_EQ(f.camera->longestFrameDuration()->value, 1);
        EXPECT_EQ(f.camera->longestFrameDuration()->timescale, 30);
    }
}

// Runs with and without a microphone: a missing one is a valid choice that leaves the camera as
// the sole input, unlike an identifier that is not found, which is refused.
TEST(CameraConfiguration, ReplacesTheSessionAndSetsTheCameraAndTheOutput) {
    for (const std::optional<std::string>& microphone :
         {std::optional<std::string>("mic"), std::optional<std::string>()}) {
        SCOPED_TRACE(microphone.value_or("no microphone"));
        // The last field, {1} here and empty in the default camera, decides whether
        // frameRateVaries is turned off or left without a value. At 25 fps the only fit is
        // k1080To30, as 25 lies within 1 to 30 and the other format is 720p.
        Fixture f({"cam", "Camera", "synthetic", {k720To60, k1080To30}, k720To60, {1}});
        const auto applied = f.apply("cam", microphone, {CameraQuality::hd1080, 25, CameraCodec::proRes422});
        ASSERT_TRUE(applied.ok()) << description(applied.error());

        // The input "old" must be gone, and the camera comes before the microphone.
        EXPECT_EQ(f.session.inputIDs(),
                  (microphone ? std::vector<std::string>{"cam", "mic"} : std::vector<std::string>{"cam"}));
        ASSERT_EQ(f.session.outputs().size(), 1u);  // the frame output went with the old movie output
        EXPECT_EQ(f.session.outputs()[0], f.output);
        // All changes to the session belong to one batch, committed once and closed again. A
        // second commit would mean that the running session passed through a half-built state.
        EXPECT_EQ(f.session.commits(), 1);
        EXPECT_FALSE(f.session.inBatch());
        EXPECT_TRUE(f.session.isRunning());  // left as it was

        EXPECT_EQ(f.camera->activeFormat(), k1080To30);
        EXPECT_EQ(f.camera->frameRateVaries(), false);
        // The timescale follows the requested 25 fps, not the 30 fps limit of the format.
        EXPECT_EQ(f.camera->shortestFrameDuration()->timescale, 25);
        EXPECT_EQ(f.camera->longestFrameDuration()->timescale, 25);
        // Device settings may be changed only while the camera is locked, and the lock must be
        // given back afterwards.
        EXPECT_FALSE(f.camera->locked());
        EXPECT_EQ(f.camera->unlockedChanges(), 0);

        // The codec and size are set on the output's video connection, so the connection must
        // exist before they can be read. ProRes 422 is the type "apcn", at the exact size of the
        // chosen quality.
        const auto video = f.output->connection(capture::CaptureConnection::Media::video);
        ASSERT_TRUE(video);
        EXPECT_EQ(f.output->videoSettings(*video),
                  (capture::VideoOutputSettings{fourCharCode("apcn"), 1920, 1080}));
        // 600/600 is one second: the movie is written in fragments of that length.
        EXPECT_EQ(f.output->fragmentInterval().value, 600);
        EXPECT_EQ(f.output->fragmentInterval().timescale, 600);
    }
}

// The default camera has an empty last field, so the setting must stay without a value; false
// would mean that apply had touched it.
TEST(CameraConfiguration, LeavesAutomaticFrameRateAloneWhereTheFormatHasNone) {
    Fixture f;
    ASSERT_TRUE(f.apply().ok());
    EXPECT_EQ(f.camera->frameRateVaries(), std::nullopt);
}

// Pins the order of the steps in apply. Finding the devices, checking format and encoder and
// making both inputs come before the session is touched; after that the old content is removed and
// camera, microphone and output are added in turn, then the camera is set. There is no rollback,
// so a late refusal loses the old preview.
TEST(CameraConfiguration, EachRefusalLeavesTheSessionAsItSays) {
    // What the session holds after a refusal, from untouched to fully filled, in the order in
    // which apply gets there.
    enum class After { unchanged, empty, cameraOnly, inputsOnly, inputsAndOutput };
    struct Case {
        const char* name;
        // Arranges the refusal on a fresh fixture; empty where the arguments alone cause it.
        std::function<void(Fixture&)> refuse;
        std::string cameraID = "cam";
        std::optional<std::string> microphoneID = "mic";
        CameraRecordingSettings settings = k1080Settings;
        std::string error;
        After after = After::unchanged;
        // True only where the refusal comes after the camera's format and rate were set.
        bool cameraConfigured = false;
    };
    // The same text serves for a camera or microphone that is not found and for an input or output
    // the session will not add.
    const std::string unavailable = "The selected camera is unavailable.";
    // The fixture's camera has no 3840 by 2160 format, so this fails at any rate.
    const CameraRecordingSettings unfit{CameraQuality::uhd4K, 30, CameraCodec::h264};
    const CameraRecordingSettings prores{CameraQuality::hd1080, 30, CameraCodec::proRes422HQ};
    // The first six cases fail before the batch and keep the default After::unchanged; the other
    // five fail inside it, each one step or more further on.
    const Case cases[] = {
        {"camera not found", {}, "gone", "mic", k1080Settings, unavailable},
        {"no format fits",
         {},
         "cam",
         "mic",
         unfit,
         CameraConfigurationError::unsupportedMode(unfit).description()},
        {"encoder refused", [](Fixture& f) { f.probe.writerOptions.testHooks.refuseSettings = true; }, "cam",
         "mic", prores, CameraConfigurationError::unsupportedCodec(CameraCodec::proRes422HQ).description()},
        {"camera input not made", [](Fixture& f) { f.session.inputErrors["cam"] = {"The camera is busy."}; },
         "cam", "mic", k1080Settings, "The camera is busy."},
        {"microphone not found", {}, "cam", "gone", k1080Settings, unavailable},
        {"microphone input not made", [](Fixture& f) { f.session.inputErrors["mic"] = {"No sound device."}; },
         "cam", "mic", k1080Settings, "No sound device."},
        {"camera input not added", [](Fixture& f) { f.session.refusedInputs.insert("cam"); }, "cam", "mic",
         k1080Settings, unavailable, After::empty},
        {"microphone input not added", [](Fixture& f) { f.session.refusedInputs.insert("mic"); }, "cam",
         "mic", k1080Settings, unavailable, After::cameraOnly},
        {"output not added", [](Fixture& f) { f.session.refuseMovieOutput = true; }, "cam", "mic",
         k1080Settings, unavailable, After::inputsOnly},
        {"camera not locked",
         [](Fixture& f) { f.camera->lockError = foundation::Error{"The camera is locked."}; }, "cam", "mic",
         k1080Settings, "The camera is locked.", After::inputsAndOutput},
        {"no video connection", [](Fixture& f) { f.output->offersVideoConnection = false; }, "cam", "mic",
         k1080Settings, CameraConfigurationError::missingVideoConnection().description(),
         After::inputsAndOutput, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Calling an empty std::function would throw, so cases without a hook skip it.
        if (c.refuse) c.refuse(f);
        // Taken before apply so that the unchanged cases can compare the very same output objects,
        // not just their number.
        const auto before = f.session.outputs();
        const auto applied = f.apply(c.cameraID, c.microphoneID, c.settings);
        ASSERT_FALSE(applied.ok());
        EXPECT_EQ(description(applied.error()), c.error);

        // These hold for each case: a refusal must still close the batch, leave the session
        // running and release the camera.
        EXPECT_FALSE(f.session.inBatch());
        EXPECT_TRUE(f.session.isRunning());
        EXPECT_FALSE(f.camera->locked());
        switch (c.after) {
            case After::unchanged:
                EXPECT_EQ(f.session.inputIDs(), std::vector<std::string>{"old"});
                EXPECT_EQ(f.session.outputs(), before);
                // No commit at all shows that the refusal came before any batch was carried out.
                EXPECT_EQ(f.session.commits(), 0);
                break;
            case After::empty:
                EXPECT_TRUE(f.session.inputs().empty());
                EXPECT_TRUE(f.session.outputs().empty());
                break;
            case After::cameraOnly:
                EXPECT_EQ(f.session.inputIDs(), std::vector<std::string>{"cam"});
                EXPECT_TRUE(f.session.outputs().empty());
                break;
            case After::inputsOnly:
                EXPECT_EQ(f.session.inputIDs(), (std::vector<std::string>{"cam", "mic"}));
                EXPECT_TRUE(f.session.outputs().empty());
                break;
            case After::inputsAndOutput:
                // A failed lock and a missing video connection both come after the output was
                // added, so the session is already complete; only the camera or the output
                // settings are not.
                EXPECT_EQ(f.session.inputIDs(), (std::vector<std::string>{"cam", "mic"}));
                EXPECT_EQ(f.session.outputs(),
                          std::vector<std::shared_ptr<capture::CaptureOutput>>{f.output});
                break;
        }
        // A refusal midway still commits what was done so far, exactly once.
        if (c.after != After::unchanged) {
            EXPECT_EQ(f.session.commits(), 1);
        }
        if (c.cameraConfigured) {
            EXPECT_EQ(f.camera->activeFormat(), k1080To30);
            EXPECT_EQ(f.camera->longestFrameDuration()->timescale, 30);
        } else {
            // In the other cases the camera keeps its first format, and no frame duration was set
            // on it.
            EXPECT_EQ(f.camera->activeFormat(), k720To60);
            EXPECT_EQ(f.camera->longestFrameDuration(), std::nullopt);
        }
    }
}

}  // namespace
}  // namespace kiv::recorder
