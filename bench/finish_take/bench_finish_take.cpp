// Times the finishing of a 1080p screen-and-camera take by the recorder model, once as one segment and
// once as four (three pauses), beside the ffmpeg program joining the same four segments with its
// concat demuxer (streams copied).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "audio_doubles.hpp"
#include "bench_support.hpp"
#include "fake_recorder_model.hpp"
#include "kiv/capture/fake_pointer.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/recorder/session/take.hpp"
#include "kiv/recorder/session/take_assembly.hpp"
#include "kiv/ui/sleep_notifier.hpp"
#include "kiv/ui/virtual_scheduler.hpp"
#include "view_doubles.hpp"

namespace {

using kiv::bench::Clock;
using kiv::bench::runOrReport;
using kiv::bench::secondsSince;
namespace fs = std::filesystem;
using namespace kiv;
using namespace kiv::recorder;

// Besides the segment count of the paused take, this divides the take into pieces and is the least
// value main accepts for --seconds, so a piece lasts at least one second.
constexpr int kPieces = 4;
// The recorder writes its segments in fragments, so that a killed process leaves movies that play;
// the pieces are written the same way, a fragment at each key frame (every 2 s), with a header that
// waits for the first samples and so holds the edits that hide the sound coder's priming.
constexpr const char* kFragmented = "+frag_keyframe+empty_moov+delay_moov+default_base_moof";

// One piece of the take: pictures and two sound tracks (a mono microphone and stereo system sound)
// on the screen, the same pictures without sound on the camera; and the whole take as one segment of
// each, the pieces end to end.
bool makeSegments(const fs::path& dir, int seconds) {
    // Integer division, so a piece lasts whole seconds: 60 / 4 gives 15, and 62 / 4 gives 15 as
    // well.
    const std::string piece = std::to_string(seconds / kPieces);
    const fs::path screen = dir / "screen.piece.mov";
    // The order of the -map options fixes the sound tracks: the 330 Hz tone is a:0 and stays mono
    // at 128k, the 550 Hz tone is a:1, made stereo by -ac:a:1 at 256k. At 30 frames a second, -g
    // 60 gives a key frame at least every 2 s, and with it a new fragment.
    if (!runOrReport({"ffmpeg",
                      "-v",
                      "error",
                      "-nostdin",
                      "-y",
                      "-f",
                      "lavfi",
                      "-i",
                      "testsrc2=size=1920x1080:rate=30:duration=" + piece,
                      "-f",
                      "lavfi",
                      "-i",
                      "sine=frequency=330:sample_rate=48000:duration=" + piece,
                      "-f",
                      "lavfi",
                      "-i",
                      "sine=frequency=550:sample_rate=48000:duration=" + piece,
                      "-map",
                      "0:v",
                      "-map",
                      "1:a",
                      "-map",
                      "2:a",
                      "-ac:a:1",
                      "2",
                      "-c:v",
                      "libx264",
                      "-preset",
                      "ultrafast",
                      "-g",
                      "60",
                      "-pix_fmt",
                      "yuv420p",
                      "-c:a",
                      "aac",
                      "-b:a:0",
                      "128k",
                      "-b:a:1",
                      "256k",
                      "-movflags",
                      kFragmented,
                      screen.string()}))
        return false;
    // The camera piece is cut from the finished screen piece, so this must run second. -an drops
    // both sound tracks and -c copy keeps the encoded pictures unchanged.
    if (!runOrReport({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", screen.string(), "-an", "-c", "copy",
                      "-movflags", kFragmented, (dir / "camera.piece.mov").string()}))
        return false;
    // Both list files stay in `dir` after this loop, because main gives the same lists to ffmpeg
    // for the comparison.
    for (const char* kind : {"screen", "camera"}) {
        const fs::path list = dir / (std::string(kind) + ".txt");
        {
            // The block around the stream closes it, and so flushes the list to disk, before
            // ffmpeg is started to read it.
            std::ofstream out(list);
            // The list names one piece kPieces times, so a single encoded file stands for the
            // four. With 15 s pieces the joined movie lasts about 60 s.
            for (int i = 0; i < kPieces; ++i)
                out << "file '" << (dir / (std::string(kind) + ".piece.mov")).string() << "'\n";
        }
        // -safe 0 lets the concat demuxer accept the absolute paths in the list. -map 0 keeps both
        // sound tracks; by default ffmpeg would pick just one audio stream.
        if (!runOrReport({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "concat", "-safe", "0", "-i",
                          list.string(), "-map", "0", "-c", "copy", "-movflags", kFragmented,
                          (dir / (std::string(kind) + ".whole.mov")).string()}))
            return false;
    }
    return true;
}

// Puts fresh copies of the generated segments in the take folder, as a stopped take leaves them:
// `count` pieces, or the whole take when `count` is 1.
std::vector<fs::path> lay(const fs::path& take, const fs::path& dir, const char* kind, int count) {
    std::vector<fs::path> segments;
    // A count of 1 takes the joined movie and a larger count repeats the piece, so for a count of
    // 1 or kPieces the total length is the same and the two timings can be compared.
    const fs::path source = dir / (std::string(kind) + (count == 1 ? ".whole.mov" : ".piece.mov"));
    for (int i = 0; i < count; ++i) {
        // The names are numbered from zero, such as screen-0.mov to screen-3.mov for four pieces,
        // and the returned order is the playing order.
        segments.push_back(take / (std::string(kind) + "-" + std::to_string(i) + ".mov"));
        fs::copy_file(source, segments.back(), fs::copy_options::overwrite_existing);
    }
    return segments;
}

// The machine's steps, each timed; the totals by step are printed after the run.
class TimedTakeAssembly final : public TakeAssembly {
  public:
    // Wraps the real assembly and forwards each call to it, adding the elapsed time to a total.
    // finishOnce builds a new one for each finish, so the totals cover a single take.
    explicit TimedTakeAssembly(CursorRecorder& cursor) : steps_(makeMachineTakeAssembly(cursor)) {}

