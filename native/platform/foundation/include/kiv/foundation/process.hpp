#pragma once
// Child processes started with an argument vector (never through a shell).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kiv/foundation/result.hpp"
#include "kiv/foundation/unique_fd.hpp"

namespace kiv::foundation {

enum class StdioMode { inherit, null, pipe };

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no "/"
    StdioMode stdinMode = StdioMode::inherit;
    StdioMode stdoutMode = StdioMode::inherit;
    StdioMode stderrMode = StdioMode::inherit;
    std::optional<std::filesystem::path> workingDirectory;
    std::vector<std::pair<std::string, std::string>> extraEnvironment;  // added to ours
    // The kernel ends the child (SIGKILL) when the thread that started it ends, and so whenever this
    // process ends, by SIGKILL too: a child that must never outlive us. Started from the thread that
    // lives as long as the process (the main thread), as the kernel watches that thread.
    bool endWithParent = false;
};

struct ExitStatus {
    bool exited = false;  // exited normally with `code`
    int code = 0;
    int signal = 0;  // set when killed by a signal
    bool success() const { return exited && code == 0; }
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    // Kills (SIGKILL) and reaps a child that was never waited for.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The parent's ends of the pipes asked for (invalid otherwise); the caller may take them.
    UniqueFd& stdinPipe() { return stdin_; }
    UniqueFd& stdoutPipe() { return stdout_; }
    UniqueFd& stderrPipe() { return stderr_; }

    void kill(int signal);
    // Waits for the exit, retrying on EINTR.
    ExitStatus wait();
    // Nothing while it still runs after the timeout.
    std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);

private:
    friend Result<ChildProcess> spawnProcess(const SpawnOptions&);
    pid_t pid_ = -1;
    bool reaped_ = false;
    ExitStatus status_;  // once reaped
    UniqueFd stdin_, stdout_, stderr_;
};

// Starts the child; the error names the program when it cannot be started.
Result<ChildProcess> spawnProcess(const SpawnOptions& options);

struct ProcessOutput {
    ExitStatus status;
    std::string standardOutput;
    std::string standardError;
};
// Runs a program to its end with standard input from /dev/null, collecting both output streams.
Result<ProcessOutput> runProcess(const std::vector<std::string>& argv);
// The same with the options' folder and environment (their standard streams are set as above).
Result<ProcessOutput> runProcess(SpawnOptions options);

// SIGPIPE ignored in this process, so a write to a closed pipe fails with EPIPE instead.
void ignoreSigpipe();

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread, and so in every thread it starts
// afterwards (call it before any other thread exists), and takes the first of them on a thread of
// its own, which calls `onSignal` with it. `onSignal` runs the program's clean-up, or has it run, and
// ends the process with endBySignal.
void watchEndingSignals(std::function<void(int)> onSignal);

// Ends the process as `signal` asks (its default action), from a thread that took it with sigwait
// once the program's clean-up has run; exits with 128 + the signal should that action not end it.
[[noreturn]] void endBySignal(int signal);

}  // namespace kiv::foundation
