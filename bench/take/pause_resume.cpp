// A take of KIVRecorder on the display DISPLAY names, with the synthetic devices (pattern camera,
// tone microphone, silent system sound) in a settings folder of its own. The record button is
// pressed with xdotool as a user presses it; commands are written to the recorder's standard input
// right after a tick, and the time to the event that answers each is read from its standard output.
#include "pause_resume.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/output_collector.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Drives one whole take from outside: starts the recorder, clicks its record button, then
// alternates recording and pausing while timing the event that answers each command. It next
// compares the length of each segment's movies with the recorder's own clock, and at last stops
// the take and prints the lengths of the joined movies. Everything hangs on the order of events on
// the recorder's standard output, which Take reads one line at a time, keeping the clock value of
// each tick. The segment files are measured while the take is still paused, before the stop
// command.
constexpr auto kSegment = 1500ms;
// The rest between a pause and the following resume. Three pauses make three segments of at least
// 1500 ms with two rests between them, since the last pause is not resumed.
constexpr auto kPaused = 500ms;

// Returns what xdotool printed, or an empty string when it could not run or failed, so for the
// callers a failure looks the same as finding nothing.
std::string xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto run = foundation::runProcess(argv);
    return run && run->status.success() ? run->standardOutput : std::string();
}

// Clicks the panel's record dot (the right end of its setup row) until the panel changes its size.
bool pressRecord() {
    std::string window;
    // Up to 200 tries, 100 ms apart, give the panel at least 20 s to appear.
    for (int attempt = 0; attempt < 200 && window.empty(); ++attempt) {
        window = xdotool({"search", "--onlyvisible", "--name", "^Screen Recorder$"});
        if (window.empty()) std::this_thread::sleep_for(100ms);
    }
    if (window.empty()) return false;
    // The search prints one window id per line; this keeps the first and drops its line break.
    window = window.substr(0, window.find('\n'));
    // Reads the KEY=value lines of xdotool into x, y, width and height. Keys other than these four
    // are passed over, and a value that was not printed stays 0.
    const auto geometry = [&window] {
        std::istringstream shell(xdotool({"getwindowgeometry", "--shell", window}));
        int values[4] = {0, 0, 0, 0};
        for (std::string line; std::getline(shell, line);) {
            const auto equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = line.substr(0, equals);
            const int value = std::atoi(line.c_str() + equals + 1);
            if (key == "X") values[0] = value;
            if (key == "Y") values[1] = value;
            if (key == "WIDTH") values[2] = value;
            if (key == "HEIGHT") values[3] = value;
        }
        return std::vector<int>(values, values + 4);
    };
    const auto setup = geometry();
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Aims 31 pixels in from the right edge, at half the height: a panel at 100, 50 of 400 x
        // 60 is clicked at 469, 80.
        xdotool({"mousemove", std::to_string(setup[0] + setup[2] - 31),
                 std::to_string(setup[1] + setup[3] / 2), "click", "1"});
        // Watches for 1.5 s or more after each click before trying again, so a panel that is slow
        // to change is not clicked a second time too soon.
        for (int look = 0; look < 15; ++look) {
            std::this_thread::sleep_for(100ms);
            const auto now = geometry();
            if (now[2] != setup[2] || now[3] != setup[3]) return true;
        }
    }
    return false;
}

// The running recorder and what has been read from it. Each output line is taken once, so an event
// read by one method is gone for the others, and each of them therefore stores the ticks it
// passes. The last entry of ticks is the newest clock reading known here.
struct Take {
    foundation::ChildProcess child;
    testsupport::OutputCollector output;
    testsupport::OutputCollector errors;
    std::vector<int64_t> ticks;