    ui::Task<foundation::Result<std::vector<foundation::MediaTime>>> lengths(const Paths& segments) override {
        // The clock is read before the wrapped call, so work done ahead of the first suspension
        // counts too. What is added is elapsed time up to the resumption here, waiting included,
        // not processor time.
        const auto start = Clock::now();
        auto result = co_await steps_->lengths(segments);
        lengthsSeconds += secondsSince(start);
        co_return result;
    }
    ui::Task<CursorRecorder::Result> cursorResult(
        const Paths& screens, const std::vector<foundation::MediaTime>& lengths) override {
        const auto start = Clock::now();
        auto result = co_await steps_->cursorResult(screens, lengths);
        cursorSeconds += secondsSince(start);
        co_return result;
    }
    // Passed on without timing, like chosenLead: both return plain values instead of a task to
    // wait for.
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
                                      const StaticAudioRepair::FirstPicture& firstPicture,
                                      long index) override {
        const auto start = Clock::now();
        auto result = co_await steps_->staticOverride(segment, copies, firstPicture, index);
        repairSeconds += secondsSince(start);
        co_return result;
    }
    // Shares its total with staticOverride, so the printed repairs figure is the sum of both kinds
    // of override.
    ui::Task<Override> oneSidedOverride(const fs::path& segment, long index) override {
        const auto start = Clock::now();
        auto result = co_await steps_->oneSidedOverride(segment, index);
        repairSeconds += secondsSince(start);
        co_return result;
    }
    // One method joins either movie, and the file name of the destination tells which: screen.mov
    // goes to the screen total, any other name to the camera total.
    ui::Task<foundation::Status> merge(const Paths& segments, const fs::path& destination,
                                       const std::optional<std::vector<SegmentMerger::Slot>>& placement,
                                       const std::vector<Override>& audio) override {
        const auto start = Clock::now();
        auto result = co_await steps_->merge(segments, destination, placement, audio);
        (destination.filename() == "screen.mov" ? screenJoinSeconds : cameraJoinSeconds) +=
            secondsSince(start);
        co_return result;
    }
    ui::Task<foundation::Result<RecorderFile>> probe(const std::string& role,
                                                     const fs::path& movie) override {
        const auto start = Clock::now();
        auto result = co_await steps_->probe(role, movie);
        probeSeconds += secondsSince(start);
        co_return result;
    }

    // Time that finishTake spends outside the timed steps appears in none of these figures, so
    // they need not add up to the time finishOnce returns.
    void print() const {
        std::printf("  lengths %.3f s, pointer %.3f s, alignment %.3f s, repairs %.3f s\n", lengthsSeconds,
                    cursorSeconds, alignmentSeconds, repairSeconds);
        std::printf("  screen join %.3f s, camera join %.3f s, probes %.3f s\n", screenJoinSeconds,
                    cameraJoinSeconds, probeSeconds);
    }

