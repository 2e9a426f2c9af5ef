#pragma once
// KIVRecorder on a virtual display of the test's own, driven exactly as the host drives it: commands
// written to its standard input, events read back from its standard output one JSON line at a time,
// and the user played with xdotool (the panel's record button, the pointer).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/recorder_process.hpp"
#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/foundation/settings.hpp"
#include "kiv/recorder/capture/recording_area.hpp"
#include "kiv/recorder/session/recorder_defaults.hpp"
#include "kiv/testsupport/private_servers.hpp"

namespace kiv::recorder::testing {

using Json = nlohmann::json;

// A 1920 × 1080 display that nothing else draws on, with no window manager unless one is asked for.
class TestDisplay {
  public:
    static constexpr int kWidth = 1920;
    static constexpr int kHeight = 1080;

    explicit TestDisplay(testsupport::WindowManager manager = testsupport::WindowManager::none) {
        auto started = testsupport::PrivateDesktop::start(
            manager, std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
        if (!started.ok()) {
            ADD_FAILURE() << started.error().message;
            return;
        }
        name_ = started->name();
        desktop_.emplace(std::move(started.value()));
    }

    bool ok() const { return desktop_.has_value(); }
    const std::string& name() const { return name_; }
    // Stops (SIGSTOP) or resumes (SIGCONT) the window manager.
    void signalWindowManager(int number) {
        if (desktop_) desktop_->signalWindowManager(number);
    }

    // Runs xdotool on this display and returns what it printed; the test fails when xdotool does.
    std::string xdotool(std::vector<std::string> arguments) const {
        foundation::SpawnOptions options;
        options.argv = {"xdotool"};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.extraEnvironment = {{"DISPLAY", name_}};
        auto run = foundation::runProcess(std::move(options));
        EXPECT_TRUE(run.ok() && run->status.success()) << "xdotool " << arguments.front();
        return run.ok() ? run->standardOutput : std::string();
    }

    // The first visible window with exactly this title, waiting up to `wait` for it; empty when none.
    std::string findWindow(const std::string& title,
                           std::chrono::milliseconds wait = std::chrono::seconds(20)) const {
        const auto end = std::chrono::steady_clock::now() + wait;
        do {
            foundation::SpawnOptions options;
            options.argv = {"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"};
            options.extraEnvironment = {{"DISPLAY", name_}};
            auto found = foundation::runProcess(std::move(options));
            if (found.ok() && found->status.success() && !found->standardOutput.empty())
                return found->standardOutput.substr(0, found->standardOutput.find('\n'));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < end);
        return {};
    }

    struct Rectangle {
        int x = 0, y = 0, width = 0, height = 0;
    };
    // Where the window lies on the display.
    Rectangle geometry(const std::string& window) const {
        std::istringstream shell(xdotool({"getwindowgeometry", "--shell", window}));
        Rectangle r;
        for (std::string line; std::getline(shell, line);) {
            const auto equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = line.substr(0, equals);
            const int value = std::stoi(line.substr(equals + 1));
            if (key == "X") r.x = value;
            if (key == "Y") r.y = value;
            if (key == "WIDTH") r.width = value;
            if (key == "HEIGHT") r.height = value;
        }
        return r;
    }

  private:
    std::optional<testsupport::PrivateDesktop> desktop_;
    std::string name_;
};

// One recorder on the test display, with the synthetic devices of the folders (a pattern camera, a
// tone microphone, silent system sound) unless `environment` says otherwise. Takes go to `takes`
// under the folders' working folder; `launcher` runs the recorder (see RecorderProcess).
class HostedRecorder {
  public:
    HostedRecorder(const TestDisplay& display, const RecorderFolders& folders,
                   std::vector<std::pair<std::string, std::string>> environment = {},
                   std::vector<std::string> launcher = {}, const std::string& takes = "takes")
        : display_(display),
          takes_(folders.folder.file(takes)),
          process_(folders, {"--output-directory", takes}, withDisplay(display, std::move(environment)),
                   std::move(launcher)) {}

    RecorderProcess& process() { return process_; }
    const std::filesystem::path& takes() const { return takes_; }

    void command(const std::string& name) { process_.send(Json{{"command", name}}.dump()); }

    // The process ends on its own with status 0 and writes nothing more: only the "recording"
    // reports already on their way when the last command was given may still come, and no part of
    // a line.
    void expectQuietExit() {
        const auto status = process_.waitFor(std::chrono::seconds(30));
        ASSERT_TRUE(status.has_value()) << "the recorder did not end";
        EXPECT_TRUE(status->success());
        process_.output.join();
        while (const auto event = nextEvent(std::chrono::milliseconds(0))) {
            EXPECT_TRUE(isTick(*event)) << event->dump();
        }
        EXPECT_EQ(process_.output.remaining(), "");
    }

    // The next event; none when the recorder wrote no complete line within the time or ended.
    std::optional<Json> nextEvent(std::chrono::milliseconds timeout) {
        const auto line = process_.output.nextLine(timeout);
        if (!line) return std::nullopt;
        Json event = Json::parse(*line, nullptr, false);
        EXPECT_FALSE(event.is_discarded()) << "not a JSON line: " << *line;
        EXPECT_TRUE(event.is_object()) << *line;
        return event;
    }

