#pragma once
// The helper program driven as the host drives it: request lines into its standard input, reply
// lines out of its standard output, diagnostics collected from its standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/foundation/json.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/output_collector.hpp"

namespace kiv::media_helper::e2e {

using namespace std::chrono_literals;

inline std::string helperProgram() {
    const char* path = std::getenv("KIV_MEDIA_HELPER");
    return path ? path : "kiv-media-macos";
}

class HelperProcess {
  public:
    // `launcher`: a program and its arguments that start the helper, given its own command line after
    // them (a mount namespace of the test's own).
    explicit HelperProcess(std::vector<std::pair<std::string, std::string>> environment = {},
                           std::vector<std::string> launcher = {}) {
        foundation::ignoreSigpipe();
        foundation::SpawnOptions options;
        options.argv = std::move(launcher);
        options.argv.push_back(helperProgram());
        options.stdinMode = options.stdoutMode = options.stderrMode = foundation::StdioMode::pipe;
        // No display: the helper's user interface runs offscreen, as on a machine without one.
        options.extraEnvironment = {{"DISPLAY", ""}};
        for (auto& entry : environment) options.extraEnvironment.push_back(std::move(entry));
        auto child = foundation::spawnProcess(options);
        if (!child.ok()) {
            ADD_FAILURE() << child.error().message;
            return;
        }
        child_ = std::move(*child);
        input_ = std::move(child_.stdinPipe());
        out_.start(std::move(child_.stdoutPipe()));
        err_.start(std::move(child_.stderrPipe()));
    }

    ~HelperProcess() {
        input_.reset();
        if (!status_) {
            child_.kill(SIGKILL);
            child_.wait();
        }
        out_.join();
        err_.join();
    }

    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Writes the bytes as they are (no line feed added).
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(input_.get(), bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) continue;
            ASSERT_GT(written, 0) << "the helper no longer reads its input";
            bytes.remove_prefix(size_t(written));
        }
    }
    void send(std::string_view line) { write(std::string(line) + "\n"); }
    void closeInput() { input_.reset(); }

    // The next line of standard output, without its line feed; nothing at its end or after the
    // timeout.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout = 30s) {
        return out_.nextLine(timeout);
    }

    // The next reply line as JSON; a null document when none came.
    nlohmann::json nextReply(std::chrono::milliseconds timeout = 30s) {
        const auto line = nextLine(timeout);
        if (!line) return nullptr;
        auto document = foundation::readJson(*line);
        EXPECT_TRUE(document.ok()) << *line;
        return document.ok() ? std::move(*document) : nlohmann::json();
    }

    // Waits for the exit without closing the input; fails the test and kills the helper when it
    // does not end in time.
    foundation::ExitStatus waitForExit(std::chrono::milliseconds timeout = 30s) {
        status_ = child_.waitFor(timeout);
        if (!status_) {
            ADD_FAILURE() << "the helper did not end";
            child_.kill(SIGKILL);
            status_ = child_.wait();
        }
        out_.join();
        err_.join();
        return *status_;
    }

    // The most memory the running helper has held at once (VmHWM), in bytes; 0 when unknown.
    uint64_t peakResidentBytes() const {
        std::ifstream status("/proc/" + std::to_string(child_.pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // "N kB"
        }
        return 0;
    }

    // Standard output not yet taken by nextLine().
    std::string remainingOutput() { return out_.remaining(); }

    // Standard error so far, as lines.
    std::vector<std::string> errorLines() { return err_.lines(); }

  private:
    foundation::ChildProcess child_;
    foundation::UniqueFd input_;
    std::optional<foundation::ExitStatus> status_;
    testsupport::OutputCollector out_, err_;
};

}  // namespace kiv::media_helper::e2e
