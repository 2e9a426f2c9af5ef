// Whole takes with the machine's engines on the virtual display: the X11 screen recorder with its
// sound copier, the camera engine on a synthetic pattern camera and synthetic microphones, finished
// by the machine's joins. The movies left in the take folders are read back with ffprobe.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "../support/movie_probe.hpp"
#include "../support/panel_rig.hpp"
#include "../support/recorder_process.hpp"
#include "kiv/capture/camera_list.hpp"
#include "kiv/capture/linux_camera_session.hpp"
#include "kiv/capture/pointer.hpp"
#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/recorder/audio/recording_file_anchor.hpp"
#include "kiv/recorder/capture/camera_recorder.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/recorder/session/take.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/qt_scheduler.hpp"
#include "kiv/ui/sleep_notifier.hpp"
#include "kiv/ui/test_support.hpp"

namespace kiv::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Mode = RecorderModel::Mode;
using Phase = RecorderModel::Phase;
using rig::probeDuration;
using rig::probeStreams;

Lines entries(const fs::path& folder) {
    Lines names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// 09:05:07 UTC on 3 March 2025.
const std::chrono::system_clock::time_point kTakeTime{std::chrono::seconds(1740992707)};
const std::string kName = "2025-03-03 09-05-07";

class TakeX11 : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("KIV_TEST_MICROPHONE", "tone", 1);
        setenv("KIV_TEST_SYSTEM_SOUND", "silent", 1);
        setenv("KIV_TEST_NO_HARDWARE_ENCODER", "1", 1);
        setenv("TZ", "UTC0", 1);
    }
    static void TearDownTestSuite() {
        unsetenv("KIV_TEST_MICROPHONE");
        unsetenv("KIV_TEST_SYSTEM_SOUND");
        unsetenv("KIV_TEST_NO_HARDWARE_ENCODER");
        unsetenv("TZ");
    }

    void TearDown() override {
        if (!model_) return;
        rig::runToEnd(model_->take().discardTake(false, false), 20s);
        model_->silentMicrophone().monitor().stopNow();
        model_.reset();
    }

    // A model as the program builds it, recording into the test's takes folder. With `frozen`, the
    // take's wall clock stands still but for the test's own steps, so every take is made in one second.
    void makeModel(Mode mode, bool frozen) {
        if (model_) TearDown();
        events_.clear();
        terminations_ = 0;
        MainRecorderModel::Engines engines = rig::displayEngines(desktop_.desktop(), cameras_);
        MainRecorderModel::Services services =
            rig::quietServices(desktop_.scheduler, foundation::SettingsStore(dir_.file("defaults.json")));
        services.send = [this](const RecorderEvent& event) { events_.push_back(event); };
        services.defaultMicrophone = rig::syntheticMicrophone;
        services.screens = &desktop_.screens;
        services.cameras = cameras_;
        services.terminate = [this] { ++terminations_; };
        if (frozen) {
            services.wallClock = [this] {
                return kTakeTime +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(frozenOffset_);
            };
        }
        model_ = std::make_unique<MainRecorderModel>(dir_.file("takes"), RecorderLaunchOptions{},
                                                     std::move(engines), std::move(services));
        model_->setMode(mode);
        ASSERT_NO_FATAL_FAILURE(rig::chooseFirstDisplayAndCamera(*model_, desktop_.screens, *cameras_));
        // The take's start checks the camera against the cameras the model's first refresh lists.
        ASSERT_TRUE(ui::processEventsUntil([&] { return !model_->cameras().empty(); }, 10s));
    }

    // Runs an operation of the model to its end on the main loop; false when it hangs.
    bool run(ui::Task<> task, std::chrono::seconds limit = 60s) {
        return rig::runToEnd(std::move(task), limit);
    }
    // Begins a take as the count-in does once it has run out.
    void begin() {
        model_->setPhase(Phase::countdown);
        ASSERT_TRUE(run(model_->beginTake([]() -> ui::Task<bool> { co_return true; },
                                          []() -> ui::Task<> { co_return; })));
        ASSERT_EQ(model_->phase(), Phase::recording) << model_->error().value_or("");
    }
    // The "state" events of the phase.
    std::vector<int64_t> states(const std::string& phase) const {
        std::vector<int64_t> found;
        for (const auto& event : events_) {
            const auto* state = std::get_if<RecorderEvent::State>(&event.value);
            if (state && state->phase == phase) found.push_back(state->elapsedMs);
        }
        return found;
    }
    const RecorderManifest* manifest() const {
        if (events_.empty()) return nullptr;
        const auto* finished = std::get_if<RecorderEvent::Finished>(&events_.back().value);
        return finished ? &finished->manifest : nullptr;
    }
    fs::path takes() const { return dir_.file("takes"); }

    ui::TestApplication app_{ui::TestApplication::Kind::mainLoop, "recorder_x11_tests"};
    testsupport::TempDir dir_;
    rig::DisplayDesktop desktop_;
    std::shared_ptr<capture::CameraList> cameras_{capture::ScriptedCameraList::synthetic("pattern")};
    std::chrono::duration<double> frozenOffset_{0};
    std::vector<RecorderEvent> events_;
    int terminations_ = 0;
    std::unique_ptr<MainRecorderModel> model_;
};

