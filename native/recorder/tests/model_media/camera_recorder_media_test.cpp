// The camera engine on the session of this machine with a synthetic pattern camera: a recording
// in each codec verifies, has its frames in the order the camera made them and the microphone's
// sound, and its start lies on the host clock where its first picture was taken.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "kiv/capture/linux_camera_session.hpp"
#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/recorder/capture/camera_recorder.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/plain_main_loop.hpp"

#include "../support/movie_probe.hpp"
#include "../support/test_main_loop.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;

template <class T>
ui::Task<> keep(ui::Task<T> task, std::optional<T>& outcome) {
    // The task is a by-value parameter and lives in the coroutine's frame across the wait.
    // `outcome` is a reference, so it has to outlive the coroutine.
    outcome.emplace(co_await std::move(task));
}

template <class T>
T run(ui::Task<T> task) {
    // Lets a plain test body wait for a coroutine: keep fills `outcome` while the loop below
    // processes events, and the filled optional is the signal to stop. The limit is 20 s for each
    // task.
    std::optional<T> outcome;
    keep(std::move(task), outcome);
    EXPECT_TRUE(ui::processEventsUntil([&] { return outcome.has_value(); }, 20s));
    return std::move(*outcome);
}

// Comparing text instead of a bool makes a failed expectation print the recorder's error.
std::string describe(const SessionCameraRecorder::Outcome& outcome) {
    return outcome ? "ok" : description(outcome.error());
}

// The frame numbers the synthetic camera burnt into each picture, as ffmpeg decodes the movie.
std::vector<int> burntNumbers(const std::filesystem::path& movie) {
    std::vector<int> numbers;
    for (const rig::ShownPicture& picture : rig::shownPictures(movie)) numbers.push_back(picture.number);
    return numbers;
}

