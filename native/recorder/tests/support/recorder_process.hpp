#pragma once
// KIVRecorder started as the host starts it: its arguments, pipes on its three standard streams,
// and a runtime folder (mode 0700) and settings folder of its own unless the test shares them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/output_collector.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder::testing {

using namespace std::chrono_literals;

inline std::string recorderProgram() {
    const char* path = std::getenv("KIV_RECORDER");
    return path ? path : "KIVRecorder";
}

// The folders one recorder (or several sharing them) runs with.
struct RecorderFolders {
    testsupport::TempDir folder;
    std::filesystem::path runtime = folder.file("run");
    std::filesystem::path settings = folder.file("settings");

    RecorderFolders() {
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        std::filesystem::create_directories(settings);
    }

    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"XDG_RUNTIME_DIR", runtime.string()},
                {"KIV_TEST_SETTINGS_DIR", settings.string()},
                {"KIV_TEST_CAMERA", "pattern,black"},
                {"KIV_TEST_MICROPHONE", "tone"},
                {"KIV_TEST_SYSTEM_SOUND", "silent"}};
    }
};

class RecorderProcess {
  public:
    // `launcher` comes before the program on the command line (a program that sets the scene and then
    // runs the rest of its arguments).
    RecorderProcess(const RecorderFolders& folders, std::vector<std::string> arguments,
                    std::vector<std::pair<std::string, std::string>> environment = {},
                    std::vector<std::string> launcher = {}) {
        foundation::ignoreSigpipe();
        foundation::SpawnOptions options;
        options.argv = std::move(launcher);
        options.argv.push_back(recorderProgram());
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.stdinMode = options.stdoutMode = options.stderrMode = foundation::StdioMode::pipe;
        options.workingDirectory = folders.folder.path();
        options.extraEnvironment = folders.environment();
        for (auto& entry : environment) {
            std::erase_if(options.extraEnvironment,
                          [&](const auto& given) { return given.first == entry.first; });
            options.extraEnvironment.push_back(std::move(entry));
        }
        auto started = foundation::spawnProcess(options);
        if (!started.ok()) {
            ADD_FAILURE() << started.error().message;
            return;
        }
        child_ = std::move(started.value());
        output.start(std::move(child_.stdoutPipe()));
        errors.start(std::move(child_.stderrPipe()));
    }

    foundation::ChildProcess& child() { return child_; }
    void closeInput() { child_.stdinPipe().reset(); }
    // Writes one line (the line feed is added) on the recorder's standard input, as the host does.
    void send(const std::string& line) {
        const std::string text = line + "\n";
        for (size_t written = 0; written < text.size();) {
            const ssize_t wrote =
                ::write(child_.stdinPipe().get(), text.data() + written, text.size() - written);
            if (wrote < 0 && errno == EINTR) continue;
            ASSERT_GT(wrote, 0) << "the recorder's input is closed";
            written += size_t(wrote);
        }
    }
    // The exit status once the process has ended on its own within the time; none while it runs.
    std::optional<foundation::ExitStatus> waitFor(std::chrono::milliseconds timeout) {
        return child_.waitFor(timeout);
    }

    testsupport::OutputCollector output;
    testsupport::OutputCollector errors;

  private:
    foundation::ChildProcess child_;
};

}  // namespace kiv::recorder::testing
