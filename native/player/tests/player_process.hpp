#pragma once
// Runs kiv-native-player as the host does: arguments, standard streams, exit status.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "kiv/foundation/process.hpp"

namespace kiv::player::testing {

class PlayerProcess {
  public:
    // `environment` is added to the test's own.
    PlayerProcess(const std::vector<std::string>& arguments,
                  std::vector<std::pair<std::string, std::string>> environment = {}) {
        foundation::SpawnOptions options;
        options.argv = {KIV_PLAYER_PROGRAM};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.stdinMode = foundation::StdioMode::null;
        options.stdoutMode = foundation::StdioMode::pipe;
        options.stderrMode = foundation::StdioMode::pipe;
        options.extraEnvironment = std::move(environment);
        started_ = std::chrono::steady_clock::now();
        auto spawned = foundation::spawnProcess(options);
        EXPECT_TRUE(spawned.ok()) << (spawned.ok() ? "" : spawned.error().message);
        if (spawned.ok()) child_ = std::move(spawned).value();
    }

    // The next line of standard output without its line feed; empty at the end of the output.
    std::string readLine() {
        for (;;) {
            if (const size_t end = out_.find('\n', consumed_); end != std::string::npos) {
                std::string line = out_.substr(consumed_, end - consumed_);
                consumed_ = end + 1;
                return line;
            }
            if (!pump()) return {};
        }
    }

    // Reads both streams to their end and reaps the player.
    void finish() {
        while (pump()) {
        }
        status_ = child_.wait();
        seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }

    pid_t pid() const { return child_.pid(); }
    void signal(int number) { child_.kill(number); }

    // Standard output from the first line not yet read by readLine.
    std::string remainingOutput() const { return out_.substr(consumed_); }
    const std::string& output() const { return out_; }
    const std::string& errorOutput() const { return err_; }
    const foundation::ExitStatus& status() const { return status_; }
    double seconds() const { return seconds_; }

  private:
    // Reads whatever either stream has; false once both have ended.
    bool pump() {
        foundation::UniqueFd* streams[2] = {&child_.stdoutPipe(), &child_.stderrPipe()};
        std::string* sinks[2] = {&out_, &err_};
        if (!streams[0]->valid() && !streams[1]->valid()) return false;
        pollfd entries[2] = {{streams[0]->get(), POLLIN, 0}, {streams[1]->get(), POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) return true;
        for (int i = 0; i < 2; ++i) {
            if (entries[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(streams[i]->get(), buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                streams[i]->reset();
            }
        }
        return true;
    }

    foundation::ChildProcess child_;
    std::string out_, err_;
    size_t consumed_ = 0;
    foundation::ExitStatus status_;
    std::chrono::steady_clock::time_point started_;
    double seconds_ = 0;
};

}  // namespace kiv::player::testing