TEST_F(TakeX11, APausedAndResumedTakeFinishesIntoOnePlayableMovieOfEach) {
    makeModel(Mode::screenCamera, false);
    // The take's clock runs from the start of each segment, before its screen and camera do: how
    // long they take to start is counted, but not recorded.
    auto starting = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(begin());
    std::chrono::duration<double> starts = std::chrono::steady_clock::now() - starting;
    const fs::path folder = *model_->take().state().takeDirectory;
    // The take's own reports say how far it has come, however busy the machine is.
    auto reportedAtLeast = [&](size_t reports, int64_t milliseconds) {
        return ui::processEventsUntil(
            [&] {
                const auto reported = states("recording");
                return reported.size() >= reports && reported.back() >= milliseconds;
            },
            60s);
    };
    ASSERT_TRUE(reportedAtLeast(2, 1250));
    ASSERT_TRUE(run(model_->pause()));
    ASSERT_EQ(model_->phase(), Phase::paused) << model_->error().value_or("");
    const std::vector<int64_t> paused = states("paused");
    ASSERT_EQ(paused.size(), 1u);
    ui::processEventsFor(2000ms);
    starting = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(model_->resume()));
    starts += std::chrono::steady_clock::now() - starting;
    ASSERT_EQ(model_->phase(), Phase::recording) << model_->error().value_or("");
    ASSERT_TRUE(reportedAtLeast(states("recording").size() + 2, paused[0] + 1250));
    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(model_->take().stop(), 120s));
    const std::chrono::duration<double> stopped = std::chrono::steady_clock::now() - stopping;
    ASSERT_EQ(terminations_, 1) << model_->error().value_or("");

    // Every report of the take's time, a tick at a time, never goes back, and the pause's is the last before
    // it.
    const std::vector<int64_t> recording = states("recording");
    ASSERT_GE(recording.size(), 4u) << ::testing::PrintToString(recording) << " paused "
                                    << ::testing::PrintToString(paused);
    EXPECT_TRUE(std::is_sorted(recording.begin(), recording.end()));
    EXPECT_TRUE(std::find(recording.begin(), recording.end(), paused[0]) != recording.end());
    EXPECT_GE(paused[0], 1000);
    EXPECT_TRUE(states("idle").empty());

    ASSERT_NE(manifest(), nullptr);
    EXPECT_EQ(manifest()->pauses, 1);
    ASSERT_EQ(manifest()->files.size(), 2u);
    EXPECT_EQ(entries(folder), (Lines{"camera.mov", "screen.mov"}));
    EXPECT_EQ(probeStreams(folder / "screen.mov").at(0), "h264,video");
    EXPECT_EQ(probeStreams(folder / "camera.mov").at(0), "h264,video");
    const auto length = probeDuration(folder / "screen.mov");
    ASSERT_TRUE(length);
    // Both segments: as long as the take's last reported time without the segments' starts, and
    // what was recorded while the take stopped, without the two seconds of pause.
    const double reported = double(recording.back()) / 1000;
    EXPECT_GT(*length, reported - starts.count() - 1.0);
    EXPECT_LT(*length, reported + stopped.count() + 1.0);
}

