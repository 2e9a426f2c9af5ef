// Times the finishing of a 10-minute 1080p take of three screen and three camera segments by the
// recorder model, beside the ffmpeg program joining the same segments with its concat demuxer
// (streams copied).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "audio_doubles.hpp"
#include "bench_support.hpp"
#include "fake_recorder_model.hpp"
#include "kiv/capture/fake_pointer.hpp"
#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/recorder/Session/main_recorder_model.hpp"
#include "kiv/ui/sleep_notifier.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace {

using kiv::bench::Clock;
using kiv::bench::runOrReport;
using kiv::bench::secondsSince;
namespace fs = std::filesystem;
using namespace kiv;
using namespace kiv::recorder;

// Three segments of 200 s make the 10-minute take.
constexpr int kSegmentSeconds = 200;

// Encodes the screen source once, with picture and stereo sound, then makes the camera source from
// it by copying the video stream without the sound. The second step reads the first one's file, so
// the order matters. The folder must already exist.
bool makeSegments(const fs::path& dir) {
    const std::string seconds = std::to_string(kSegmentSeconds);
    const fs::path screen = dir / "screen.source.mov";
    if (!runOrReport({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                      "testsrc2=size=1920x1080:rate=30:duration=" + seconds, "-f", "lavfi", "-i",
                      "sine=frequency=330:sample_rate=48000:duration=" + seconds, "-map", "0:v", "-map", "1:a",
                      "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p",
                      "-c:a", "aac", "-b:a", "256k", screen.string()}))
        return false;
    if (!runOrReport({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", screen.string(), "-an", "-c", "copy",
                      (dir / "camera.source.mov").string()}))
        return false;
    return true;
}

// Puts fresh copies of the generated segments in the take folder, as a stopped take leaves them.
std::vector<fs::path> lay(const fs::path& take, const fs::path& dir, const char* kind) {
    std::vector<fs::path> segments;
    for (int i = 0; i < 3; ++i) {
        // Names follow the pattern screen-0.mov to screen-2.mov. The kind must be one for which
        // makeSegments has written a source file.
        segments.push_back(take / (std::string(kind) + "-" + std::to_string(i) + ".mov"));
        fs::copy_file(dir / (std::string(kind) + ".source.mov"), segments.back(),
                      fs::copy_options::overwrite_existing);
    }
    return segments;
}

// The machine's steps, each timed; the totals by step are printed after the run.
class TimedTakeAssembly final : public TakeAssembly {
  public:
    // Wraps the real steps rather than replacing them, so the model does its normal work and each
    // call is only measured on its way through.
    explicit TimedTakeAssembly(CursorRecorder& cursor) : steps_(makeMachineTakeAssembly(cursor)) {}

    ui::Task<foundation::Result<std::vector<foundation::MediaTime>>> lengths(const Paths& segments) override {
        // The time runs across the co_await, so it is elapsed time and includes any spell in which
        // the step is suspended. The other timed steps are measured the same way, each adding to
        // its total because a step may be called once per segment.
        const auto start = Clock::now();
        auto result = co_await steps_->lengths(segments);
        lengthsSeconds += secondsSince(start);
        co_return result;
    }
    ui::Task<CursorRecorder::Result> cursorResult(const Paths& screens,
                                                  const std::vector<foundation::MediaTime>& lengths) override {
        const auto start = Clock::now();
        auto result = co_await steps_->cursorResult(screens, lengths);
        cursorSeconds += secondsSince(start);
        co_return result;
    }
    // Passed straight on without a clock, as is chosenLead; neither is a task to be awaited, and
    // their time appears only in the overall figure.
    std::vector<StaticAudioRepair::FirstPicture> firstPictures() override { return steps_->firstPictures(); }
    ui::Task<std::optional<double>> measuredLead(const fs::path& screen, const fs::path& camera,
                                                 std::optional<double> cameraStart,
                                                 const std::optional<AudioCopies>& copies,
                                                 const StaticAudioRepair::FirstPicture& firstPicture,
                                                 long index) override {
        const auto start = Clock::now();
        auto result = co_await steps_->measuredLead(screen, camera, cameraStart, copies, firstPicture, index);
        alignmentSeconds += secondsSince(start);
        co_return result;
    }
    double chosenLead(long index, double byCallbacks, std::optional<double> measured) override {
        return steps_->chosenLead(index, byCallbacks, measured);
    }
    ui::Task<Override> staticOverride(const fs::path& segment, const std::optional<AudioCopies>& copies,
                                      const StaticAudioRepair::FirstPicture& firstPicture, long index) override {
        const auto start = Clock::now();
        auto result = co_await steps_->staticOverride(segment, copies, firstPicture, index);
        repairSeconds += secondsSince(start);
        co_return result;
    }
    ui::Task<Override> oneSidedOverride(const fs::path& segment, long index) override {
        // Adds to the same total as staticOverride, so the printed repairs figure covers both
        // kinds.
        const auto start = Clock::now();
        auto result = co_await steps_->oneSidedOverride(segment, index);
        repairSeconds += secondsSince(start);
        co_return result;
    }
    ui::Task<foundation::Status> merge(const Paths& segments, const fs::path& destination,
                                       const std::optional<std::vector<SegmentMerger::Slot>>& placement,
                                       const std::vector<Override>& audio) override {
        // One method serves both joins, so the destination's file name decides the total:
        // screen.mov counts as the screen join, and another name as the camera join.
        const auto start = Clock::now();
        auto result = co_await steps_->merge(segments, destination, placement, audio);
        (destination.filename() == "screen.mov" ? screenJoinSeconds : cameraJoinSeconds) += secondsSince(start);
        co_return result;
    }
    ui::Task<foundation::Result<RecorderFile>> probe(const std::string& role, const fs::path& movie) override {
        const auto start = Clock::now();
        auto result = co_await steps_->probe(role, movie);
        probeSeconds += secondsSince(start);
        co_return result;
    }

