// Whole takes of KIVRecorder as the host and a user make them, on a display of the test's own with
// the synthetic devices: the events the host hears, the manifest and the files a take leaves, and
// what cancel, restart and a failing screen capture leave behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hosted_recorder.hpp"
#include "kiv/testsupport/fuse_folder.hpp"
#include "kiv/testsupport/ntfs_disk.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using testing::fileNames;
using testing::HostedRecorder;
using testing::Json;
using testing::probedDuration;
using testing::probedVideoSize;
using testing::RecorderFolders;
using testing::RecorderProcess;
using testing::TestDisplay;

// Presses record on a recorder whose take cannot begin: the event that comes instead of any tick
// (an empty object when none does), after which the recorder is idle again.
Json failedStart(HostedRecorder& recorder) {
    EXPECT_TRUE(recorder.nextEvent(30s).has_value()) << "no \"ready\"";
    if (!recorder.pressRecord()) return Json::object();
    std::vector<int64_t> ticks;
    const auto failed = recorder.nextEventAfterTicks(60s, ticks);
    EXPECT_TRUE(ticks.empty());
    EXPECT_EQ(recorder.nextEvent(10s),
              std::optional<Json>(Json({{"type", "state"}, {"phase", "idle"}, {"elapsedMs", 0}})));
    return failed.value_or(Json::object());
}

void expectGrowing(const std::vector<int64_t>& ticks, const char* where) {
    EXPECT_TRUE(std::is_sorted(ticks.begin(), ticks.end())) << where;
    if (ticks.size() > 1) {
        EXPECT_LT(ticks.front(), ticks.back()) << where;
    }
}

TEST(RecorderTake, ScreenAndCameraWithOnePauseFinishesWithBothMoviesAndThePointer) {
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    RecorderFolders folders;
    HostedRecorder recorder(display, folders);
    std::vector<int64_t> ticks;
    ASSERT_TRUE(recorder.startTake(ticks));

    // The user works on the screen while the first segment records.
    display.xdotool({"mousemove", "800", "600"});
    display.xdotool({"mousemove", "900", "650", "click", "1"});
    ASSERT_TRUE(recorder.recordUntil(1200, ticks));
    expectGrowing(ticks, "first segment");

    // A second recorder of the same user turns away without a word and leaves the take alone.
    RecorderProcess second(folders, {"--output-directory", "takes"},
                           {{"DISPLAY", display.name()}, {"QT_QPA_PLATFORM", "xcb"}});
    const auto secondStatus = second.waitFor(20s);
    ASSERT_TRUE(secondStatus.has_value()) << "the second recorder did not end";
    EXPECT_TRUE(secondStatus->success());
    second.output.join();
    second.errors.join();
    EXPECT_EQ(second.output.text(), "");
    EXPECT_EQ(second.errors.text(), "");

    // Under load the segment's encoders may have frames to catch up on before it stops.
    recorder.command("pause");
    auto paused = recorder.nextEventAfterTicks(60s, ticks);
    ASSERT_TRUE(paused.has_value());
    EXPECT_EQ((*paused)["type"], "state");
    EXPECT_EQ((*paused)["phase"], "paused");
    const int64_t pausedAt = (*paused)["elapsedMs"].get<int64_t>();
    EXPECT_EQ(pausedAt, ticks.back()) << "the pause keeps the last reported time";
    EXPECT_EQ(recorder.nextEvent(3s), std::nullopt) << "events while paused";

    // The time goes on from the pause: the segment's start counts, the 3 s paused do not.
    recorder.command("resume");
    std::vector<int64_t> resumed;
    ASSERT_TRUE(recorder.recordUntil(pausedAt + 1000, resumed));
    EXPECT_GE(resumed.front(), pausedAt);
    EXPECT_LT(resumed.front(), pausedAt + 2500) << "the paused time was counted";
    expectGrowing(resumed, "second segment");
    display.xdotool({"mousemove", "1000", "700", "click", "1"});
    ASSERT_TRUE(recorder.recordUntil(pausedAt + 1500, resumed));

    recorder.command("stop");
    auto finished = recorder.nextEventAfterTicks(120s, resumed);
    ASSERT_TRUE(finished.has_value()) << "no \"finished\"";
    ASSERT_EQ((*finished)["type"], "finished") << finished->dump();
    const auto status = recorder.process().waitFor(30s);
    ASSERT_TRUE(status.has_value()) << "the recorder did not end after the take";
    EXPECT_TRUE(status->success());

    const Json& manifest = (*finished)["manifest"];
    EXPECT_EQ(manifest["pauses"], 1);
    const auto takes = recorder.takeFolders();
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_EQ(fileNames(takes.front()), (std::vector<std::string>{"camera.mov", "screen.mov"}));
    ASSERT_EQ(manifest["files"].size(), 2u) << manifest.dump();
    const Json& screen = manifest["files"][0];
    const Json& camera = manifest["files"][1];
    EXPECT_EQ(screen["role"], "screen");
    EXPECT_EQ(screen["filePath"], (takes.front() / "screen.mov").string());
    EXPECT_EQ(screen["width"], TestDisplay::kWidth);
    EXPECT_EQ(screen["height"], TestDisplay::kHeight);
    EXPECT_EQ(probedVideoSize(takes.front() / "screen.mov"), "1920x1080");
    EXPECT_EQ(camera["role"], "camera");
    EXPECT_EQ(camera["filePath"], (takes.front() / "camera.mov").string());
    EXPECT_EQ(camera["width"], 1920);
    EXPECT_EQ(camera["height"], 1080);
    EXPECT_EQ(probedVideoSize(takes.front() / "camera.mov"), "1920x1080");
    EXPECT_GT(screen["durationMs"].get<int64_t>(), 1500);

    const Json& samples = manifest["cursorSamples"];
    ASSERT_FALSE(samples.empty());
    EXPECT_TRUE(std::any_of(samples.begin(), samples.end(), [](const Json& sample) {
        return std::abs(sample["x"].get<double>() - 900.0 / 1920) < 0.01 &&
               std::abs(sample["y"].get<double>() - 650.0 / 1080) < 0.01;
    })) << "no sample where the pointer rested";
    ASSERT_TRUE(manifest.contains("recordingInput"));
    const Json& input = manifest["recordingInput"];
    EXPECT_EQ(input["segments"].size(), 2u);
    std::vector<std::string> kinds;
    for (const Json& event : input["events"]) kinds.push_back(event["kind"].get<std::string>());
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "down"), kinds.end()) << input["events"].dump();
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "up"), kinds.end()) << input["events"].dump();
}