    double lengthsSeconds = 0, cursorSeconds = 0, alignmentSeconds = 0, repairSeconds = 0;
    double screenJoinSeconds = 0, cameraJoinSeconds = 0, probeSeconds = 0;

  private:
    std::unique_ptr<TakeAssembly> steps_;
};

// Runs the real model but empties four of its methods, so their usual work can neither reach for
// devices nor add to the bench. Everything else, finishing included, is inherited.
class BenchModel : public MainRecorderModel {
  public:
    using MainRecorderModel::MainRecorderModel;
    // The co_return is what makes this a coroutine; with an empty body no task would be returned
    // to the caller.
    ui::Task<> refresh() override { co_return; }
    void refreshSelectedCameraFormats() override {}
    void reconcileCameraMode() override {}
    void syncArea() override {}
};

// Carries the result from the thread that ends the finish to the one waiting in finishOnce.
// `status` may be read only once `done` is seen as true.
struct Outcome {
    std::optional<foundation::Status> status;
    std::atomic<bool> done{false};
};

// Both parameters are taken by value so that the coroutine's frame owns them: the task passed in
// is a temporary that ends with the calling statement. finishOnce ignores the returned task and
// learns of the end through `out` alone.
ui::Task<> keep(ui::Task<foundation::Status> task, std::shared_ptr<Outcome> out) {
    out->status.emplace(co_await std::move(task));
    // Must follow the write of the status: this store publishes it to the polling thread, which
    // could otherwise read a half-written value.
    out->done.store(true);
}