TEST_F(TakeX11, ARestartInTheSameSecondLeavesTheEarlierTakeWhole) {
    makeModel(Mode::screen, true);
    ASSERT_NO_FATAL_FAILURE(begin());
    const fs::path earlier = takes() / kName;
    ASSERT_EQ(model_->take().state().takeDirectory, earlier);
    ui::processEventsFor(1000ms);
    frozenOffset_ = 0.3s;
    ASSERT_TRUE(run(model_->take().stop(), 120s));
    ASSERT_EQ(terminations_, 1) << model_->error().value_or("");
    ASSERT_EQ(entries(earlier), Lines{"screen.mov"});

    // The next take of the same second, restarted half a second in.
    makeModel(Mode::screen, true);
    frozenOffset_ = 0.35s;
    ASSERT_NO_FATAL_FAILURE(begin());
    const fs::path folder = takes() / (kName + " 2");
    ASSERT_EQ(model_->take().state().takeDirectory, folder);
    ui::processEventsFor(1000ms);
    frozenOffset_ = 0.9s;
    ASSERT_TRUE(run(model_->take().restart()));
    ASSERT_EQ(model_->phase(), Phase::recording) << model_->error().value_or("");
    EXPECT_EQ(states("countdown"), std::vector<int64_t>{0});
    EXPECT_EQ(model_->take().state().takeDirectory, folder);
    ui::processEventsFor(1000ms);
    frozenOffset_ = 0.95s;
    ASSERT_TRUE(run(model_->take().stop(), 120s));
    ASSERT_EQ(terminations_, 1) << model_->error().value_or("");

    EXPECT_EQ(entries(takes()), (Lines{kName, kName + " 2"}));
    for (const fs::path& take : {earlier, folder}) {
        EXPECT_EQ(entries(take), Lines{"screen.mov"}) << take;
        const Lines streams = probeStreams(take / "screen.mov");
        ASSERT_FALSE(streams.empty()) << take;
        EXPECT_EQ(streams[0], "h264,video");
    }
}

// A take of three segments: the joined camera movie, picture by picture with the numbers the pattern
// camera burnt in, has every picture in the order the camera made it and none after the movie's end,
// which is the screen movie's end less the camera's offset.
TEST_F(TakeX11, AThreeSegmentTakeJoinsTheCameraInOrderToItsEnd) {
    makeModel(Mode::screenCamera, false);
    ASSERT_NO_FATAL_FAILURE(begin());
    const fs::path folder = *model_->take().state().takeDirectory;
    auto reportedAtLeast = [&](int64_t milliseconds) {
        return ui::processEventsUntil(
            [&] {
                const auto reported = states("recording");
                return !reported.empty() && reported.back() >= milliseconds;
            },
            60s);
    };
    for (int segment = 0; segment < 3; ++segment) {
        if (segment > 0) {
            ASSERT_TRUE(run(model_->resume()));
            ASSERT_EQ(model_->phase(), Phase::recording) << model_->error().value_or("");
        }
        ASSERT_TRUE(reportedAtLeast(1500 * (segment + 1)));
        if (segment < 2) {
            ASSERT_TRUE(run(model_->pause()));
            ASSERT_EQ(model_->phase(), Phase::paused) << model_->error().value_or("");
            ui::processEventsFor(500ms);
        }
    }
    ASSERT_TRUE(run(model_->take().stop(), 120s));
    ASSERT_EQ(terminations_, 1) << model_->error().value_or("");
    ASSERT_NE(manifest(), nullptr);
    EXPECT_EQ(manifest()->pauses, 2);
    ASSERT_EQ(manifest()->files.size(), 2u);

    const std::vector<rig::ShownPicture> pictures = rig::shownPictures(folder / "camera.mov");
    // A loaded machine's camera encoder may keep few pictures; those it keeps are in order.
    ASSERT_GE(pictures.size(), 2u);
    for (size_t i = 1; i < pictures.size(); ++i) {
        EXPECT_GT(pictures[i].time, pictures[i - 1].time) << "picture " << pictures[i].number;
        EXPECT_GT(pictures[i].number, pictures[i - 1].number) << "at " << pictures[i].time << " s";
    }
    const auto screen = probeDuration(folder / "screen.mov");
    const auto camera = probeDuration(folder / "camera.mov");
    ASSERT_TRUE(screen && camera);
    EXPECT_LT(pictures.back().time, *camera);
    EXPECT_LE(*camera, *screen - double(manifest()->cameraOffsetMs) / 1000 + 0.003);
    EXPECT_NEAR(double(manifest()->files[1].durationMs), *camera * 1000, 1.0);
    EXPECT_EQ(manifest()->durationMs,
              std::max(manifest()->files[0].durationMs, manifest()->files[1].durationMs));
}

