// Finishing a real two-segment screen-and-camera take with side copies, on the model with the
// machine's joins, repairs, alignment and probe: the movies it leaves play, and the manifest says
// what they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/audio_doubles.hpp"
#include "../support/model_rig.hpp"
#include "kiv/capture/fake_pointer.hpp"
#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/recorder/session/media_probe.hpp"
#include "kiv/recorder/session/take.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/sleep_notifier.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::recorder {
namespace {

namespace fs = std::filesystem;
using testsupport::runFfmpeg;

// A take is laid out on disk by hand, as two screen and two camera segments plus microphone
// copies, and put straight into the model's state. finishTake() then runs as a coroutine while the
// test turns both the virtual clock and the real event loop. Afterwards the sent event, the
// manifest and the files left in the folder are checked. makeMovie() supplies the segments, and
// MediaProbe and streamKinds() read the joined movies back.
fs::path makeMovie(const fs::path& path, double seconds, bool sound, bool fragmented) {
    const std::string length = std::to_string(seconds);
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=" + length};
    // ffmpeg applies options to the next input or output named after them, so the sound input has
    // to be added before the video encoder options below.
    if (sound)
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=330:d=" + length, "-map", "0", "-map", "1", "-ac", "2",
                                 "-c:a", "aac"});
    // Without B-frames the frames are stored in the order they are shown.
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bf", "0"});
    // The fragment length is in microseconds, so fragments are cut about every second and the
    // header at the front lists no samples.
    if (fragmented) args.insert(args.end(), {"-movflags", "+empty_moov+delay_moov", "-frag_duration", "1000000"});
    return runFfmpeg(args, path);
}