    void send(const std::string& command) {
        // One JSON object on a line of its own, such as {"command":"pause"}; the line break ends
        // the command.
        const std::string line = Json{{"command", command}}.dump() + "\n";
        (void)!::write(child.stdinPipe().get(), line.data(), line.size());
    }
    // Gives nothing both when no line comes in time and when the line is not JSON; parsing is told
    // not to throw.
    std::optional<Json> next(std::chrono::milliseconds wait) {
        const auto line = output.nextLine(wait);
        if (!line) return std::nullopt;
        Json event = Json::parse(*line, nullptr, false);
        if (event.is_discarded()) return std::nullopt;
        return event;
    }
    // A pause is reported with the same type "state" but another phase, so the phase has to be
    // checked too.
    static bool isTick(const Json& event) {
        return event.value("type", "") == "state" && event.value("phase", "") == "recording";
    }
    // The next event that is not a tick (the ticks on the way are kept).
    std::optional<Json> nextAfterTicks(std::chrono::milliseconds wait) {
        // One deadline covers the whole wait. Restarting the wait at each tick would let a
        // recorder that keeps ticking, but never answers, hold the caller forever.
        const auto end = Clock::now() + wait;
        for (;;) {
            // Once the deadline has passed the difference is negative, so it is raised to zero,
            // which still takes a line that is already waiting.
            auto event = next(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(end - Clock::now(), Clock::duration::zero())));
            if (!event || !isTick(*event)) return event;
            ticks.push_back((*event)["elapsedMs"].get<int64_t>());
        }
    }
    // Reads ticks until one is at least `elapsedMs` and none more is waiting: the next command
    // follows a tick at once.
    bool recordUntil(int64_t elapsedMs) {
        while (ticks.empty() || ticks.back() < elapsedMs) {
            // The 60 s hold for each event, not for the whole stretch. Silence, or an event that
            // is not a tick, ends the wait with false.
            auto event = next(60s);
            if (!event || !isTick(*event)) return false;
            ticks.push_back((*event)["elapsedMs"].get<int64_t>());
        }
        // Empties the queue without waiting. The time measured next then starts at the newest tick
        // and does not include reading through old ones.
        while (auto event = next(0ms)) {
            if (!isTick(*event)) return false;
            ticks.push_back((*event)["elapsedMs"].get<int64_t>());
        }
        return true;
    }
};

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// p50, p95 and the largest of `values`, nearest rank.
std::string spread(std::vector<double> values) {
    if (values.empty()) return "no values";
    std::sort(values.begin(), values.end());
    const auto rank = [&values](double share) {
        // With 10 values the 0.95 share gives 9.5, rounded up to rank 10, index 9; the 0.5 share
        // gives rank 5, index 4. The lower bound of 1 keeps the subtraction from going below zero.
        const size_t index = size_t(std::max(1.0, std::ceil(share * double(values.size())))) - 1;
        return values[std::min(index, values.size() - 1)];
    };
    char text[96];
    std::snprintf(text, sizeof text, "p50 %5.0f ms, p95 %5.0f ms, max %5.0f ms", rank(0.5), rank(0.95),
                  values.back());
    return text;
}

// The length the container states, in seconds, or -1 when ffprobe fails, as it does for a file
// that is not there.
double seconds(const std::filesystem::path& movie) {
    auto run = foundation::runProcess(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", movie.string()});
    if (!run || !run->status.success()) return -1;
    return std::atof(run->standardOutput.c_str());
}

}  // namespace