// A one-sided microphone recorded beside the system sound: the joined screen movie plays the
// microphone on both sides and keeps the system sound as its second track.
TEST_F(TakeX11, AOneSidedMicrophoneIsCentredBesideTheSystemSound) {
    testsupport::ScopedEnvironment microphone("KIV_TEST_MICROPHONE", "one-sided");
    testsupport::ScopedEnvironment system("KIV_TEST_SYSTEM_SOUND", "tone");
    makeModel(Mode::screen, false);
    ASSERT_NO_FATAL_FAILURE(begin());
    const fs::path folder = *model_->take().state().takeDirectory;
    ASSERT_TRUE(ui::processEventsUntil([&] { return states("recording").size() >= 6; }, 60s));
    ASSERT_TRUE(run(model_->take().stop(), 120s));
    ASSERT_EQ(terminations_, 1) << model_->error().value_or("");
    EXPECT_EQ(entries(folder), Lines{"screen.mov"});
    EXPECT_EQ(probeStreams(folder / "screen.mov"), (Lines{"h264,video", "aac,audio", "aac,audio"}));
    // The microphone's track alike on both sides, the system sound's audible.
    const auto level = [&](const std::string& track, const std::string& channel) {
        auto run = foundation::runProcess({"ffmpeg", "-v", "info", "-i", (folder / "screen.mov").string(),
                                           "-map", "0:a:" + track, "-af",
                                           "pan=mono|c0=" + channel + ",volumedetect", "-f", "null", "-"});
        const std::string& text = run ? run->standardError : std::string();
        const size_t at = text.find("mean_volume: ");
        return at == std::string::npos ? -1000.0 : std::strtod(text.c_str() + at + 13, nullptr);
    };
    EXPECT_GT(level("0", "c0"), -45.0);
    EXPECT_NEAR(level("0", "c0"), level("0", "c1"), 0.5);
    EXPECT_GT(level("1", "c0"), -45.0);
}

// The program as the host drives it: a "cancel" on its input while idle ends it with status 0, and
// it says nothing after "ready".
TEST(RecorderProgramTakeX11, ACancelEndsTheRecorderWithoutAWord) {
    testing::RecorderFolders folders;
    testing::RecorderProcess recorder(folders, {"--output-directory", "takes"}, {{"QT_QPA_PLATFORM", "xcb"}});
    ASSERT_EQ(recorder.output.nextLine(30s), R"({"type":"ready"})");
    const std::string line = "{\"command\":\"cancel\"}\n";
    ASSERT_EQ(::write(recorder.child().stdinPipe().get(), line.data(), line.size()), ssize_t(line.size()));
    const auto status = recorder.waitFor(20s);
    ASSERT_TRUE(status.has_value()) << "the recorder did not end";
    EXPECT_TRUE(status->success());
    recorder.output.join();
    EXPECT_EQ(recorder.output.remaining(), "");
    EXPECT_FALSE(fs::exists(folders.folder.file("takes")) && !entries(folders.folder.file("takes")).empty());
}

}  // namespace
}  // namespace kiv::recorder