    void print() const {
        std::printf("  lengths %.3f s, pointer %.3f s, alignment %.3f s, repairs %.3f s\n", lengthsSeconds,
                    cursorSeconds, alignmentSeconds, repairSeconds);
        std::printf("  screen join %.3f s, camera join %.3f s, probes %.3f s\n", screenJoinSeconds,
                    cameraJoinSeconds, probeSeconds);
    }

    // Totals in seconds, never reset. finishOnce makes a new object for each take, so they cover a
    // single round.
    double lengthsSeconds = 0, cursorSeconds = 0, alignmentSeconds = 0, repairSeconds = 0;
    double screenJoinSeconds = 0, cameraJoinSeconds = 0, probeSeconds = 0;

  private:
    std::unique_ptr<TakeAssembly> steps_;
};

// The real model with these four overrides emptied, so that the work they would do stays out of
// the run. refresh still has to be a coroutine that ends at once, because its callers get a task.
class BenchModel : public MainRecorderModel {
  public:
    using MainRecorderModel::MainRecorderModel;
    ui::Task<> refresh() override { co_return; }
    void refreshSelectedCameraFormats() override {}
    void reconcileCameraMode() override {}
    void syncArea() override {}
};

// Awaits the task and stores its status where the caller can look later. The optional stays empty
// until then, which separates a take that has not ended from one that failed. Both parameters are
// taken by value, so the coroutine holds its own share of the result.
ui::Task<> keep(ui::Task<foundation::Status> task, std::shared_ptr<std::optional<foundation::Status>> out) {
    out->emplace(co_await std::move(task));
}