// On a file system without renameat2's flags and hard links (network shares and cloud folders mounted
// through FUSE) a take of two segments is still finished: its joined movies take their names.
TEST(RecorderTake, ATakeFinishesOnAFileSystemWithoutRenameFlagsOrLinks) {
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    RecorderFolders folders;
    HostedRecorder recorder(display, folders, testsupport::withoutRenameFlagsOrLinks());
    std::vector<int64_t> ticks;
    ASSERT_TRUE(recorder.startTake(ticks));
    ASSERT_TRUE(recorder.recordUntil(1000, ticks));
    recorder.command("pause");
    auto paused = recorder.nextEventAfterTicks(60s, ticks);
    ASSERT_TRUE(paused.has_value());
    ASSERT_EQ((*paused)["phase"], "paused") << paused->dump();
    recorder.command("resume");
    ASSERT_TRUE(recorder.recordUntil(ticks.back() + 700, ticks));

    recorder.command("stop");
    auto finished = recorder.nextEventAfterTicks(120s, ticks);
    ASSERT_TRUE(finished.has_value()) << "no \"finished\"";
    ASSERT_EQ((*finished)["type"], "finished") << finished->dump();
    EXPECT_EQ((*finished)["manifest"]["recordingInput"]["segments"].size(), 2u);
    const auto takes = recorder.takeFolders();
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_EQ(fileNames(takes.front()), (std::vector<std::string>{"camera.mov", "screen.mov"}));
    EXPECT_EQ(probedVideoSize(takes.front() / "screen.mov"), "1920x1080");
    EXPECT_EQ(probedVideoSize(takes.front() / "camera.mov"), "1920x1080");
    for (const char* movie : {"screen.mov", "camera.mov"})
        EXPECT_GT(probedDuration(takes.front() / movie).value_or(0), 1.5) << movie;
    recorder.expectQuietExit();
}