TEST(CameraRecorderOnThisMachine, RecordsThePatternCameraAndTheMicrophoneInEachCodec) {
    // This setting supplies the synthetic microphone that configure names below, so the test needs
    // no sound hardware.
    testsupport::ScopedEnvironment microphones("KIV_TEST_MICROPHONE", "tone");
    testsupport::TempDir dir;
    const std::string camera = "kiv-test-camera-1-pattern";
    // The session's clock runs 5 s ahead of the host clock.
    auto session = capture::makeLinuxCaptureSession(capture::CaptureClock::stream(5.0));
    auto devices = capture::makeCameraListDirectory(
        std::shared_ptr<capture::CameraList>(capture::ScriptedCameraList::synthetic("pattern")));
    // The recorder's work is scheduled on the test's main loop, which advances while run processes
    // events.
    ui::PlainScheduler scheduler(testing::testMainLoop());
    CameraEncoderProbe probe;
    probe.folder = dir.path();
    // One recorder serves all three codecs, so each later pass also checks that it can be
    // configured and started again after a stop.
    SessionCameraRecorder recorder(session, devices, scheduler, probe);

    for (const CameraCodec codec : {CameraCodec::h264, CameraCodec::proRes422, CameraCodec::proRes422HQ}) {
        SCOPED_TRACE(std::string(cameraCodecRawValue(codec)));
        ASSERT_EQ(describe(run(recorder.configure(camera, "synthetic-microphone-1",
                                                  {CameraQuality::hd720, 30, codec}, false))),
                  "ok");
        const auto movie = dir.file("camera-" + std::string(cameraCodecRawValue(codec)) + ".mov");
        const double before = foundation::HostClock::shared().now();
        ASSERT_EQ(describe(run(recorder.start(movie))), "ok");
        const double after = foundation::HostClock::shared().now();
        ASSERT_TRUE(recorder.startedHostSeconds());
        // The first picture may have been taken up to one frame, 1/30 s, before start was called.
        // A start time left on the session's clock would lie 5 s ahead and break the upper bound
        // below, unless starting itself took that long.
        EXPECT_GE(*recorder.startedHostSeconds(), before - 1.0 / 30);
        EXPECT_LE(*recorder.startedHostSeconds(), after);
        // This blocks the test's own thread, so no events are processed for 2 s and the recording
        // has to go on without them.
        std::this_thread::sleep_for(2s);
        ASSERT_EQ(describe(run(recorder.stop())), "ok");
        const double stopped = foundation::HostClock::shared().now();

        auto reader = media::MovieReader::open(movie);
        ASSERT_TRUE(reader) << reader.error().message;
        const auto tracks = reader->tracks(media::MediaType::video);
        ASSERT_EQ(tracks.size(), 1u);
        // The movie holds the 2 s recorded and what came until the stop took effect, which a loaded
        // machine delays.
        EXPECT_GE(reader->duration().seconds(), 1.75);
        // The movie cannot be longer than the time from before the start until after the stop,
        // with 0.1 s of tolerance. If starting and stopping took 0.1 s each, the limit would be
        // 2.3 s.
        EXPECT_LE(reader->duration().seconds(), stopped - before + 0.1);
        // Pictures all along the 2 s at 30 fps at most; an encoder that falls behind drops some, and
        // on a small machine under the sanitizers ProRes keeps only a few a second (how many a
        // machine keeps is the camera benchmark's question, not this test's).
        EXPECT_GE(tracks.front().sampleCount(), 2);
        // Two seconds at 30 fps are 60 pictures, and the other six allow 0.2 s for the stop to
        // take effect.
        EXPECT_LE(tracks.front().sampleCount(), 66);
        // Every picture of the movie decodes, in the order the camera made them.
        const std::vector<int> numbers = burntNumbers(movie);
        // A picture that fails to decode would leave fewer numbers than the track has samples.
        EXPECT_EQ(int64_t(numbers.size()), tracks.front().sampleCount());
        // With less_equal, equal neighbours count as out of order, so the numbers must rise
        // strictly: 4, 5, 7 passes with a dropped picture, while 4, 5, 5 fails as a repeated one.
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end(), std::less_equal<>()))
            << ::testing::PrintToString(numbers);
        // The microphone's sound beside the pictures.
        const auto sound = reader->tracks(media::MediaType::audio);
        ASSERT_EQ(sound.size(), 1u);
        ASSERT_FALSE(sound.front().formatDescriptions().empty());
        // The sound is AAC whichever picture codec was chosen.
        EXPECT_EQ(sound.front().formatDescriptions().front()->codec, foundation::fourCharCode("mp4a"));
    }
    // run stores a value in an optional, which cannot hold void, so the wrapper returns a bool
    // once shutdown is done. The recorder is passed as a parameter because parameters are kept in
    // the coroutine's frame, whereas captures live in the lambda object.
    run([](SessionCameraRecorder& engine) -> ui::Task<bool> {
        co_await engine.shutdown();
        co_return true;
    }(recorder));
    // The test shares the session with the recorder, so it can see that shutdown stopped it.
    EXPECT_FALSE(session->isRunning());
}

TEST(CameraRecorderOnThisMachine, CameraThatNeverStartsFailsAndStopsItsEncoder) {
    testsupport::TempDir dir;
    auto session = capture::makeLinuxCaptureSession();
    auto devices = capture::makeCameraListDirectory(
        std::shared_ptr<capture::CameraList>(capture::ScriptedCameraList::synthetic("never-starts")));
    ui::PlainScheduler scheduler(testing::testMainLoop());
    CameraEncoderProbe probe;
    probe.folder = dir.path();
    SessionCameraRecorder recorder(session, devices, scheduler, probe);
    // Configuring succeeds even with this camera; the failure shows only when a recording is asked
    // for.
    ASSERT_EQ(describe(run(recorder.configure("kiv-test-camera-1-never-starts", std::nullopt,
                                              {CameraQuality::hd720, 30, CameraCodec::h264}, false))),
              "ok");
    EXPECT_EQ(describe(run(recorder.start(dir.file("camera-1.mov")))),
              "The camera did not start recording. Another app may be using it.");
    // Stopping after the failed start gives the same error again, not "ok", so a caller that looks
    // only at the stop still learns that there is no recording.
    EXPECT_EQ(describe(run(recorder.stop())),
              "The camera did not start recording. Another app may be using it.");
    EXPECT_FALSE(recorder.output()->isRecording());
}

