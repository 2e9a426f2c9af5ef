#pragma once
// KIVNativeExporter driven as the host drives it: request lines into standard input, lines out of
// standard output, diagnostics from standard error, and raw frames into descriptor 3.
//
// foundation's spawnProcess sets up only the three standard streams, so the program is started here
// with posix_spawn directly, to give it descriptor 3 as a pipe, a regular file or nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/foundation/unique_fd.hpp"
#include "kiv/testsupport/output_collector.hpp"
#include "kiv/testsupport/testsupport.hpp"

extern char** environ;

namespace kiv::exporter::e2e {

// The lines the host reads and writes that both suites compare with.
inline const std::string kReadyLine = R"({"event":"ready","version":"0.0.0-dev"})";

inline std::string success(const std::string& id, const std::string& result = "{}") {
    return R"({"id":")" + id + R"(","ok":true,"result":)" + result + "}";
}

inline std::string failure(const std::string& id, const std::string& error) {
    return nlohmann::json{{"error", error}, {"id", id}, {"ok", false}}.dump();
}

inline std::string audioProcess(const std::string& id, const std::filesystem::path& input,
                                const std::filesystem::path& output,
                                std::optional<int> channels = std::nullopt) {
    nlohmann::json request{
        {"id", id}, {"command", "audio.process"}, {"input", input.string()}, {"output", output.string()}};
    if (channels) request["channels"] = *channels;
    return request.dump();
}

using namespace std::chrono_literals;

inline std::string exporterProgram() {
    const char* path = std::getenv("KIV_NATIVE_EXPORTER");
    return path ? path : "KIVNativeExporter";
}

enum class FrameChannel { pipe, regularFile, closed };

struct ExporterOptions {
    std::vector<std::string> arguments{"--serve"};
    FrameChannel frames{FrameChannel::pipe};
    // Added to the environment, replacing entries of the same name. No display by default: the
    // program then runs its user interface offscreen. A runtime folder of its own unless named here,
    // as a desktop session gives every program.
    std::vector<std::pair<std::string, std::string>> environment{};
    // A program (found through PATH) and its arguments that start the exporter, given its own
    // command line after them: `unshare` for a mount namespace of the test's own.
    std::vector<std::string> launcher{};
};

class ExporterProcess {
  public:
    explicit ExporterProcess(ExporterOptions options = {}) {
        foundation::ignoreSigpipe();
        foundation::UniqueFd childEnds[4];
        foundation::UniqueFd* ours[4] = {&input_, &outputEnd_, &errorEnd_, &frames_};
        for (int fd = 0; fd < 4; ++fd) {
            if (fd == 3 && options.frames != FrameChannel::pipe) continue;
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) {
                ADD_FAILURE() << "pipe2 failed";
                return;
            }
            const bool childReads = fd == 0 || fd == 3;
            // Moved above 9 so that no end already sits on the number it is copied to (a dup2
            // onto itself would keep close-on-exec).
            childEnds[fd] = foundation::UniqueFd(::fcntl(ends[childReads ? 0 : 1], F_DUPFD_CLOEXEC, 10));
            ::close(ends[childReads ? 0 : 1]);
            *ours[fd] = foundation::UniqueFd(ends[childReads ? 1 : 0]);
        }
        if (options.frames == FrameChannel::regularFile) {
            std::string name = (std::filesystem::temp_directory_path() / "kiv-exporter-fd3-XXXXXX").string();
            const int file = ::mkostemp(name.data(), O_CLOEXEC);
            ::unlink(name.c_str());
            childEnds[3] = foundation::UniqueFd(::fcntl(file, F_DUPFD_CLOEXEC, 10));
            ::close(file);
        }

        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd < 4; ++fd) {
            if (childEnds[fd]) {
                ::posix_spawn_file_actions_adddup2(&actions, childEnds[fd].get(), fd);
            } else if (fd == 3) {
                ::posix_spawn_file_actions_addclose(&actions, 3);
            }
        }
        std::vector<std::string> arguments = options.launcher;
        arguments.push_back(exporterProgram());
        arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
        options.environment.insert(options.environment.begin(), {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
        if (std::none_of(options.environment.begin(), options.environment.end(),
                         [](const auto& entry) { return entry.first == "XDG_RUNTIME_DIR"; })) {
            std::filesystem::permissions(runtimeFolder_.path(), std::filesystem::perms::owner_all);
            options.environment.emplace_back("XDG_RUNTIME_DIR", runtimeFolder_.path().string());
        }
        std::vector<std::string> environment = environmentWith(options.environment);
        auto argv = pointersTo(arguments);
        auto envp = pointersTo(environment);
        const int failed = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            ADD_FAILURE() << "could not start " << argv[0] << ": " << std::strerror(failed);
            pid_ = -1;
            return;
        }
        out_.start(std::move(outputEnd_));
        err_.start(std::move(errorEnd_));
    }