// A take into a folder on an NTFS disk mounted for another user (ntfs-3g's uid=): every entry there,
// the take folder too, is that user's. The take finishes with movies that play and nothing else left
// in its folder. The disk is seen only by the recorder and the programs started on it after.
TEST(RecorderTake, ATakeOntoAnNtfsDiskMountedForAnotherUserFinishes) {
    const testsupport::NtfsDisk disk("uid=65534,gid=65534");
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    RecorderFolders folders;
    const std::filesystem::path takes = disk.folder() / "takes";
    {
        HostedRecorder recorder(display, folders, {}, disk.launcher(), takes.string());
        std::vector<int64_t> ticks;
        ASSERT_TRUE(recorder.startTake(ticks));
        ASSERT_TRUE(recorder.recordUntil(1500, ticks));
        recorder.command("stop");
        auto finished = recorder.nextEventAfterTicks(120s, ticks);
        ASSERT_TRUE(finished.has_value()) << "no \"finished\"";
        ASSERT_EQ((*finished)["type"], "finished") << finished->dump();
        recorder.expectQuietExit();
    }
    const testsupport::ProgramRun listed = disk.run({"ls", "-A", takes.string()});
    ASSERT_EQ(listed.code, 0) << listed.err;
    const std::string name = listed.out.substr(0, listed.out.find('\n'));
    ASSERT_EQ(listed.out, name + "\n") << "one take folder";
    const std::filesystem::path take = takes / name;
    EXPECT_EQ(disk.run({"ls", "-A", take.string()}).out, "camera.mov\nscreen.mov\n");
    for (const char* movie : {"screen.mov", "camera.mov"}) {
        const testsupport::ProgramRun probed =
            disk.run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                      "stream=nb_read_packets", "-of", "csv=p=0", (take / movie).string()});
        EXPECT_EQ(probed.code, 0) << movie << ": " << probed.err;
        EXPECT_GT(std::atoi(probed.out.c_str()), 10) << movie;
    }
}

// sshfs of a local folder has none of renameat2's flags and numbers a new link apart from its source:
// a take there is finished all the same, its joined movies at their names and nothing else left.
TEST(RecorderTake, ATakeFinishesInAFolderWhoseLinksAreNumberedApart) {
    const testsupport::FuseFolder share(testsupport::FuseFolder::Kind::sshfs);
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    RecorderFolders folders;
    HostedRecorder recorder(display, folders, {}, share.launcher(), (share.folder() / "takes").string());
    std::vector<int64_t> ticks;
    ASSERT_TRUE(recorder.startTake(ticks));
    ASSERT_TRUE(recorder.recordUntil(1000, ticks));
    recorder.command("stop");
    auto finished = recorder.nextEventAfterTicks(120s, ticks);
    ASSERT_TRUE(finished.has_value()) << "no \"finished\"";
    ASSERT_EQ((*finished)["type"], "finished") << finished->dump();
    recorder.expectQuietExit();

    std::vector<std::filesystem::path> takes;
    for (const auto& entry : std::filesystem::directory_iterator(share.source() / "takes"))
        takes.push_back(entry.path());
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_EQ(fileNames(takes.front()), (std::vector<std::string>{"camera.mov", "screen.mov"}));
    for (const char* movie : {"screen.mov", "camera.mov"})
        EXPECT_GT(probedDuration(takes.front() / movie).value_or(0), 0.5) << movie;
}

// Reads the ticks already written, so that a command sent next lands just after the latest one.
int64_t latestTick(HostedRecorder& recorder, std::vector<int64_t>& ticks) {
    while (auto event = recorder.nextEvent(0ms)) {
        EXPECT_TRUE(HostedRecorder::isTick(*event)) << event->dump();
        if (HostedRecorder::isTick(*event)) ticks.push_back((*event)["elapsedMs"].get<int64_t>());
    }
    return ticks.back();
}