// Needs at least one pause, since the take's final clock is read from the last entry of pausedAt.
// False means that a step failed and its reason was printed.
bool measurePauseResume(const std::string& recorder, int pauses) {
    testsupport::TempDir folder;
    // A runtime directory of the take's own, open to its user alone as the XDG rules ask of it.
    const auto runtime = folder.file("run");
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    std::filesystem::create_directories(folder.file("settings"));

    Take take;
    foundation::SpawnOptions options;
    // The relative folder is resolved against the working directory set below, which is why the
    // takes are later looked for inside the temporary folder.
    options.argv = {recorder, "--output-directory", "takes"};
    options.stdinMode = options.stdoutMode = options.stderrMode = foundation::StdioMode::pipe;
    options.workingDirectory = folder.path();
    // Besides choosing the synthetic devices, these settings keep Qt on X11, where xdotool can
    // find and click the panel.
    options.extraEnvironment = {{"XDG_RUNTIME_DIR", runtime.string()},
                                {"KIV_TEST_SETTINGS_DIR", folder.file("settings").string()},
                                {"KIV_TEST_CAMERA", "pattern,black"},
                                {"KIV_TEST_MICROPHONE", "tone"},
                                {"KIV_TEST_SYSTEM_SOUND", "silent"},
                                {"WAYLAND_DISPLAY", ""},
                                {"QT_QPA_PLATFORM", "xcb"}};
    auto started = foundation::spawnProcess(options);
    if (!started) {
        std::fprintf(stderr, "The recorder did not start: %s\n", started.error().message.c_str());
        return false;
    }
    take.child = std::move(*started);
    // Both output pipes move into their collectors, while standard input stays with the child for
    // send.
    take.output.start(std::move(take.child.stdoutPipe()));
    take.errors.start(std::move(take.child.stderrPipe()));
    // Prints the reason with all the recorder wrote to standard error, then kills and reaps it. It
    // returns false so that a caller can report and leave in one statement.
    const auto fail = [&take](const char* what) {
        std::fprintf(stderr, "%s\n%s\n", what, take.errors.text().c_str());
        take.child.kill(SIGKILL);
        (void)take.child.waitFor(10s);
        return false;
    };

    const auto ready = take.next(30s);
    if (!ready || ready->value("type", "") != "ready") return fail("The recorder was not ready.");
    if (!pressRecord()) return fail("The record button took no click.");
    // No tick is stored yet, so this waits for the first one even though the limit is 0. The loop
    // below reads ticks.back() and depends on it.
    if (!take.recordUntil(0)) return fail("The take did not start.");

    std::vector<double> pauseTimes;
    std::vector<double> resumeTimes;
    std::vector<int64_t> pausedAt;
    for (int pause = 0; pause < pauses; ++pause) {
        // The segment is measured on the recorder's clock: after a tick at 4200 ms it lasts until
        // a tick of 5700 ms or more.
        if (!take.recordUntil(take.ticks.back() + kSegment.count())) return fail("The segment stalled.");
        const auto asked = Clock::now();
        take.send("pause");
        // Ticks sent before the recorder took up the command may still arrive first; they are
        // stored and do not count as the answer.
        const auto paused = take.nextAfterTicks(60s);
        if (!paused || paused->value("phase", "") != "paused") return fail("No \"paused\" came.");
        pauseTimes.push_back(milliseconds(Clock::now() - asked));
        pausedAt.push_back((*paused)["elapsedMs"].get<int64_t>());
        // Leaves the take paused after the last segment, so its clock ends at that pause and there
        // is one resume time fewer than pause times.
        if (pause == pauses - 1) break;
        std::this_thread::sleep_for(kPaused);
        const auto resumed = Clock::now();
        take.send("resume");
        const size_t before = take.ticks.size();
        // The clock has to move at least 1 ms past the value reported at the pause, and the count
        // shows that a tick was really read after the command.
        if (!take.recordUntil(pausedAt.back() + 1) || take.ticks.size() == before)
            return fail("No tick came after \"resume\".");
        resumeTimes.push_back(milliseconds(Clock::now() - resumed));
    }
    std::printf("pause -> \"paused\" over %zu pauses: %s\n", pauseTimes.size(), spread(pauseTimes).c_str());
    std::printf("resume -> first tick over %zu resumes: %s\n", resumeTimes.size(),
                spread(resumeTimes).c_str());

    // Every segment's files are finished a while after its pause; the take's own join removes them.
    std::this_thread::sleep_for(3s);
    // The folder was new for this run, so the directory found in it is this take's.
    std::filesystem::path takeFolder;
    for (const auto& entry : std::filesystem::directory_iterator(folder.file("takes")))
        if (entry.is_directory()) takeFolder = entry.path();
    std::vector<double> screenDifferences;
    std::vector<double> cameraDifferences;
    for (size_t segment = 0; segment < pausedAt.size(); ++segment) {
        // The clock runs on across segments, so each one's length is the difference from the pause
        // before. Pauses at 1520 and 3060 ms give segments of 1520 and 1540 ms, and a second movie
        // of 1.58 s is then 40 ms longer than its clock.
        const double share = double(pausedAt[segment] - (segment == 0 ? 0 : pausedAt[segment - 1]));
        const std::string index = std::to_string(segment);
        const double screen = seconds(takeFolder / ("screen-" + index + ".mov"));
        const double camera = seconds(takeFolder / ("camera-" + index + ".mov"));
        // A movie that could not be read is left out; its -1 would otherwise count as a large
        // negative difference.
        if (screen >= 0) screenDifferences.push_back(screen * 1000 - share);
        if (camera >= 0) cameraDifferences.push_back(camera * 1000 - share);
    }
    const auto differences = [](std::vector<double> values) {
        if (values.empty()) return std::string("no movies");
        std::sort(values.begin(), values.end());
        char text[96];
        // For an even count the median is the upper of the two middle values: with 4 values, the
        // one at index 2.
        std::snprintf(text, sizeof text, "least %+5.0f ms, median %+5.0f ms, most %+5.0f ms", values.front(),
                      values[values.size() / 2], values.back());
        return std::string(text);
    };
    std::printf("movie - clock per segment, screen (%zu): %s\n", screenDifferences.size(),
                differences(screenDifferences).c_str());
    std::printf("movie - clock per segment, camera (%zu): %s\n", cameraDifferences.size(),
                differences(cameraDifferences).c_str());

    take.send("stop");
    // Waits longer than for the other answers, because the segments are joined into the final
    // movies before this event.
    const auto finished = take.nextAfterTicks(300s);
    if (!finished || finished->value("type", "") != "finished") return fail("No \"finished\" came.");
    // Nothing was recorded after the last pause, so its clock value is the length of the whole
    // take.
    const double clock = double(pausedAt.back()) / 1000;
    std::printf("take: clock %.2f s, screen.mov %.2f s, camera.mov %.2f s\n", clock,
                seconds(takeFolder / "screen.mov"), seconds(takeFolder / "camera.mov"));
    std::fflush(stdout);
    (void)take.child.waitFor(30s);
    // The collectors are joined after the wait for the recorder's end, when its side of the pipes
    // is closed and there is nothing more to read.
    take.output.join();
    take.errors.join();
    return true;
}

}  // namespace kiv::bench
