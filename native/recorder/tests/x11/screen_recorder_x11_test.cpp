// The screen recorder with the X11 capture stream on the virtual display: windows of another
// process paint known pictures, the synthetic microphone and system sound give known sound, and
// the movies left behind are read back with ffprobe, ffmpeg and the media module.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/media/frame_grabber.hpp"
#include "kiv/recorder/audio/recorded_microphone.hpp"
#include "kiv/recorder/capture/screen_recorder.hpp"
#include "kiv/testsupport/audio_fixtures.hpp"
#include "kiv/testsupport/private_servers.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/qt_scheduler.hpp"
#include "kiv/ui/test_support.hpp"
#include "pattern_window.hpp"

#include <X11/Xlib.h>

#undef Status

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using testing_support::patternColour;
using testing_support::PatternWindow;
using testing_support::Rgb;
using testing_support::screenPixel;

std::string describe(const foundation::Status& status) {
    return status ? "ok" : status.error().message;
}

ui::Task<> keep(ui::Task<foundation::Status> task, std::optional<std::string>& outcome) {
    outcome = describe(co_await std::move(task));
}

ui::Task<> keep(ui::Task<> task, bool& done) {
    co_await std::move(task);
    done = true;
}

bool near(const Rgb& a, const Rgb& b, int tolerance = 28) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

// The painters are processes of their own: on a busy machine their first picture may take a while.
constexpr auto kPainterWait = 30s;