// The time the host was shown is time the movies hold: a segment's start and stop add nothing to the
// clock that is not in its movie. The movies may hold more than the clock, by what the clock leaves
// out: the time a command took to be heard after the tick it followed, and the time between the
// screen's and the camera's first pictures of a segment, as the clock counts from the later (on a busy
// machine the camera's movie of a resumed segment begins a second and more after the screen's). What
// they never hold is time from before a segment began or after it ended: a resumed segment's movie
// is no longer than the time between the resume being sent and the pause being heard.
TEST(RecorderTake, TheClockOfATakeWithPausesMatchesItsMovie) {
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    RecorderFolders folders;
    HostedRecorder recorder(display, folders);
    std::vector<int64_t> ticks;
    ASSERT_TRUE(recorder.startTake(ticks));
    constexpr int kPauses = 3;
    // For each segment: the clock at its end, and when the command that began it was sent and its
    // pause was heard (none for the first segment's beginning and the last one's end).
    std::vector<int64_t> clockAtEnd;
    std::vector<std::optional<std::chrono::steady_clock::time_point>> begun{std::nullopt};
    std::vector<std::chrono::steady_clock::time_point> pausedAt;
    for (int pause = 0; pause <= kPauses; ++pause) {
        ASSERT_TRUE(recorder.recordUntil(ticks.back() + 1500, ticks));
        const int64_t shown = latestTick(recorder, ticks);
        if (pause == kPauses) break;
        recorder.command("pause");
        auto paused = recorder.nextEventAfterTicks(60s, ticks);
        pausedAt.push_back(std::chrono::steady_clock::now());
        ASSERT_TRUE(paused.has_value());
        ASSERT_EQ((*paused)["phase"], "paused") << paused->dump();
        EXPECT_EQ((*paused)["elapsedMs"].get<int64_t>(), ticks.back());
        EXPECT_LE(shown, ticks.back());
        clockAtEnd.push_back(ticks.back());
        std::this_thread::sleep_for(500ms);
        begun.push_back(std::chrono::steady_clock::now());
        recorder.command("resume");
        ASSERT_TRUE(recorder.recordUntil(ticks.back() + 1, ticks));
    }
    recorder.command("stop");
    auto finished = recorder.nextEventAfterTicks(120s, ticks);
    clockAtEnd.push_back(ticks.back());
    ASSERT_TRUE(finished.has_value()) << "no \"finished\"";
    ASSERT_EQ((*finished)["type"], "finished") << finished->dump();
    const Json& manifest = (*finished)["manifest"];
    EXPECT_EQ(manifest["pauses"], kPauses);
    const auto takes = recorder.takeFolders();
    ASSERT_EQ(takes.size(), 1u);

    // The screen movie of each segment, as the take measured it before joining them.
    ASSERT_TRUE(manifest.contains("recordingInput"));
    const Json& segments = manifest["recordingInput"]["segments"];
    ASSERT_EQ(segments.size(), size_t(kPauses + 1)) << segments.dump();
    double segmentsLength = 0;
    for (int index = 0; index <= kPauses; ++index) {
        const double length = segments[size_t(index)]["durationMs"].get<double>() / 1000;
        segmentsLength += length;
        const double clockPart =
            double(clockAtEnd[size_t(index)] - (index > 0 ? clockAtEnd[size_t(index) - 1] : 0)) / 1000;
        EXPECT_GE(length, clockPart - 0.150) << "segment " << index;
        if (begun[size_t(index)] && size_t(index) < pausedAt.size()) {
            const double open =
                std::chrono::duration<double>(pausedAt[size_t(index)] - *begun[size_t(index)]).count();
            EXPECT_LE(length, open + 0.05) << "segment " << index << " holds time from outside it";
        }
    }

    // The joined movies hold the whole clock, and nothing their segments do not.
    const double clock = double(ticks.back()) / 1000;
    const double bound = 0.150 * (kPauses + 1);
    for (const char* movie : {"screen.mov", "camera.mov"}) {
        const auto length = probedDuration(takes.front() / movie);
        ASSERT_TRUE(length.has_value()) << movie;
        EXPECT_GE(*length, clock - bound) << movie << " against the clock's " << clock << " s";
        EXPECT_LE(*length, segmentsLength + 0.05 * (kPauses + 1))
            << movie << " against its segments' " << segmentsLength << " s";
    }
}