    ~ExporterProcess() {
        input_.reset();
        frames_.reset();
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            reap(std::chrono::hours(1));
        }
        out_.join();
        err_.join();
    }

    ExporterProcess(const ExporterProcess&) = delete;
    ExporterProcess& operator=(const ExporterProcess&) = delete;

    // The bytes as they are, no line feed added.
    void write(std::string_view bytes) { writeAll(input_.get(), bytes); }
    void send(std::string_view line) { write(std::string(line) + "\n"); }
    void closeInput() { input_.reset(); }

    // Raw bytes into descriptor 3.
    void writeFrames(std::string_view bytes) { writeAll(frames_.get(), bytes); }
    void closeFrames() { frames_.reset(); }
    int framesDescriptor() const { return frames_.get(); }

    // The next line of standard output without its line feed; none at its end or after the timeout.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout = 30s) {
        return out_.nextLine(timeout);
    }

    // Lines until one that is not an event line ("event" key), which is returned; events skipped on
    // the way are kept in `events` when given.
    std::optional<std::string> nextResponse(std::vector<std::string>* events = nullptr,
                                            std::chrono::milliseconds timeout = 30s) {
        for (;;) {
            auto line = nextLine(timeout);
            if (!line || line->find("\"event\":") == std::string::npos) return line;
            if (events) events->push_back(*line);
        }
    }

    // Fails the test and kills the program when it does not end in time.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = 30s) {
        if (!status_ && !reap(timeout)) {
            ADD_FAILURE() << "the exporter did not end";
            ::kill(pid_, SIGKILL);
            reap(std::chrono::hours(1));
        }
        out_.join();
        err_.join();
        return exitCode_;
    }

    // Sends a signal to the program.
    void signal(int number) { ::kill(pid_, number); }
    pid_t pid() const { return pid_; }
    // The signal that ended the program, once waitForExit has seen it end; 0 for a normal exit.
    int endingSignal() const { return status_ && WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0; }

    // Standard output not yet taken by nextLine().
    std::string remainingOutput() { return out_.remaining(); }

    // The program's own diagnostic lines so far (those with its prefix; libraries may add others).
    std::vector<std::string> logLines() {
        std::vector<std::string> lines;
        for (std::string& line : err_.lines()) {
            if (line.rfind("[kiv-native-exporter] ", 0) == 0) lines.push_back(std::move(line));
        }
        return lines;
    }

    std::string errorText() { return err_.text(); }

    // The most memory the program held at once, once waitForExit has seen it end.
    long peakResidentKilobytes() const { return peakKilobytes_; }

  private:
    static std::vector<std::string> environmentWith(
        const std::vector<std::pair<std::string, std::string>>& extra) {
        std::vector<std::string> entries;
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string text(*entry);
            const std::string name = text.substr(0, text.find('='));
            bool replaced = false;
            for (const auto& [key, value] : extra) replaced = replaced || key == name;
            if (!replaced) entries.push_back(text);
        }
        for (const auto& [key, value] : extra) entries.push_back(key + "=" + value);
        return entries;
    }

    static std::vector<char*> pointersTo(std::vector<std::string>& texts) {
        std::vector<char*> pointers;
        for (auto& text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers;
    }

    static void writeAll(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) continue;
            ASSERT_GT(written, 0) << "the exporter no longer reads";
            bytes.remove_prefix(size_t(written));
        }
    }

    bool reap(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int raw = 0;
            rusage usage{};
            const pid_t result = ::wait4(pid_, &raw, WNOHANG, &usage);
            if (result == pid_) {
                status_ = raw;
                peakKilobytes_ = usage.ru_maxrss;
                exitCode_ = WIFEXITED(raw) ? std::optional<int>(WEXITSTATUS(raw)) : std::nullopt;
                return true;
            }
            if (result < 0 && errno != EINTR) return false;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
    }

    testsupport::TempDir runtimeFolder_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::optional<int> exitCode_;
    long peakKilobytes_ = 0;
    foundation::UniqueFd input_, outputEnd_, errorEnd_, frames_;
    testsupport::OutputCollector out_, err_;
};

}  // namespace kiv::exporter::e2e