TEST(CameraRecorderOnThisMachine, CaptureReportOfASyntheticCameraListsItsFormats) {
    testsupport::TempDir dir;
    auto session = capture::makeLinuxCaptureSession();
    auto devices = capture::makeCameraListDirectory(
        std::shared_ptr<capture::CameraList>(capture::ScriptedCameraList::synthetic("pattern")));
    ui::PlainScheduler scheduler(testing::testMainLoop());
    CameraEncoderProbe probe;
    probe.folder = dir.path();
    SessionCameraRecorder recorder(session, devices, scheduler, probe);
    // The report is asked for by camera id, without a configure call before it.
    auto report = run(recorder.captureReport("kiv-test-camera-1-pattern"));
    ASSERT_TRUE(report);
    auto json = nlohmann::json::parse(*report);
    EXPECT_EQ(json["deviceType"], "synthetic");
    // Asserted, not just expected, because the loop below indexes the three entries. On failure
    // the whole report is printed.
    ASSERT_EQ(json["formats"].size(), 3u) << *report;
    // The formats are listed from the narrowest to the widest, so their position is part of what
    // is checked.
    for (const auto& [format, width] : {std::pair{0, 1280}, std::pair{1, 1920}, std::pair{2, 3840}}) {
        EXPECT_EQ(json["formats"][size_t(format)]["width"], width);
    }
}

TEST(CameraRecorderOnThisMachine, SignalCheckJudgesEachSyntheticCamera) {
    testsupport::TempDir dir;
    auto session = capture::makeLinuxCaptureSession();
    // One comma-separated list makes four cameras. Each id below holds the camera's place in the
    // list, counted from 1, and its kind, so reordering the list changes the ids.
    auto devices = capture::makeCameraListDirectory(std::shared_ptr<capture::CameraList>(
        capture::ScriptedCameraList::synthetic("pattern,black,frozen,none")));
    ui::PlainScheduler scheduler(testing::testMainLoop());
    CameraEncoderProbe probe;
    probe.folder = dir.path();
    SessionCameraRecorder recorder(session, devices, scheduler, probe);
    using Result = CameraSignalTracker::Result;
    const struct {
        const char* camera;
        Result verdict;
    } cases[] = {{"kiv-test-camera-1-pattern", Result::live},
                 {"kiv-test-camera-2-black", Result::black},
                 {"kiv-test-camera-3-frozen", Result::frozen},
                 {"kiv-test-camera-4-none", Result::noFrames}};
    // The same recorder moves from camera to camera, so each verdict must come from the new camera
    // and not from the one before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.camera);
        ASSERT_EQ(describe(run(recorder.configure(c.camera, std::nullopt,
                                                  {CameraQuality::hd720, 30, CameraCodec::h264}, false))),
                  "ok");
        auto signal = run(recorder.beginVideoSignalCheck());
        ASSERT_TRUE(signal);
        Result verdict = signal->result(false);
        // The verdict is polled while events are processed, for 6 s at most. The return value is
        // not needed: after a timeout `verdict` still holds pending, and the comparison below
        // fails with it. A camera without frames must also be decided within this time.
        ui::processEventsUntil(
            [&] {
                verdict = signal->result(false);
                return verdict != Result::pending;
            },
            6s);
        EXPECT_EQ(verdict, c.verdict);
        // The check is ended before the next camera is configured, through the same kind of bool
        // wrapper as the shutdown in the first test.
        run([](SessionCameraRecorder& engine) -> ui::Task<bool> {
            co_await engine.endVideoSignalCheck();
            co_return true;
        }(recorder));
    }
}

}  // namespace
}  // namespace kiv::recorder