TEST(RecorderTake, CancelWhileRecordingEndsTheRecorderAndLeavesNoTake) {
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    RecorderFolders folders;
    HostedRecorder recorder(display, folders);
    std::vector<int64_t> ticks;
    ASSERT_TRUE(recorder.startTake(ticks));
    ASSERT_TRUE(recorder.recordUntil(500, ticks));
    ASSERT_EQ(recorder.takeFolders().size(), 1u);

    recorder.command("cancel");
    recorder.expectQuietExit();
    EXPECT_TRUE(recorder.takeFolders().empty());
}

TEST(RecorderTake, RestartCountsInAgainIntoANewFolder) {
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    RecorderFolders folders;
    HostedRecorder recorder(display, folders);
    std::vector<int64_t> ticks;
    ASSERT_TRUE(recorder.startTake(ticks));
    // Well past the half second below which a take is not restarted, and past where the next take's
    // first report can lie.
    ASSERT_TRUE(recorder.recordUntil(ticks.front() + 1500, ticks));
    const auto first = recorder.takeFolders();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(std::filesystem::exists(first.front() / "screen-0.mov"));

    recorder.command("restart");
    auto countdown = recorder.nextEventAfterTicks(20s, ticks);
    ASSERT_TRUE(countdown.has_value());
    EXPECT_EQ(*countdown, Json({{"type", "state"}, {"phase", "countdown"}, {"elapsedMs", 0}}));

    std::vector<int64_t> again;
    ASSERT_TRUE(recorder.recordUntil(0, again));
    EXPECT_LT(again.front(), ticks.back()) << "the new take's time does not start from 0";
    ASSERT_TRUE(recorder.recordUntil(again.front() + 500, again));
    expectGrowing(again, "the new take");
    const auto second = recorder.takeFolders();
    ASSERT_EQ(second.size(), 1u) << "the first take's folder is still there";
    EXPECT_TRUE(std::filesystem::exists(second.front() / "screen-0.mov"));

    recorder.command("cancel");
    recorder.expectQuietExit();
}

TEST(RecorderTake, AFailingScreenCaptureKeepsTheRecordedFilesAndReturnsToIdle) {
    // The take's first segment records a second or so before the take does, while the microphone's
    // opening check runs: the capture fails in that time, or about when the take begins (before or
    // after its first reports). Either way the take fails once, keeping what was recorded.
    for (const char* seconds : {"0.2", "1"}) {
        SCOPED_TRACE(std::string("fail-after:") + seconds);
        TestDisplay display;
        ASSERT_TRUE(display.ok());
        RecorderFolders folders;
        HostedRecorder recorder(display, folders,
                                {{"KIV_TEST_SCREEN", std::string("fail-after:") + seconds}});
        ASSERT_TRUE(recorder.nextEvent(30s).has_value());
        ASSERT_TRUE(recorder.pressRecord());

        std::vector<int64_t> ticks;
        auto failed = recorder.nextEventAfterTicks(60s, ticks);
        ASSERT_TRUE(failed.has_value()) << "no \"failed\"";
        const auto takes = recorder.takeFolders();
        ASSERT_EQ(takes.size(), 1u);
        EXPECT_EQ(*failed,
                  Json({{"type", "failed"},
                        {"message",
                         "The screen capture stopped unexpectedly.\n\nYour recorded files were kept at " +
                             takes.front().string() + "."}}));
        auto idle = recorder.nextEvent(10s);
        ASSERT_TRUE(idle.has_value());
        EXPECT_EQ(*idle, Json({{"type", "state"}, {"phase", "idle"}, {"elapsedMs", 0}}));
        EXPECT_TRUE(std::filesystem::exists(takes.front() / "screen-0.mov"));
        EXPECT_EQ(recorder.nextEvent(1s), std::nullopt);

        recorder.command("cancel");
        recorder.expectQuietExit();
        EXPECT_TRUE(std::filesystem::exists(takes.front() / "screen-0.mov"))
            << "cancel while idle took the kept files";
    }
}