    // The next event that is not a "recording" tick; the ticks passed on the way are added to `ticks`
    // (their elapsedMs).
    std::optional<Json> nextEventAfterTicks(std::chrono::milliseconds timeout, std::vector<int64_t>& ticks) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto event = nextEvent(std::max(left, std::chrono::milliseconds(0)));
            if (!event || !isTick(*event)) return event;
            ticks.push_back((*event)["elapsedMs"].get<int64_t>());
        }
    }

    // Reads "recording" ticks until one reports at least `elapsedMs`; their values go to `ticks`.
    // False when another event or none came first.
    bool recordUntil(int64_t elapsedMs, std::vector<int64_t>& ticks,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (ticks.empty() || ticks.back() < elapsedMs) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto event = nextEvent(std::max(left, std::chrono::milliseconds(0)));
            if (!event) {
                ADD_FAILURE() << "no \"recording\" event came";
                return false;
            }
            if (!isTick(*event)) {
                ADD_FAILURE() << "expected a \"recording\" event, got " << event->dump();
                return false;
            }
            ticks.push_back((*event)["elapsedMs"].get<int64_t>());
        }
        return true;
    }

    static bool isTick(const Json& event) {
        return event.value("type", "") == "state" && event.value("phase", "") == "recording";
    }

    // Presses the panel's record button as a user does, again while the click changes nothing (the
    // button takes clicks once the devices are listed), until the panel leaves its setup face. False
    // when it never did.
    bool pressRecord(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        const std::string window = display_.findWindow("Screen Recorder");
        if (window.empty()) {
            ADD_FAILURE() << "no window titled \"Screen Recorder\"";
            return false;
        }
        const auto setup = display_.geometry(window);
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            // The record dot closes the setup row on the right: 38 points wide, 12 from the edge,
            // centred in the panel's height.
            const int x = setup.x + setup.width - 12 - 19;
            const int y = setup.y + setup.height / 2;
            display_.xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
            for (int i = 0; i < 15; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const auto now = display_.geometry(window);
                if (now.width != setup.width || now.height != setup.height) return true;
            }
        }
        ADD_FAILURE() << "the record button took no click";
        return false;
    }

    // Presses record and reads up to the take's first "recording" event, whose elapsedMs goes to
    // `ticks`; false (the test has failed) when the take did not start.
    bool startTake(std::vector<int64_t>& ticks, std::chrono::milliseconds wait = std::chrono::seconds(60)) {
        const auto ready = nextEvent(std::chrono::seconds(30));
        if (!ready || ready->value("type", "") != "ready") {
            ADD_FAILURE() << "no \"ready\"";
            return false;
        }
        if (!pressRecord()) return false;
        return recordUntil(0, ticks, wait);
    }

    // The take folders under the output root.
    std::vector<std::filesystem::path> takeFolders() const {
        std::vector<std::filesystem::path> folders;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(takes_, error))
            if (entry.is_directory()) folders.push_back(entry.path());
        return folders;
    }

  private:
    static std::vector<std::pair<std::string, std::string>> withDisplay(
        const TestDisplay& display, std::vector<std::pair<std::string, std::string>> environment) {
        std::vector<std::pair<std::string, std::string>> all = {
            {"DISPLAY", display.name()}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}};
        for (auto& entry : environment) all.push_back(std::move(entry));
        return all;
    }

    const TestDisplay& display_;
    std::filesystem::path takes_;
    RecorderProcess process_;
};

// Stores a screen area of the display's first screen as an earlier run of the recorder leaves it, so
// that the next recorder of the folders comes up with its area selector; false when the display
// cannot be read or the settings cannot be written.
inline bool storeArea(const TestDisplay& display, const RecorderFolders& folders,
                      const foundation::Rect& area) {
    capture::X11ShareableContentProvider screens(display.name());
    const auto content = screens.content({});
    if (!content.ok() || content->displays.empty()) return false;
    foundation::SettingsStore defaults(folders.settings / (std::string(kRecorderDefaultsDomain) + ".json"));
    if (!defaults.set("recorder.recordsArea", foundation::SettingValue{true}).ok()) return false;
    RecordingArea{content->displays.front().displayID, area}.save(defaults);
    return true;
}

// The names of the files in a folder, sorted.
inline std::vector<std::string> fileNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// "<width>x<height>" of the movie's first video stream as ffprobe reads it; what went wrong otherwise.
inline std::string probedVideoSize(const std::filesystem::path& movie) {
    auto probed = foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=width,height", "-of", "csv=p=0:s=x", movie.string()});
    if (!probed.ok()) return "(ffprobe did not run)";
    std::string size = probed->standardOutput + probed->standardError;
    while (!size.empty() && size.back() == '\n') size.pop_back();
    return size;
}

// The movie's length in seconds as ffprobe reads it; none when it could not be read.
inline std::optional<double> probedDuration(const std::filesystem::path& movie) {
    auto probed = foundation::runProcess(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", movie.string()});
    if (!probed.ok()) return std::nullopt;
    try {
        return std::stod(probed->standardOutput);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace kiv::recorder::testing
