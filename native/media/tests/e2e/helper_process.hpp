#pragma once
// The helper program driven as the host drives it: request lines into its standard input, reply
// lines out of its standard output, diagnostics collected from its standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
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

namespace kiv::mediahelper::e2e {

using namespace std::chrono_literals;

inline std::string helperProgram() {
    const char* path = std::getenv("KIV_MEDIA_HELPER");
    return path ? path : "kiv-media-macos";
}

class HelperProcess {
  public:
    explicit HelperProcess(std::vector<std::pair<std::string, std::string>> environment = {}) {
        foundation::ignoreSigpipe();
        foundation::SpawnOptions options;
        options.argv = {helperProgram()};
        options.stdinMode = options.stdoutMode = options.stderrMode = foundation::StdioMode::Pipe;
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
        outReader_ = std::thread([this, fd = std::move(child_.stdoutPipe())] { collect(fd.get(), out_); });
        errReader_ = std::thread([this, fd = std::move(child_.stderrPipe())] { collect(fd.get(), err_); });
    }

    ~HelperProcess() {
        input_.reset();
        if (!status_) {
            child_.kill(SIGKILL);
            child_.wait();
        }
        if (outReader_.joinable()) outReader_.join();
        if (errReader_.joinable()) errReader_.join();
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
        std::unique_lock lock(mutex_);
        std::string::size_type feed = std::string::npos;
        changed_.wait_for(lock, timeout, [&] {
            feed = out_.text.find('\n', outRead_);
            return feed != std::string::npos || out_.ended;
        });
        if (feed == std::string::npos) return std::nullopt;
        std::string line = out_.text.substr(outRead_, feed - outRead_);
        outRead_ = feed + 1;
        return line;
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
        if (outReader_.joinable()) outReader_.join();
        if (errReader_.joinable()) errReader_.join();
        return *status_;
    }

    // Standard output not yet taken by nextLine().
    std::string remainingOutput() {
        std::lock_guard guard(mutex_);
        return out_.text.substr(outRead_);
    }

    // Standard error so far, as lines.
    std::vector<std::string> errorLines() {
        std::lock_guard guard(mutex_);
        std::vector<std::string> lines;
        std::istringstream stream(err_.text);
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        return lines;
    }

  private:
    struct Stream {
        std::string text;
        bool ended = false;
    };

    void collect(int fd, Stream& stream) {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            std::lock_guard guard(mutex_);
            if (got <= 0) {
                stream.ended = true;
                changed_.notify_all();
                return;
            }
            stream.text.append(buffer, size_t(got));
            changed_.notify_all();
        }
    }

    foundation::ChildProcess child_;
    foundation::UniqueFd input_;
    std::optional<foundation::ExitStatus> status_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Stream out_, err_;
    std::string::size_type outRead_ = 0;
    std::thread outReader_, errReader_;
};

}  // namespace kiv::mediahelper::e2e