// The take folder taken away while the take records: the failure keeps no files and says so by
// saying nothing of them.
TEST(RecorderTake, ATakeWhoseFolderWentAwayFailsWithoutClaimingKeptFiles) {
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    RecorderFolders folders;
    HostedRecorder recorder(display, folders);
    std::vector<int64_t> ticks;
    ASSERT_TRUE(recorder.startTake(ticks));
    ASSERT_TRUE(recorder.recordUntil(1000, ticks));
    const auto takes = recorder.takeFolders();
    ASSERT_EQ(takes.size(), 1u);
    std::filesystem::remove_all(takes.front());

    recorder.command("stop");
    auto failed = recorder.nextEventAfterTicks(120s, ticks);
    ASSERT_TRUE(failed.has_value()) << "no \"failed\"";
    ASSERT_EQ(failed->value("type", ""), "failed") << failed->dump();
    const std::string message = failed->value("message", "");
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find("kept"), std::string::npos) << message;
    auto idle = recorder.nextEvent(10s);
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(*idle, Json({{"type", "state"}, {"phase", "idle"}, {"elapsedMs", 0}}));
    EXPECT_FALSE(std::filesystem::exists(takes.front()));

    recorder.command("cancel");
    recorder.expectQuietExit();
}

// Another process's folder with files named as a take's are, and what they hold.
std::vector<std::pair<std::string, std::string>> victimFiles(const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        files.emplace_back(entry.path().filename().string(),
                           std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Another process that puts a link to a folder of its own at the take folder's name, the moment the
// folder is made or while the take records: the take never writes into that folder, and fails.
TEST(RecorderTake, ATakeFolderSwappedForALinkIsNeverWrittenThrough) {
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    RecorderFolders folders;
    const std::filesystem::path victim = folders.folder.file("victim");
    std::filesystem::create_directories(victim);
    for (const char* name : {"screen-0.mov", "camera-0.mov", "screen-1.mov", "screen.mov", "camera.mov"})
        std::ofstream(victim / name) << "the victim's " << name;
    const auto before = victimFiles(victim);
    {
        HostedRecorder recorder(display, folders, testsupport::swappingMadeFolders("20[0-9][0-9]-*", victim));
        const Json failed = failedStart(recorder);
        ASSERT_EQ(failed.value("type", ""), "failed") << failed.dump();
        const std::string message = failed.value("message", "");
        EXPECT_TRUE(message.starts_with("The folder " + recorder.takes().string() + "/")) << message;
        EXPECT_TRUE(message.ends_with(" could not be created: another process replaced it.")) << message;
        recorder.command("cancel");
        recorder.expectQuietExit();
        EXPECT_EQ(victimFiles(victim), before);
    }
    {
        HostedRecorder recorder(display, folders, {}, {}, "later takes");
        std::vector<int64_t> ticks;
        ASSERT_TRUE(recorder.startTake(ticks));
        ASSERT_TRUE(recorder.recordUntil(1000, ticks));
        std::vector<std::filesystem::path> takes = recorder.takeFolders();
        ASSERT_EQ(takes.size(), 1u);
        const std::filesystem::path take = takes.front();
        std::filesystem::rename(take, take.string() + " aside");
        std::filesystem::create_directory_symlink(victim, take);
        recorder.command("pause");
        auto paused = recorder.nextEventAfterTicks(60s, ticks);
        ASSERT_TRUE(paused.has_value());
        recorder.command("resume");
        ASSERT_TRUE(recorder.recordUntil(ticks.back() + 700, ticks));
        recorder.command("stop");
        auto failed = recorder.nextEventAfterTicks(120s, ticks);
        ASSERT_TRUE(failed.has_value()) << "no \"failed\"";
        ASSERT_EQ(failed->value("type", ""), "failed") << failed->dump();
        EXPECT_EQ(failed->value("message", ""),
                  "The recording could not be finished because its take folder is missing.");
        EXPECT_EQ(recorder.nextEvent(10s),
                  std::optional<Json>(Json({{"type", "state"}, {"phase", "idle"}, {"elapsedMs", 0}})));
        recorder.command("cancel");
        recorder.expectQuietExit();
        EXPECT_EQ(victimFiles(victim), before);
        EXPECT_TRUE(std::filesystem::is_symlink(take));
    }
}

// Another process that puts a link to a file elsewhere at a segment's name in the fresh take folder,
// the moment before the recorder makes the segment: the file it leads to is never emptied or
// written, whether the link is a hard or a symbolic one, and the take fails before it begins, naming
// the segment.
TEST(RecorderTake, ALinkPutAtASegmentsNameIsNeverWrittenThrough) {
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    struct Case {
        const char* segment;
        bool hard;
    };
    for (const Case& c :
         {Case{"screen-0.mov", true}, Case{"camera-0.mov", true}, Case{"screen-0.mov", false}}) {
        SCOPED_TRACE(std::string(c.segment) + (c.hard ? ", a hard link" : ", a symbolic link"));
        RecorderFolders folders;
        const std::filesystem::path victim = folders.folder.file("victim");
        std::filesystem::create_directories(victim);
        std::ofstream(victim / "movie.mov") << "the victim's movie";
        const auto before = victimFiles(victim);
        HostedRecorder recorder(
            display, folders, testsupport::plantingLinksAtNewFiles(c.segment, victim / "movie.mov", c.hard));
        const Json failed = failedStart(recorder);
        ASSERT_EQ(failed.value("type", ""), "failed") << failed.dump();
        const std::string message = failed.value("message", "");
        EXPECT_NE(message.find(recorder.takes().string() + "/"), std::string::npos) << message;
        EXPECT_NE(message.find("/" + std::string(c.segment) + ": File exists."), std::string::npos)
            << message;
        recorder.command("cancel");
        recorder.expectQuietExit();
        EXPECT_EQ(victimFiles(victim), before);
    }
}

// An output folder that does not exist on a read-only disk: the take does not start, and the host
// hears the disk's own reason.
TEST(RecorderTake, AMissingOutputFolderOnAReadOnlyDiskFailsWithTheDisksReason) {
    // The recorder runs in a mount namespace of its own, with a read-only disk at "disk".
    if (auto mounts = foundation::runProcess({"unshare", "-m", "true"}); !mounts || !mounts->status.success())
        GTEST_SKIP() << "this test needs to mount a disk of its own (as root)";
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    RecorderFolders folders;
    std::filesystem::create_directories(folders.folder.file("disk"));
    HostedRecorder recorder(
        display, folders, {},
        {"unshare", "-m", "sh", "-c", "mount -t tmpfs -o ro kiv-test disk && exec \"$@\"", "sh"},
        "disk/takes");
    const Json failed = failedStart(recorder);
    ASSERT_EQ(failed.value("type", ""), "failed") << failed.dump();
    const std::string message = failed.value("message", "");
    EXPECT_EQ(message.rfind("The folder ", 0), 0u) << message;
    const std::string reason = " could not be created: Read-only file system.";
    ASSERT_GE(message.size(), reason.size()) << message;
    EXPECT_EQ(message.substr(message.size() - reason.size()), reason);

    recorder.command("cancel");
    recorder.expectQuietExit();
}

// An output folder that is not a folder (a FIFO, a link that leads nowhere): the take does not
// start, the host hears why, and what is there stays as it was.
TEST(RecorderTake, AnOutputFolderThatIsNoFolderFailsTheTakeAndStays) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> put;
        fs::file_type type;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& takes) { ASSERT_EQ(::mkfifo(takes.c_str(), 0600), 0); },
         fs::file_type::fifo},
        {"a link to nothing",
         [](const fs::path& takes) { fs::create_symlink(takes.parent_path() / "gone" / "takes", takes); },
         fs::file_type::symlink},
    };
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecorderFolders folders;
        c.put(folders.folder.file("takes"));
        HostedRecorder recorder(display, folders);
        EXPECT_EQ(
            failedStart(recorder),
            Json({{"type", "failed"},
                  {"message", "The output folder " + recorder.takes().string() + " is not a folder."}}));
        EXPECT_EQ(fs::symlink_status(recorder.takes()).type(), c.type);
        EXPECT_FALSE(fs::exists(folders.folder.file("gone")));

        recorder.command("cancel");
        recorder.expectQuietExit();
    }
}

}  // namespace
}  // namespace kiv::recorder