// The kinds of the movie's streams as ffprobe lists them, one a line.
std::string streamKinds(const fs::path& movie) {
    auto listed = foundation::runProcess(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", movie.string()});
    if (!listed.ok()) return "(ffprobe did not run)";
    // Error output is appended, so a complaint from ffprobe makes the comparison with the expected
    // kinds fail.
    return listed->standardOutput + listed->standardError;
}

// Empties four steps of the model and inherits the rest, so the finish under test is the model's
// own.
class FinishingModel : public MainRecorderModel {
  public:
    using MainRecorderModel::MainRecorderModel;
    // co_return makes this a coroutine that ends without doing anything, so a caller can still
    // await it.
    ui::Task<> refresh() override { co_return; }
    void refreshSelectedCameraFormats() override {}
    void reconcileCameraMode() override {}
    void syncArea() override {}
};

TEST(FinishTakeMedia, ScreenAndCameraTakeOfTwoSegments) {
    rig::VirtualDesktop desktop;
    ui::VirtualScheduler& scheduler = desktop.scheduler;
    testsupport::TempDir& folder = desktop.folder;
    std::vector<RecorderEvent> events;
    int terminations = 0;

    MainRecorderModel::Engines engines = rig::doubledEngines(desktop.desktop());
    auto screenRecorder = std::make_unique<CopyKeepingScreenRecorder>(nullptr, scheduler);
    // The model takes ownership of the recorder further down, so this plain pointer is kept for
    // handing it the copies. It is valid as long as the model keeps the recorder.
    CopyKeepingScreenRecorder* screen = screenRecorder.get();
    engines.screenRecorder = std::move(screenRecorder);
    MainRecorderModel::Services services = rig::quietServices(scheduler, desktop.defaults);
    // The callbacks hold references to events and terminations, which are declared before the
    // model and therefore outlive it.
    services.send = [&](const RecorderEvent& event) { events.push_back(event); };
    services.defaultMicrophone = [] { return fakeMicrophone("m1"); };
    services.terminate = [&] { ++terminations; };
    FinishingModel model(folder.file("takes"), RecorderLaunchOptions{}, std::move(engines), std::move(services));
    scheduler.advance(0);
    model.setMode(RecorderModel::Mode::screenCamera);
    model.setSelectedCamera(fakeCamera("c1"));

    const fs::path take = folder.file("take");
    fs::create_directories(take);
    // Nothing is recorded here: the state is filled as if two segments had been. The lists run in
    // parallel, with entry i of each belonging to segment i.
    auto& kept = model.take().state();
    kept.takeDirectory = take;
    const double lengths[] = {2.0, 1.5};
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        kept.screenSegments.push_back(makeMovie(take / ("screen-" + n + ".mov"), lengths[i], true, false));
        // The camera movies are 0.2 s shorter than their screen movies, 1.8 s and 1.3 s, and have
        // no sound of their own.
        kept.cameraSegments.push_back(makeMovie(take / ("camera-" + n + ".mov"), lengths[i] - 0.2, false, true));
        AudioCopies copies;
        copies.microphone = AudioCopies::Copy{
            testsupport::makeTone(take / ("screen-" + n + ".microphone.m4a"), lengths[i], 48000, 2, 330.0,
                                  {"-c:a", "aac"}),
            10.0 * i};
        // The copy is filed under the path of the screen segment just added, so this has to follow
        // the push_back above.
        screen->keep(kept.screenSegments.back(), copies);
    }
    // One entry per segment is needed here too; the first lead is the one that shows up in the
    // manifest's camera offset below.
    kept.cameraLeads = {0.2, 0.1};
    kept.cameraCaptureStarts = {std::nullopt, std::nullopt};

    // Setting the mode and the camera may have sent events; dropping them lets the count below
    // cover the finish alone.
    events.clear();
    // The coroutine shares ownership of the result, so it still has a valid place to write if the
    // wait below gives up first.
    auto result = std::make_shared<std::optional<foundation::Status>>();
    // Task and result are passed as parameters because a coroutine keeps its parameters in its
    // frame. The lambda object is gone after this statement, so captures would dangle.
    [](ui::Task<foundation::Status> task,
       std::shared_ptr<std::optional<foundation::Status>> out) -> ui::Task<> {
        out->emplace(co_await std::move(task));
    }(model.take().finishTake(), result);
    // The take's file steps run beside the main loop: its events and the virtual clock run until the
    // finish ends.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         !*result && std::chrono::steady_clock::now() < until;) {
        // Virtual time moves on for timers while real time passes for the file work on other
        // threads. The limit of 120 s is on the steady clock, since the virtual one does not
        // measure that work.
        scheduler.advance(1);
        ui::processEventsFor(std::chrono::milliseconds(20));
    }
    // The first check says that the finish ended at all, the next one that it ended well.
    ASSERT_TRUE(*result);
    ASSERT_TRUE(**result) << (*result)->error().message;
    EXPECT_EQ(terminations, 1);

    ASSERT_EQ(events.size(), 1u);
    const auto* finished = std::get_if<RecorderEvent::Finished>(&events[0].value);
    ASSERT_NE(finished, nullptr);
    const RecorderManifest& manifest = finished->manifest;
    ASSERT_EQ(manifest.files.size(), 2u);
    // The joined movies are probed again here, so the manifest is compared with the files as they
    // lie on disk.
    const auto screenMovie = MediaProbe::file("screen", take / "screen.mov");
    const auto cameraMovie = MediaProbe::file("camera", take / "camera.mov");
    ASSERT_TRUE(screenMovie.ok()) << screenMovie.error().message;
    ASSERT_TRUE(cameraMovie.ok()) << cameraMovie.error().message;
    EXPECT_EQ(manifest.files[0], *screenMovie);
    EXPECT_EQ(manifest.files[1], *cameraMovie);
    EXPECT_EQ(manifest.files[0].width, 320);
    EXPECT_TRUE(manifest.files[0].hasAudio);
    // The segments of 2.0 s and 1.5 s join to 3500 ms; the margin is just under two frames at 30 a
    // second.
    EXPECT_NEAR(double(manifest.files[0].durationMs), 3500, 60);
    // The first segment's lead of 0.2 s gives 200 ms; the second segment's 0.1 s does not enter.
    EXPECT_EQ(manifest.cameraOffsetMs, 200);
    // Two segments have one pause between them.
    EXPECT_EQ(manifest.pauses, 1);
    EXPECT_EQ(manifest.durationMs, std::max(screenMovie->durationMs, cameraMovie->durationMs));

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(take)) left.push_back(entry.path().filename());
    // Directory order is unspecified, so the names are sorted before the comparison. Segments and
    // microphone copies must be gone.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"camera.mov", "screen.mov"}));
    EXPECT_EQ(streamKinds(take / "screen.mov"), "video\naudio\n");
    EXPECT_EQ(streamKinds(take / "camera.mov"), "video\n");
}

}  // namespace
}  // namespace kiv::recorder
