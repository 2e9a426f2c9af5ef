// Takes of KIVRecorder that meet trouble while they record, as a host meets them on a display of the
// test's own with the synthetic devices: a microphone that stops delivering sound, a disk that fills,
// a recorder that is killed or asked to quit. What was recorded stays, and the files left play: they
// are read back packet by packet with ffprobe, as a player reads them.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../support/movie_probe.hpp"
#include "hosted_recorder.hpp"

namespace kiv::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rig::probeStreamEnd;
using testing::HostedRecorder;
using testing::Json;
using testing::RecorderFolders;
using testing::RecorderProcess;
using testing::TestDisplay;

double seconds(int64_t milliseconds) {
    return double(milliseconds) / 1000;
}

std::string keptFiles(const fs::path& folder) {
    return "\n\nYour recorded files were kept at " + folder.string() + ".";
}

// How far behind the moment its writer was stopped (killed, or its disk full) a file may end: the
// fragment being filled (a second) and, in a movie, the pictures still in the recorder's queues (the
// grabber's, the writer's and the one being encoded: at most twelve) at the pace its pictures came.
// Where the encoder keeps up that is within two seconds; on a machine so busy that it encodes a few
// pictures a second, those few pictures' time is lost as well.
double allowedLag(const rig::StreamPackets& packets, bool movie) {
    if (!movie || packets.count < 2) return 2;
    const double interval = (packets.end - packets.first) / packets.count;
    return std::max(2.0, 1 + 12 * interval);
}

// The movies and sound copies of the take folder, by name, each with the stream that plays it: a
// movie's picture, a copy's sound.
std::vector<std::pair<std::string, std::string>> playedStreams(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> streams;
    for (const auto& name : testing::fileNames(folder)) {
        const auto extension = fs::path(name).extension();
        if (extension == ".mov") streams.emplace_back(name, "v:0");
        if (extension == ".m4a") streams.emplace_back(name, "a:0");
    }
    return streams;
}

// Where each movie and sound copy of the take folder ends so far, by name.
std::map<std::string, double> fileEnds(const fs::path& folder) {
    std::map<std::string, double> ends;
    for (const auto& [name, stream] : playedStreams(folder)) {
        if (const auto end = probeStreamEnd(folder / name, stream)) ends[name] = *end;
    }
    return ends;
}

// Every movie and sound copy of the take folder plays: its picture (movies) or its sound (copies)
// reaches to near `stoppedAt` seconds (see `allowedLag`), and at least as far as it did `before`. The
// names of the files looked at.
std::vector<std::string> expectFilesPlay(const fs::path& folder, double stoppedAt,
                                         const std::map<std::string, double>& before = {}) {
    std::vector<std::string> looked;
    for (const auto& [name, stream] : playedStreams(folder)) {
        looked.push_back(name);
        const auto packets = rig::probeStreamPackets(folder / name, stream);
        EXPECT_TRUE(packets.has_value()) << name << " does not play";
        if (!packets) continue;
        EXPECT_GT(packets->end, stoppedAt - allowedLag(*packets, stream == "v:0"))
            << name << ": " << packets->count << " packets from " << packets->first << " s";
        if (const auto earlier = before.find(name); earlier != before.end()) {
            EXPECT_GE(packets->end, earlier->second) << name << " lost what it had written";
        }
    }
    return looked;
}

// The first segment's movies and its microphone copy are among the files looked at.
void expectSegmentFiles(const std::vector<std::string>& looked) {
    for (const char* name : {"camera-0.mov", "screen-0.mov", "screen-0.microphone.m4a"}) {
        EXPECT_NE(std::find(looked.begin(), looked.end(), name), looked.end())
            << name << " is missing from " << ::testing::PrintToString(looked);
    }
}

TEST(RecorderTakeTrouble, AMicrophoneThatStopsNeverShortensThePicture) {
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    RecorderFolders folders;
    // Its tone for a second, then nothing.
    HostedRecorder recorder(display, folders, {{"KIV_TEST_MICROPHONE", "stalling"}});
    std::vector<int64_t> ticks;
    ASSERT_TRUE(recorder.startTake(ticks));
    ASSERT_TRUE(recorder.recordUntil(6000, ticks));
    recorder.command("stop");
    auto finished = recorder.nextEventAfterTicks(120s, ticks);
    ASSERT_TRUE(finished.has_value()) << "no \"finished\"";
    ASSERT_EQ((*finished)["type"], "finished") << finished->dump();
    const auto takes = recorder.takeFolders();
    ASSERT_EQ(takes.size(), 1u);

    // The pictures run to the end of the take, less what the starts took; the microphone's track is
    // silent from where it stopped to the end of the picture.
    const double recorded = seconds(ticks.back());
    const fs::path screen = takes.front() / "screen.mov";
    const auto picture = probeStreamEnd(screen, "v:0");
    ASSERT_TRUE(picture.has_value());
    EXPECT_GT(*picture, recorded - 2);
    const auto sound = probeStreamEnd(screen, "a:0");
    ASSERT_TRUE(sound.has_value());
    EXPECT_GT(*sound, *picture - 0.25);
    const auto camera = probeStreamEnd(takes.front() / "camera.mov", "v:0");
    ASSERT_TRUE(camera.has_value());
    EXPECT_GT(*camera, recorded - 2.5);
    EXPECT_GT((*finished)["manifest"]["durationMs"].get<int64_t>(), ticks.back() - 2000);
    const auto status = recorder.process().waitFor(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success());
}