bool waitForScreen(int x, int y, const Rgb& colour) {
    const auto end = std::chrono::steady_clock::now() + kPainterWait;
    while (std::chrono::steady_clock::now() < end) {
        if (auto seen = screenPixel(x, y); seen && near(*seen, colour, 0)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::vector<std::string> probeStreams(const std::filesystem::path& movie) {
    auto run = foundation::runProcess({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                       "stream=codec_type,codec_name,width,height,sample_rate,channels,"
                                       "nb_read_frames",
                                       "-of", "csv=p=0", movie.string()});
    std::vector<std::string> lines;
    if (!run || !run->status.success()) return lines;
    std::istringstream text(run->standardOutput);
    for (std::string line; std::getline(text, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The RMS level of one sound track, mixed to mono.
// A sound track mixed to mono.
std::vector<float> monoSamples(const std::filesystem::path& movie, int track,
                               const testsupport::TempDir& dir) {
    const auto raw = dir.file("track" + std::to_string(track) + ".f32");
    testsupport::runFfmpeg(
        {"-i", movie.string(), "-map", "0:a:" + std::to_string(track), "-ac", "1", "-f", "f32le"}, raw);
    std::ifstream file(raw, std::ios::binary);
    std::vector<float> samples;
    for (float value; file.read(reinterpret_cast<char*>(&value), sizeof value);) samples.push_back(value);
    return samples;
}

double rms(const float* samples, size_t count) {
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(count));
}

// The RMS level of a whole sound track; -1 when it has no samples.
double soundLevel(const std::filesystem::path& movie, int track, const testsupport::TempDir& dir) {
    const auto samples = monoSamples(movie, track, dir);
    return samples.empty() ? -1 : rms(samples.data(), samples.size());
}

// The RMS level of a sound track's loudest tenth of a second; -1 when it is shorter.
double loudestLevel(const std::filesystem::path& movie, int track, const testsupport::TempDir& dir) {
    const auto samples = monoSamples(movie, track, dir);
    constexpr size_t kWindow = 4800;
    double loudest = -1;
    for (size_t start = 0; start + kWindow <= samples.size(); start += kWindow / 2)
        loudest = std::max(loudest, rms(samples.data() + start, kWindow));
    return loudest;
}

Rgb pictureAt(const media::RgbImage& image, int x, int y) {
    const uint8_t* p = image.pixels.data() + size_t(y) * image.bytesPerRow() + size_t(x) * 3;
    return {p[0], p[1], p[2]};
}

// The picture of the movie at `seconds`.
std::optional<media::RgbImage> pictureOf(const std::filesystem::path& movie, double seconds) {
    auto grabber = media::FrameGrabber::open(movie);
    if (!grabber.ok()) return std::nullopt;
    auto frame = grabber->frameAt(foundation::MediaTime::fromSeconds(seconds, 600));
    if (!frame.ok()) return std::nullopt;
    return std::move(frame->image);
}

class ScreenRecorderX11 : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("KIV_TEST_MICROPHONE", "tone", 1);
        setenv("KIV_TEST_SYSTEM_SOUND", "silent", 1);
        setenv("KIV_TEST_NO_HARDWARE_ENCODER", "1", 1);
    }

    void SetUp() override {
        ASSERT_TRUE(background_.running());
        ASSERT_TRUE(waitForScreen(1000, 900, patternColour(1000, 900)));
        recorder_.onUnexpectedStop = [this](const foundation::Error& error) {
            unexpected_.push_back(error.message);
        };
    }

    capture::ShareableDisplay display() {
        auto content = provider_.content({});
        EXPECT_TRUE(content.ok() && !content->displays.empty());
        return content->displays.front();
    }

    // The listed window with this title, waiting for the painter to show it.
    std::optional<capture::ShareableWindow> windowTitled(const std::string& title) {
        const auto end = std::chrono::steady_clock::now() + kPainterWait;
        while (std::chrono::steady_clock::now() < end) {
            if (auto content = provider_.content({}); content.ok()) {
                for (const auto& window : content->windows) {
                    if (window.title == title) return window;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // Stops a segment whose stream stopped on its own with `reason`: its movie plays, so the stop
    // forgives the error and says so.
    void expectForgivenStop(const std::string& reason) {
        std::optional<std::string> stopped;
        ::testing::internal::CaptureStderr();
        keep(recorder_.stop(), stopped);
        const bool through = ui::processEventsUntil([&] { return stopped.has_value(); }, 10s);
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(through) << "the stop hung";
        EXPECT_EQ(said, "Recorder stop error ignored because movie finalized cleanly: " + reason + "\n");
        EXPECT_EQ(*stopped, "ok");
    }

    // Records one segment for about `seconds`; the observer of the segment is kept.
    std::optional<std::string> record(const CaptureSource& source, const std::filesystem::path& movie,
                                      double seconds, foundation::Size maximum = {1920, 1080},
                                      bool microphone = true, const std::function<void()>& during = {}) {
        observer_ = std::make_shared<RecordingFrameObserver>();
        std::optional<capture::Microphone> mic;
        if (microphone) {
            auto list = capture::listMicrophones();
            EXPECT_TRUE(list.ok() && list->defaultID);
            mic = list->microphones.front();
        }
        std::optional<std::string> started;
        keep(recorder_.start(source, movie, 30, maximum, mic, microphone, observer_), started);
        if (!ui::processEventsUntil([&] { return started.has_value(); }, 20s)) return "start hung";
        if (*started != "ok") return started;
        startHost_ =
            foundation::hostSeconds() -
            std::chrono::duration<double>(std::chrono::system_clock::now() - *recorder_.startedAt()).count();
        if (during) {
            ui::processEventsFor(std::chrono::milliseconds(int(seconds * 500)));
            during();
            ui::processEventsFor(std::chrono::milliseconds(int(seconds * 500)));
        } else {
            ui::processEventsFor(std::chrono::milliseconds(int(seconds * 1000)));
        }
        std::optional<std::string> stopped;
        keep(recorder_.stop(), stopped);
        if (!ui::processEventsUntil([&] { return stopped.has_value(); }, 30s)) return "stop hung";
        return stopped;
    }

    ui::TestApplication app_{ui::TestApplication::Kind::mainLoop, "recorder_x11_tests"};
    PatternWindow background_{0, 0, 1920, 1080, "pattern", "Pattern"};
    capture::X11ShareableContentProvider provider_;
    ui::QtScheduler scheduler_;
    ScreenRecorder recorder_{capture::makeX11CaptureStreams(), scheduler_, RecordedMicrophone::make};
    std::shared_ptr<RecordingFrameObserver> observer_;
    double startHost_ = 0;
    std::vector<std::string> unexpected_;
    testsupport::TempDir dir_;
};

TEST_F(ScreenRecorderX11, DisplaySegmentWithMicrophoneAndSystemSound) {
    // The pointer rests over a flat block: it must not show.
    ASSERT_TRUE(foundation::runProcess({"xdotool", "mousemove", "672", "416"}).ok());
    const auto movie = dir_.file("screen-1.mov");
    ASSERT_EQ(record(CaptureSource::display(display()), movie, 2.0), "ok");
    EXPECT_TRUE(unexpected_.empty());

    const auto streams = probeStreams(movie);
    ASSERT_EQ(streams.size(), 3u) << ::testing::PrintToString(streams);
    int frames = 0;
    ASSERT_EQ(std::sscanf(streams[0].c_str(), "h264,video,1920,1080,%d", &frames), 1) << streams[0];
    // At most about 60: a busy or small machine (two cores under the sanitizers) drops pictures;
    // the rate a machine keeps is the screen capture benchmark's question.
    EXPECT_GE(frames, 2);
    EXPECT_LE(frames, 64);
    EXPECT_TRUE(streams[1].starts_with("aac,audio,48000,2,")) << "the microphone's track: " << streams[1];
    EXPECT_TRUE(streams[2].starts_with("aac,audio,48000,2,")) << "the system sound's track: " << streams[2];
    const double tone = soundLevel(movie, 0, dir_);
    EXPECT_GT(tone, 0.015);  // -30 dBFS is 0.032
    EXPECT_LT(tone, 0.06);
    EXPECT_LT(soundLevel(movie, 1, dir_), 0.001);

    // The side copies of the segment's sound lie beside it, on the stream's clock.
    ASSERT_EQ(recorder_.audioCopies().count(movie), 1u);
    const AudioCopies& copies = recorder_.audioCopies().at(movie);
    ASSERT_TRUE(copies.microphone);
    ASSERT_TRUE(copies.system);
    ASSERT_TRUE(copies.streamToHost);
    EXPECT_EQ(copies.microphone->url, dir_.file("screen-1.microphone.m4a"));
    EXPECT_EQ(copies.system->url, dir_.file("screen-1.system.m4a"));
    // The first sound came within the segment's first second on the host clock.
    EXPECT_NEAR(copies.microphone->streamStart + *copies.streamToHost, startHost_, 1.0);
    for (const auto& copy : {copies.microphone->url, copies.system->url}) {
        const auto copyStreams = probeStreams(copy);
        ASSERT_EQ(copyStreams.size(), 1u) << copy;
        EXPECT_TRUE(copyStreams[0].starts_with("aac,audio,48000,2,")) << copyStreams[0];
    }
    const double copyTone = soundLevel(copies.microphone->url, 0, dir_);
    EXPECT_GT(copyTone, 0.015);
    EXPECT_LT(copyTone, 0.06);

    // The picture is the pattern, without the pointer over its block.
    auto grabber = media::FrameGrabber::open(movie);
    ASSERT_TRUE(grabber.ok()) << grabber.error().message;
    auto frame = grabber->frameAt(foundation::MediaTime::fromSeconds(1.0, 600));
    ASSERT_TRUE(frame.ok());
    ASSERT_EQ(frame->image.width, 1920);
    for (const auto& [x, y] :
         std::vector<std::pair<int, int>>{{672, 416}, {676, 420}, {96, 96}, {1850, 1000}}) {
        EXPECT_TRUE(near(pictureAt(frame->image, x, y), patternColour(x, y))) << x << "," << y;
    }

    // The observer's first picture is the movie's first: the output's start, on the host clock, is
    // when that picture was taken however late the start was heard of. What is left between them is
    // reading the clocks apart; a clock that is not mapped to the host's would be seconds off.
    const auto snapshot = observer_->snapshot();
    ASSERT_TRUE(snapshot.firstVideoHost);
    EXPECT_NEAR(*snapshot.firstVideoHost, startHost_, 0.05);
    ASSERT_EQ(snapshot.geometries.size(), 1u);
    EXPECT_EQ(snapshot.geometries[0].width, 1920);

    // A smaller maximum scales the picture.
    const auto small = dir_.file("screen-2.mov");
    ASSERT_EQ(record(CaptureSource::display(display()), small, 0.5, {1280, 720}, false), "ok");
    const auto smallStreams = probeStreams(small);
    ASSERT_EQ(smallStreams.size(), 1u);
    EXPECT_TRUE(smallStreams[0].starts_with("h264,video,1280,720,")) << smallStreams[0];
}

// The same from a PulseAudio server of the test's own: its null source is the one microphone, and
// a tone played into its null sink is the system sound.
TEST_F(ScreenRecorderX11, DisplaySegmentWithPulseAudioMicrophoneAndSystemSound) {
    auto server = testsupport::startPrivateSoundServer(
        dir_.path(), {"module-null-sink sink_name=speakers", "module-null-source source_name=desk"});
    if (!server.ok()) GTEST_SKIP() << "no PulseAudio server: " << server.error().message;
    testsupport::ScopedEnvironment pulse("PULSE_SERVER", server->address());
    testsupport::ScopedEnvironment microphones("KIV_TEST_MICROPHONE", std::nullopt);
    testsupport::ScopedEnvironment systemSound("KIV_TEST_SYSTEM_SOUND", std::nullopt);
    const double amplitude = 0.25;
    const auto tone = testsupport::runFfmpeg(
        {"-f", "lavfi", "-i", audiofixtures::toneSource(amplitude, 440, 10.0, 2)}, dir_.file("tone.wav"));
    foundation::SpawnOptions playing;
    playing.argv = {"paplay", tone.string()};
    auto player = foundation::spawnProcess(playing);
    ASSERT_TRUE(player.ok()) << player.error().message;
    // The recording starts once the tone plays: a loaded machine can start the player late.
    const auto playingBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool tonePlays = false;
    while (!tonePlays && std::chrono::steady_clock::now() < playingBy) {
        auto inputs = foundation::runProcess(
            {"pactl", "--server=" + server->address(), "list", "short", "sink-inputs"});
        tonePlays = inputs.ok() && !inputs->standardOutput.empty();
        if (!tonePlays) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(tonePlays) << "the tone never reached the server";

    const auto movie = dir_.file("screen-1.mov");
    ASSERT_EQ(record(CaptureSource::display(display()), movie, 2.0), "ok");
    player->kill(SIGKILL);
    EXPECT_TRUE(unexpected_.empty());
    const auto streams = probeStreams(movie);
    ASSERT_EQ(streams.size(), 3u) << ::testing::PrintToString(streams);
    EXPECT_TRUE(streams[1].starts_with("aac,audio,48000,2,")) << "the microphone's track: " << streams[1];
    EXPECT_TRUE(streams[2].starts_with("aac,audio,48000,2,")) << "the system sound's track: " << streams[2];
    EXPECT_LT(soundLevel(movie, 0, dir_), 0.001);  // the null source is silent
    // The tone's RMS is 0.177 a channel, 0.25 mixed to mono. A player starved by a loaded machine
    // plays it with gaps, so its level is read where it plays.
    const double played = loudestLevel(movie, 1, dir_);
    EXPECT_GT(played, 0.17);
    EXPECT_LT(played, 0.26);
}

TEST_F(ScreenRecorderX11, AreaRecordsItsPartOfTheScreen) {
    RecordingArea area;
    area.displayID = display().displayID;
    area.rect = foundation::Rect::make(100, 100, 640, 360);
    const auto movie = dir_.file("screen-1.mov");
    ASSERT_EQ(record(CaptureSource::area(display(), area), movie, 0.7, {1920, 1080}, false), "ok");
    auto grabber = media::FrameGrabber::open(movie);
    ASSERT_TRUE(grabber.ok());
    auto frame = grabber->frameAt(foundation::MediaTime::fromSeconds(0.3, 600));
    ASSERT_TRUE(frame.ok());
    ASSERT_EQ(frame->image.width, 640);
    ASSERT_EQ(frame->image.height, 360);
    for (int y = 160; y < 460; y += 64) {  // the centres of the blocks inside the area
        for (int x = 160; x < 740; x += 64) {
            EXPECT_TRUE(near(pictureAt(frame->image, x - 100, y - 100), patternColour(x, y)))
                << x << "," << y;
        }
    }
    const auto snapshot = observer_->snapshot();
    ASSERT_FALSE(snapshot.geometries.empty());
    EXPECT_EQ(snapshot.geometries[0].screen, (InputRectangle{100, 100, 640, 360}));
}

TEST_F(ScreenRecorderX11, WindowSourceFollowsItsWindow) {
    PatternWindow window(300, 200, 400, 300, "halves", "Halves");
    ASSERT_TRUE(waitForScreen(350, 350, {255, 0, 0}));
    auto content = provider_.content({});
    ASSERT_TRUE(content.ok());
    std::optional<capture::ShareableWindow> found;
    for (const auto& w : content->windows) {
        if (w.title == "Halves") found = w;
    }
    ASSERT_TRUE(found);
    const auto movie = dir_.file("screen-1.mov");
    const std::string id = std::to_string(found->windowID);
    ASSERT_EQ(
        record(CaptureSource::window(*found), movie, 1.4, {1920, 1080}, false,
               [&] {
                   EXPECT_TRUE(foundation::runProcess({"xdotool", "windowmove", id, "800", "500"}).ok());
               }),
        "ok");
    auto grabber = media::FrameGrabber::open(movie);
    ASSERT_TRUE(grabber.ok());
    for (double at : {0.2, 1.2}) {
        auto frame = grabber->frameAt(foundation::MediaTime::fromSeconds(at, 600));
        ASSERT_TRUE(frame.ok());
        ASSERT_EQ(frame->image.width, 400);
        ASSERT_EQ(frame->image.height, 300);
        EXPECT_TRUE(near(pictureAt(frame->image, 100, 150), {255, 0, 0})) << at;
        EXPECT_TRUE(near(pictureAt(frame->image, 300, 150), {0, 0, 255})) << at;
    }
    const auto snapshot = observer_->snapshot();
    ASSERT_EQ(snapshot.geometries.size(), 2u);
    EXPECT_EQ(snapshot.geometries[0].screen, (InputRectangle{300, 200, 400, 300}));
    EXPECT_EQ(snapshot.geometries[1].screen, (InputRectangle{800, 500, 400, 300}));
}

// A display without an application's windows: what lies under them shows, other windows stay.
TEST_F(ScreenRecorderX11, DisplayLeavesOutTheWindowsOfExcludedApplications) {
    PatternWindow hidden(300, 200, 400, 300, "halves", "Hidden");
    PatternWindow kept(1000, 500, 400, 300, "halves", "Kept");
    ASSERT_TRUE(waitForScreen(350, 350, {255, 0, 0}));
    ASSERT_TRUE(waitForScreen(1050, 650, {255, 0, 0}));
    const auto window = windowTitled("Hidden");
    ASSERT_TRUE(window && window->owningApplication);
    const auto movie = dir_.file("screen-1.mov");
    ASSERT_EQ(
        record(CaptureSource::display(display(), window->owningApplication), movie, 0.7, {1920, 1080}, false),
        "ok");
    const auto picture = pictureOf(movie, 0.3);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 1920);
    struct Point {
        int x, y;
        Rgb colour;
    };
    for (const Point& point : std::vector<Point>{{352, 224, patternColour(352, 224)},
                                                 {480, 352, patternColour(480, 352)},
                                                 {672, 480, patternColour(672, 480)},
                                                 {1050, 650, {255, 0, 0}},
                                                 {1350, 650, {0, 0, 255}},
                                                 {96, 96, patternColour(96, 96)}}) {
        EXPECT_TRUE(near(pictureAt(*picture, point.x, point.y), point.colour)) << point.x << "," << point.y;
    }
}

// A window's own contents: what covers it and what lies off the screen are recorded as it paints them.
TEST_F(ScreenRecorderX11, WindowSourceIsWholeWhateverCoversIt) {
    PatternWindow window(300, 200, 400, 300, "halves", "Covered");
    ASSERT_TRUE(waitForScreen(350, 350, {255, 0, 0}));
    const auto found = windowTitled("Covered");
    ASSERT_TRUE(found);
    // The cover paints the screen's pattern over the window's left half and a strip of its right.
    PatternWindow cover(250, 150, 350, 250, "pattern", "Cover");
    ASSERT_TRUE(waitForScreen(350, 350, patternColour(350, 350)));
    const auto movie = dir_.file("screen-1.mov");
    ASSERT_EQ(record(CaptureSource::window(*found), movie, 1.4, {1920, 1080}, false,
                     [&] {
                         // Half of it off the screen's left edge.
                         Display* x = XOpenDisplay(nullptr);
                         ASSERT_NE(x, nullptr);
                         XMoveWindow(x, ::Window(found->windowID), -200, 600);
                         XCloseDisplay(x);
                     }),
              "ok");
    for (double at : {0.2, 1.2}) {
        const auto picture = pictureOf(movie, at);
        ASSERT_TRUE(picture);
        ASSERT_EQ(picture->width, 400);
        ASSERT_EQ(picture->height, 300);
        for (const auto& [x, y] : std::vector<std::pair<int, int>>{{20, 20}, {100, 150}, {180, 280}}) {
            EXPECT_TRUE(near(pictureAt(*picture, x, y), {255, 0, 0})) << at << ": " << x << "," << y;
        }
        for (const auto& [x, y] : std::vector<std::pair<int, int>>{{220, 20}, {300, 150}, {380, 280}}) {
            EXPECT_TRUE(near(pictureAt(*picture, x, y), {0, 0, 255})) << at << ": " << x << "," << y;
        }
    }
    const auto snapshot = observer_->snapshot();
    ASSERT_EQ(snapshot.geometries.size(), 2u);
    EXPECT_EQ(snapshot.geometries[1].screen, (InputRectangle{-200, 600, 400, 300}));
}

// A server without Composite: the screen is copied as it is shown, excluded windows and all, and
// standard error says so once.
TEST(ScreenRecorderWithoutComposite, CopiesTheScreenAndSaysSoOnce) {
    ui::TestApplication app(ui::TestApplication::Kind::mainLoop, "recorder_x11_tests");
    ui::QtScheduler scheduler;
    testsupport::TempDir dir;
    // Without -noreset the server resets each time its last client leaves: a painter that connects
    // while the provider's look ends can find it resetting and never show its window.
    auto server = testsupport::startPrivateXServer("640x480x24", {"-noreset", "-extension", "Composite"});
    ASSERT_TRUE(server.ok()) << server.error().message;
    const std::string name = ":" + server->address();
    std::optional<PatternWindow> window;
    {
        testsupport::ScopedEnvironment onServer("DISPLAY", name);
        window.emplace(0, 0, 640, 480, "halves", "Excluded");
    }
    capture::X11ShareableContentProvider provider(name);
    std::optional<capture::ShareableWindow> found;
    for (const auto end = std::chrono::steady_clock::now() + kPainterWait;
         !found && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
        if (auto content = provider.content({}); content.ok()) {
            for (const auto& w : content->windows) {
                if (w.title == "Excluded" && w.owningApplication) found = w;
            }
        }
    }
    ASSERT_TRUE(found) << "the painter's window with its process was not listed";
    auto content = provider.content({});
    ASSERT_TRUE(content.ok() && !content->displays.empty());
    capture::X11CaptureOptions options;
    options.displayName = name;
    ScreenRecorder recorder(capture::makeX11CaptureStreams(options), scheduler);
    ::testing::internal::CaptureStderr();
    for (int take = 1; take <= 2; ++take) {
        const auto movie = dir.file("bare-" + std::to_string(take) + ".mov");
        std::optional<std::string> started;
        keep(
            recorder.start(CaptureSource::display(content->displays.front(), found->owningApplication), movie,
                           30, {640, 480}, std::nullopt, false, std::make_shared<RecordingFrameObserver>()),
            started);
        ASSERT_TRUE(ui::processEventsUntil([&] { return started.has_value(); }, 20s));
        ASSERT_EQ(*started, "ok");
        ui::processEventsFor(500ms);
        std::optional<std::string> stopped;
        keep(recorder.stop(), stopped);
        ASSERT_TRUE(ui::processEventsUntil([&] { return stopped.has_value(); }, 30s));
        ASSERT_EQ(*stopped, "ok");
        const auto picture = pictureOf(movie, 0.2);
        ASSERT_TRUE(picture);
        EXPECT_TRUE(near(pictureAt(*picture, 100, 240), {255, 0, 0})) << take;
        EXPECT_TRUE(near(pictureAt(*picture, 540, 240), {0, 0, 255})) << take;
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string line =
        "kiv: The X server has no Composite extension: screen recordings copy the screen as it is shown, "
        "with "
        "this program's own windows and whatever covers a recorded window.\n";
    const size_t first = said.find(line);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(line, first + 1), std::string::npos) << said;
}

// A window that goes away stops the recording; the stop keeps what was recorded up to then, also
// when that is less than the movie's first fragment: the movie plays, so its error is forgiven.
TEST_F(ScreenRecorderX11, WindowThatGoesAwayStopsTheRecording) {
    for (const auto recorded : {0ms, 500ms}) {
        SCOPED_TRACE(std::to_string(recorded.count()) + " ms recorded");
        unexpected_.clear();
        std::optional<PatternWindow> window;
        window.emplace(300, 200, 400, 300, "halves", "Leaving");
        ASSERT_TRUE(waitForScreen(350, 350, {255, 0, 0}));
        const auto found = windowTitled("Leaving");
        ASSERT_TRUE(found);
        const auto movie = dir_.file("screen-" + std::to_string(recorded.count()) + ".mov");
        observer_ = std::make_shared<RecordingFrameObserver>();
        std::optional<std::string> started;
        keep(recorder_.start(CaptureSource::window(*found), movie, 30, {1920, 1080}, std::nullopt, false,
                             observer_),
             started);
        ASSERT_TRUE(ui::processEventsUntil([&] { return started.has_value(); }, 20s));
        ASSERT_EQ(*started, "ok");
        ui::processEventsFor(recorded);
        window.reset();  // its process ends, and the window with it
        ASSERT_TRUE(ui::processEventsUntil([&] { return !unexpected_.empty(); }, 10s));
        EXPECT_EQ(unexpected_,
                  std::vector<std::string>{"The screen capture stopped because the window went away."});
        expectForgivenStop("The screen capture stopped because the window went away.");
        EXPECT_TRUE(ScreenRecorder::isPlayableMovie(movie));
        const auto picture = pictureOf(movie, 0);
        ASSERT_TRUE(picture);
        EXPECT_TRUE(near(pictureAt(*picture, 100, 150), {255, 0, 0}));
        EXPECT_TRUE(near(pictureAt(*picture, 300, 150), {0, 0, 255}));
    }
}

TEST_F(ScreenRecorderX11, UnexpectedStopLeavesAPlayableMovie) {
    setenv("KIV_TEST_SCREEN", "fail-after:1", 1);
    const auto movie = dir_.file("screen-1.mov");
    observer_ = std::make_shared<RecordingFrameObserver>();
    std::optional<std::string> started;
    keep(recorder_.start(CaptureSource::display(display()), movie, 30, {1920, 1080}, std::nullopt, false,
                         observer_),
         started);
    unsetenv("KIV_TEST_SCREEN");
    ASSERT_TRUE(ui::processEventsUntil([&] { return started.has_value(); }, 20s));
    ASSERT_EQ(*started, "ok");
    // The stream fails a second after it started; how late a loaded machine reports it is bounded
    // by the wait alone.
    ASSERT_TRUE(ui::processEventsUntil([&] { return !unexpected_.empty(); }, 10s));
    ui::processEventsFor(200ms);
    EXPECT_EQ(unexpected_, std::vector<std::string>{"The screen capture stopped unexpectedly."});
    EXPECT_TRUE(ScreenRecorder::isPlayableMovie(movie));
    // The segment logic stops it: the failure is forgiven, as the movie plays.
    expectForgivenStop("The screen capture stopped unexpectedly.");
    EXPECT_EQ(unexpected_.size(), 1u);
}

// A paused take keeps its stream: the next segment starts on it while the last one's movie and
// copies are still being finished, and each segment's files are whole.
TEST_F(ScreenRecorderX11, SegmentsOfAPausedTakeShareOneStream) {
    const auto source = CaptureSource::display(display());
    auto list = capture::listMicrophones();
    ASSERT_TRUE(list.ok() && !list->microphones.empty());
    const capture::Microphone microphone = list->microphones.front();
    const std::vector<std::filesystem::path> movies{dir_.file("screen-0.mov"), dir_.file("screen-1.mov")};
    std::optional<std::string> ended;
    for (const auto& movie : movies) {
        std::optional<std::string> started;
        const auto observer = std::make_shared<RecordingFrameObserver>();
        keep(recorder_.start(source, movie, 30, {1920, 1080}, microphone, false, observer), started);
        // The stream kept open records already; a new one only once its own start is through.
        bool recording = false;
        keep(recorder_.untilRecording(), recording);
        EXPECT_EQ(recording, movie != movies.front()) << movie;
        ASSERT_TRUE(ui::processEventsUntil([&] { return started.has_value(); }, 20s)) << movie;
        ASSERT_EQ(*started, "ok") << movie;
        EXPECT_TRUE(recording) << movie;
        // On the stream that runs on, too, the observer's first picture is the movie's first, not
        // one the last movie was still writing.
        const double startHost =
            foundation::hostSeconds() -
            std::chrono::duration<double>(std::chrono::system_clock::now() - *recorder_.startedAt()).count();
        const auto firstSeen = observer->snapshot().firstVideoHost;
        ASSERT_TRUE(firstSeen) << movie;
        EXPECT_NEAR(*firstSeen, startHost, 0.05) << movie;
        if (movie == movies.back()) {
            ASSERT_TRUE(ui::processEventsUntil([&] { return ended.has_value(); }, 30s));
            EXPECT_EQ(*ended, "ok");
        }
        ui::processEventsFor(1s);
        if (movie == movies.front()) keep(recorder_.endSegment(), ended);
    }
    EXPECT_EQ(recorder_.streamsMade(), 1);
    std::optional<std::string> stopped;
    keep(recorder_.stop(), stopped);
    ASSERT_TRUE(ui::processEventsUntil([&] { return stopped.has_value(); }, 30s));
    EXPECT_EQ(*stopped, "ok");
    EXPECT_TRUE(unexpected_.empty());

    for (const auto& movie : movies) {
        const auto streams = probeStreams(movie);
        ASSERT_EQ(streams.size(), 2u) << movie << ": " << ::testing::PrintToString(streams);
        int frames = 0;
        ASSERT_EQ(std::sscanf(streams[0].c_str(), "h264,video,1920,1080,%d", &frames), 1) << streams[0];
        EXPECT_GE(frames, 2) << movie;
        EXPECT_TRUE(streams[1].starts_with("aac,audio,48000,2,")) << streams[1];
        EXPECT_GT(loudestLevel(movie, 0, dir_), 0.015) << movie;
        ASSERT_EQ(recorder_.audioCopies().count(movie), 1u) << movie;
        const AudioCopies& copies = recorder_.audioCopies().at(movie);
        ASSERT_TRUE(copies.microphone) << movie;
        EXPECT_GT(loudestLevel(copies.microphone->url, 0, dir_), 0.015) << movie;
    }

    // Another source needs a stream of its own.
    RecordingArea area;
    area.displayID = display().displayID;
    area.rect = foundation::Rect::make(100, 100, 640, 360);
    EXPECT_EQ(record(CaptureSource::area(display(), area), dir_.file("area.mov"), 0.5, {1920, 1080}, false),
              "ok");
    EXPECT_EQ(recorder_.streamsMade(), 2);
}

TEST_F(ScreenRecorderX11, SoundThatCannotBeOpenedFailsTheStart) {
    const auto movie = dir_.file("screen-1.mov");
    observer_ = std::make_shared<RecordingFrameObserver>();
    std::optional<std::string> started;
    keep(recorder_.start(CaptureSource::display(display()), movie, 30, {1920, 1080},
                         capture::Microphone{"synthetic-microphone-9", "Gone"}, false, observer_),
         started);
    ASSERT_TRUE(ui::processEventsUntil([&] { return started.has_value(); }, 20s));
    EXPECT_EQ(*started,
              "The microphone \"synthetic-microphone-9\" could not be opened because it is not connected.");
    bool cancelled = false;
    [](ScreenRecorder& recorder, bool& done) -> ui::Task<> {
        co_await recorder.cancel(true);
        done = true;
    }(recorder_, cancelled);
    EXPECT_TRUE(ui::processEventsUntil([&] { return cancelled; }, 10s));
    EXPECT_FALSE(std::filesystem::exists(movie));
}

}  // namespace
}  // namespace kiv::recorder