// Finishes one take of `count` segments; its time in seconds, or a negative number when it failed.
double finishOnce(const fs::path& dir, int count) {
    const fs::path take = dir / "take";
    // Each finish uses the same folder, so the segments and output of the one before are cleared
    // first; a four-segment round would otherwise leave files behind for the next.
    fs::remove_all(take);
    fs::create_directories(take);
    const auto screens = lay(take, dir, "screen", count);
    const auto cameras = lay(take, dir, "camera", count);

    // The scheduler, pointer and sleep notifier are handed on by reference or address. Declared
    // ahead of the engines and the model, they are destroyed after them.
    ui::VirtualScheduler scheduler;
    capture::FakePointerSource pointer;
    ui::FakeSleepNotifier sleep;
    MainRecorderModel::Engines engines;
    engines.cameraRecorder = std::make_unique<FakeCameraRecorder>();
    engines.screenRecorder = std::make_unique<ScreenRecorder>(nullptr, scheduler);
    // The lambda at the end answers 0.0 for any path without opening the file.
    engines.cursorRecorder = std::make_unique<CursorRecorder>(
        RecordingMouseCollector::Platform{scheduler, pointer, sleep, foundation::HostClock::shared(), {}},
        [](const fs::path&) { return foundation::Result<double>(0.0); });
    // The reference stays valid when the engines are moved into the model below, since moving a
    // unique_ptr leaves the object it owns in place.
    auto timed = std::make_shared<TimedTakeAssembly>(*engines.cursorRecorder);
    engines.cameraPreviewPanel = std::make_unique<FakeCameraPreviewPanel>();
    engines.silentMicrophone = std::make_unique<doubles::FakeSilentMicWatch>();
    engines.countIn = std::make_unique<doubles::FakeCountIn>();
    engines.areaPicker = std::make_unique<doubles::FakeAreaPicker>();
    engines.areaOutline = std::make_unique<doubles::FakeAreaOutline>();
    MainRecorderModel::Services services;
    services.scheduler = &scheduler;
    services.defaults = foundation::SettingsStore(dir / "defaults.json");
    // Events, commands, appearance changes and the request to quit go to empty functions, so the
    // model runs with no host program around it.
    services.send = [](const RecorderEvent&) {};
    services.startCommands = [](CommandReader::Handler) {};
    services.applyAppearance = [](std::optional<bool>) {};
    services.defaultMicrophone = [] { return fakeMicrophone("m1"); };
    services.terminate = [] {};
    // Shared, not handed over, because finishOnce still needs the totals for print after the
    // finish.
    services.takeAssembly = timed;
    BenchModel model(dir / "takes", RecorderLaunchOptions{}, std::move(engines), std::move(services));
    scheduler.advance(0);
    model.setMode(RecorderModel::Mode::screenCamera);
    model.setSelectedCamera(fakeCamera("c1"));
    // A reference to the take's own state, filled in by hand as if a recording had just stopped.
    // The lists below run in parallel: entry i of each belongs to segment i, so they must have
    // `count` entries.
    auto& kept = model.take().state();
    kept.takeDirectory = take;
    kept.screenSegments = screens;
    kept.cameraSegments = cameras;
    // Four segments get leads of 0.2, 0.1, 0.1 and 0.1 and a single one gets 0.2, so the first
    // differs from the rest. Writing entry 0 needs a count of at least 1.
    kept.cameraLeads.assign(size_t(count), 0.1);
    kept.cameraLeads[0] = 0.2;
    kept.cameraCaptureStarts.assign(size_t(count), std::nullopt);

    // The steps run on threads of their own; without a main loop the finish goes on on theirs.
    auto result = std::make_shared<Outcome>();
    // Copying the segments and building the model lie before this point and are not timed.
    const auto start = Clock::now();
    keep(model.take().finishTake(), result);
    // The virtual scheduler moves only when told to, so it is advanced once after the finish has
    // begun; the loop below then just polls the flag, which can add about a millisecond to the
    // time.
    scheduler.advance(1);
    while (!result->done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken before the printing, so output to the terminal does not count.
    const double took = secondsSince(start);
    timed->print();
    if (!result->status || !*result->status) {
        std::fprintf(stderr, "finishing failed: %s\n",
                     result->status ? result->status->error().message.c_str() : "it did not end");
        // Elapsed time cannot be negative, so main can tell a failure by its sign.
        return -1;
    }
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 1;
    int seconds = 60;
    // Stopping one short of the end guarantees that argv[i + 1] is a real argument; an option
    // given last without a value is ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        // atoi gives 0 for text that is not a number, which is raised to 1 here and to kPieces for
        // --seconds. So --seconds 2 gives a take of 4 s in pieces of 1 s.
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(kPieces, std::atoi(argv[i + 1]));
    }

    // The process number keeps two runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("bench_finish_take_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    if (!makeSegments(dir, seconds)) return 1;

    // Larger than any time expected here, so the first round replaces all three; after that the
    // smallest time is kept, which a busy moment of the machine disturbs least.
    double whole = 1e9, paused = 1e9, theirs = 1e9;
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d, one segment:\n", round + 1);
        const double one = finishOnce(dir, 1);
        if (one < 0) return 1;
        whole = std::min(whole, one);
        std::printf("round %d, %d segments:\n", round + 1, kPieces);
        const double four = finishOnce(dir, kPieces);
        if (four < 0) return 1;
        paused = std::min(paused, four);

        // The peer's time covers both joins, one after the other, and the starting of two ffmpeg
        // processes. Unlike the generated movies, its output is written without the fragment
        // flags.
        const auto start = Clock::now();
        for (const char* kind : {"screen", "camera"}) {
            if (!runOrReport({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "concat", "-safe", "0", "-i",
                              (dir / (std::string(kind) + ".txt")).string(), "-map", "0", "-c", "copy",
                              (dir / (std::string(kind) + ".peer.mov")).string()}))
                return 1;
        }
        const double peer = secondsSince(start);
        theirs = std::min(theirs, peer);
        std::printf("round %d: finishTake %.3f s in one segment, %.3f s in %d; ffmpeg %.3f s\n", round + 1,
                    one, four, kPieces, peer);
    }
    std::printf("%d s 1080p screen-and-camera take, best of %d\n", seconds, rounds);
    std::printf("finishTake, one segment          %8.3f s\n", whole);
    std::printf("finishTake, %d segments           %8.3f s\n", kPieces, paused);
    std::printf("ffmpeg program (concat, %d)       %8.3f s\n", kPieces, theirs);
    // The ratios divide best times, which may come from different rounds. With 2.0 s paused and
    // 1.6 s whole this prints 1.25, the cost of the pauses; in the next line a value below 1 means
    // finishTake beat ffmpeg.
    std::printf("%d segments / one segment         %8.2f x\n", kPieces, paused / whole);
    std::printf("%d segments / ffmpeg              %8.2f x\n", kPieces, paused / theirs);
    fs::remove_all(dir);
    return 0;
}