// A small disk of the test's own at `folder`, mounted while it lives.
class SmallDisk {
  public:
    SmallDisk(const fs::path& folder, const std::string& size) : folder_(folder) {
        fs::create_directories(folder);
        auto mounted =
            foundation::runProcess({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", folder.string()});
        mounted_ = mounted.ok() && mounted->status.success();
    }
    ~SmallDisk() {
        if (mounted_) (void)foundation::runProcess({"umount", "-l", folder_.string()});
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    bool full() const {
        std::error_code error;
        const auto space = fs::space(folder_, error);
        return !error && space.available < 64 * 1024;
    }

  private:
    fs::path folder_;
    bool mounted_ = false;
};

TEST(RecorderTakeTrouble, ADiskThatFillsFailsTheTakeWhileItRecordsAndLeavesFilesThatPlay) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the small disk needs root";
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    RecorderFolders folders;
    SmallDisk disk(folders.folder.file("takes"), "4m");
    ASSERT_TRUE(disk.mounted());
    HostedRecorder recorder(display, folders);
    std::vector<int64_t> ticks;
    ASSERT_TRUE(recorder.startTake(ticks));

    // The take fills the disk within seconds; the host hears of it while the take records.
    std::optional<std::chrono::steady_clock::time_point> filled;
    int64_t filledAt = 0;  // the take's clock when the disk was seen full
    std::optional<Json> failed;
    for (const auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
        if (!filled && disk.full()) {
            filled = std::chrono::steady_clock::now();
            filledAt = ticks.back();
        }
        auto event = recorder.nextEvent(100ms);
        if (!event) continue;
        if (HostedRecorder::isTick(*event)) {
            ticks.push_back((*event)["elapsedMs"].get<int64_t>());
            continue;
        }
        failed = event;
        break;
    }
    ASSERT_TRUE(failed.has_value()) << "nothing came while the disk filled";
    const auto heard = std::chrono::steady_clock::now();
    const auto takes = recorder.takeFolders();
    ASSERT_EQ(takes.size(), 1u);
    ASSERT_EQ((*failed)["type"], "failed") << failed->dump();
    const std::string message = (*failed)["message"];
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(keptFiles(takes.front()))) << message;
    // Heard soon after the disk filled (a busy machine gives it some seconds more). A write larger
    // than what is left fails before the disk looks full to the poll: the failure itself then marks
    // the moment.
    if (!filled) {
        filled = heard;
        filledAt = ticks.back();
    }
    EXPECT_LT(heard - *filled, 10s);
    const auto idle = recorder.nextEvent(30s);
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(*idle, Json({{"type", "state"}, {"phase", "idle"}, {"elapsedMs", 0}}));

    // Every movie and sound copy written until then is kept and plays, to within about two seconds of
    // when the disk filled.
    expectSegmentFiles(expectFilesPlay(takes.front(), seconds(filledAt - ticks.front())));

    recorder.command("cancel");
    recorder.expectQuietExit();
}

TEST(RecorderTakeTrouble, AKilledRecorderLeavesSegmentFilesThatPlayToNearTheKill) {
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
        RecorderFolders folders;
        std::vector<int64_t> ticks;
        int64_t killedAt = 0;
        fs::path take;
        std::map<std::string, double> written;
        {
            HostedRecorder recorder(display, folders);
            ASSERT_TRUE(recorder.startTake(ticks));
            // Six seconds recorded: the take's clock also counts the segment's start, which the first
            // report follows by a tick. What the files hold a second before the kill is not lost to it.
            ASSERT_TRUE(recorder.recordUntil(ticks.front() + 5000, ticks));
            const auto takes = recorder.takeFolders();
            ASSERT_EQ(takes.size(), 1u);
            take = takes.front();
            const auto reading = std::chrono::steady_clock::now();
            written = fileEnds(take);
            // The ticks sent while the files were read (seconds, on a busy machine) wait to be read:
            // the kill comes a second after the reading ended, and at six seconds at the earliest.
            const auto read = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - reading)
                                  .count();
            ASSERT_TRUE(
                recorder.recordUntil(std::max(ticks.front() + 6000, ticks.back() + read + 1000), ticks));
            killedAt = ticks.back();
            recorder.process().child().kill(signal);
            if (signal == SIGTERM) {
                // The running segment is put away with its files kept, and the recorder ends.
                auto failed = recorder.nextEventAfterTicks(60s, ticks);
                ASSERT_TRUE(failed.has_value()) << "no \"failed\"";
                EXPECT_EQ(*failed,
                          Json({{"type", "failed"},
                                {"message", "The recorder was asked to quit (SIGTERM)." + keptFiles(take)}}));
                const auto idle = recorder.nextEvent(30s);
                ASSERT_TRUE(idle.has_value());
                EXPECT_EQ((*idle)["phase"], "idle");
                recorder.expectQuietExit();
            } else {
                const auto status = recorder.process().waitFor(30s);
                ASSERT_TRUE(status.has_value());
                EXPECT_EQ(status->signal, SIGKILL);
            }
        }
        // Every movie and sound copy plays to near the kill, and keeps what it held before.
        expectSegmentFiles(expectFilesPlay(take, seconds(killedAt - ticks.front()), written));
        if (signal == SIGTERM) {
            // The lock went with the recorder: the next one starts.
            RecorderProcess next(folders, {"--output-directory", "takes"},
                                 {{"DISPLAY", display.name()}, {"QT_QPA_PLATFORM", "xcb"}});
            const auto ready = next.output.nextLine(30s);
            ASSERT_TRUE(ready.has_value()) << "the next recorder did not start";
            EXPECT_EQ(Json::parse(*ready), Json({{"type", "ready"}}));
            next.send(Json{{"command", "cancel"}}.dump());
            EXPECT_TRUE(next.waitFor(30s).has_value());
        }
    }
}

}  // namespace
}  // namespace kiv::recorder