// Finishes one take; its time in seconds, or a negative number when it failed.
double finishOnce(const fs::path& dir) {
    const fs::path take = dir / "take";
    // Removes what the previous round left, so that each round finishes the same take from the
    // same starting point. The folder is made again before lay copies into it.
    fs::remove_all(take);
    fs::create_directories(take);
    const auto screens = lay(take, dir, "screen");
    const auto cameras = lay(take, dir, "camera");

    // The scheduler and the fakes are declared before the model because the engines and services
    // refer to them. Locals are destroyed in reverse order, so they outlive it.
    ui::VirtualScheduler scheduler;
    capture::FakeShareableContentProvider content;
    capture::FakePointerSource pointer;
    ui::FakeSleepNotifier sleep;
    MainRecorderModel::Engines engines;
    engines.cameraRecorder = std::make_unique<FakeCameraRecorder>();
    engines.screenRecorder = std::make_unique<ScreenRecorder>(nullptr, scheduler);
    engines.cursorRecorder = std::make_unique<CursorRecorder>(
        RecordingMouseCollector::Platform{scheduler, pointer, sleep, foundation::HostClock::shared(), {}},
        [](const fs::path&) { return foundation::Result<double>(0.0); });
    // Needs the cursor recorder to exist already and takes a reference to it. Moving engines into
    // the model below moves only the owning pointer; the recorder keeps its address and the
    // reference stays good.
    auto timed = std::make_shared<TimedTakeAssembly>(*engines.cursorRecorder);
    engines.cameraPreviewPanel = std::make_unique<FakeCameraPreviewPanel>();
    engines.silentMicrophone = std::make_unique<doubles::FakeSilentMicWatch>();
    engines.countdownOverlay = std::make_unique<CountdownOverlay>();
    engines.areaSelector = std::make_unique<AreaSelector>(content);
    engines.areaOutline = std::make_unique<AreaOutline>(content);
    MainRecorderModel::Services services;
    services.scheduler = &scheduler;
    services.defaults = foundation::SettingsStore(dir / "defaults.json");
    // The callbacks that would reach outside the model are empty, so no event is sent, no command
    // is read and a request to terminate does nothing.
    services.send = [](const RecorderEvent&) {};
    services.startCommands = [](CommandReader::Handler) {};
    services.applyAppearance = [](std::optional<bool>) {};
    services.defaultMicrophone = [] { return fakeMicrophone("m1"); };
    services.terminate = [] {};
    // The model gets the timed wrapper, while this function keeps its own share for printing the
    // totals afterwards.
    services.takeAssembly = timed;
    BenchModel model(dir / "takes", RecorderLaunchOptions{}, std::move(engines), std::move(services));
    // This and the setup after it come before the clock starts, so whatever they set off is not
    // part of the measured time.
    scheduler.advance(0);
    model.setMode(RecorderModel::Mode::screenCamera);
    model.setSelectedCamera(fakeCamera("c1"));
    // A reference into the model, so the assignments below change its own record of the take. They
    // stand in for a recording: the copied segments, with one lead and one capture start per
    // camera segment, three of each, and the starts left unknown.
    auto& kept = model.unpublished();
    kept.takeDirectory = take;
    kept.screenSegments = screens;
    kept.cameraSegments = cameras;
    kept.cameraLeads = {0.2, 0.1, 0.1};
    kept.cameraCaptureStarts = {std::nullopt, std::nullopt, std::nullopt};

    auto result = std::make_shared<std::optional<foundation::Status>>();
    const auto start = Clock::now();
    // The time covers both the call and the advance of the scheduler after it. Nothing waits
    // beyond that advance, so a take still unfinished then is reported as not ended.
    keep(model.finishTake(), result);
    scheduler.advance(1);
    const double took = secondsSince(start);
    timed->print();
    // The first test finds an empty optional, the second a status that holds an error. The order
    // matters, since the status can be read only once it is there.
    if (!*result || !**result) {
        std::fprintf(stderr, "finishing failed: %s\n",
                     *result ? (*result)->error().message.c_str() : "it did not end");
        // Negative because an elapsed time cannot be; main tests for it and stops.
        return -1;
    }
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 1;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

    // The process id keeps two runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("bench_finish_take_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    if (!makeSegments(dir)) return 1;
    for (const char* kind : {"screen", "camera"}) {
        // The list for ffmpeg's concat demuxer names the same source three times, which matches
        // the three identical copies the model gets. The stream is closed at the end of each pass,
        // so the text is on disk before ffmpeg reads it.
        std::ofstream list(dir / (std::string(kind) + ".txt"));
        for (int i = 0; i < 3; ++i) list << "file '" << (dir / (std::string(kind) + ".source.mov")).string() << "'\n";
    }

    // Larger than a round could take, so the first one replaces both.
    double ours = 1e9, theirs = 1e9;
    for (int round = 0; round < rounds; ++round) {
        const double took = finishOnce(dir);
        if (took < 0) return 1;
        ours = std::min(ours, took);

        const auto start = Clock::now();
        for (const char* kind : {"screen", "camera"}) {
            // The demuxer refuses absolute paths in a list unless -safe 0 is given. Screen and
            // camera are joined one after the other, and the peer time is the sum of both.
            if (!runOrReport({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "concat", "-safe", "0", "-i",
                              (dir / (std::string(kind) + ".txt")).string(), "-c", "copy",
                              (dir / (std::string(kind) + ".peer.mov")).string()}))
                return 1;
        }
        const double peer = secondsSince(start);
        theirs = std::min(theirs, peer);
        std::printf("round %d: finishTake %.3f s, ffmpeg %.3f s\n", round + 1, took, peer);
    }
    std::printf("10-minute 1080p take, three screen and three camera segments, best of %d\n", rounds);
    std::printf("finishTake              %8.3f s\n", ours);
    std::printf("ffmpeg program (concat) %8.3f s\n", theirs);
    // Below 1 finishTake is the faster: 2 s against ffmpeg's 4 s prints 0.50 x.
    std::printf("finishTake / ffmpeg     %8.2f x\n", ours / theirs);
    fs::remove_all(dir);
    return 0;
}
