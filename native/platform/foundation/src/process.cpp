#include "kiv/foundation/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "posix_error.hpp"

extern char** environ;

namespace kiv::foundation {

namespace {

using detail::errnoText;

ExitStatus statusFrom(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) {
        status.exited = true;
        status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
    }
    return status;
}

// posix_spawn's file actions and attributes own nothing that a destructor frees by hand elsewhere.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { ::posix_spawn_file_actions_init(&actions); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { ::posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::set<std::string> replaced;
    for (const auto& [name, value] : extra) replaced.insert(name);
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (!replaced.contains(std::string(text.substr(0, text.find('='))))) entries.emplace_back(text);
    }
    for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
    return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (pid_ > 0 && !reaped_) {
            kill(SIGKILL);
            wait();
        }
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = std::exchange(other.reaped_, false);
        status_ = other.status_;
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        kill(SIGKILL);
        wait();
    }
}

void ChildProcess::kill(int signal) {
    // After the reap the pid may belong to someone else.
    if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

ExitStatus ChildProcess::wait() {
    if (pid_ <= 0 || reaped_) return status_;
    int raw = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &raw, 0);
    } while (result < 0 && errno == EINTR);
    reaped_ = true;
    // Only ECHILD fails here: someone else reaped it (SIGCHLD ignored), and its status is lost.
    status_ = result == pid_ ? statusFrom(raw) : ExitStatus{};
    return status_;
}

std::optional<ExitStatus> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || reaped_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A pidfd becomes readable when the child exits; without one (kernels before 5.3) we poll the pid.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    for (;;) {
        int raw = 0;
        const pid_t result = ::waitpid(pid_, &raw, WNOHANG);
        if (result == pid_) {
            reaped_ = true;
            status_ = statusFrom(raw);
            return status_;
        }
        if (result < 0 && errno != EINTR) return wait();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (pidfd) {
            pollfd entry{pidfd.get(), POLLIN, 0};
            ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)) + 1);
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
}

Result<ChildProcess> spawnProcess(const SpawnOptions& options) {
    if (options.argv.empty() || options.argv.front().empty()) {
        return Error{"A child process cannot be started without a program name."};
    }
    const std::string& program = options.argv.front();
    const auto failure = [&](int error) {
        return Error{"The program \"" + program + "\" could not be started: " + errnoText(error) + "."};
    };

    FileActions actions;
    ChildProcess child;
    // The child's ends live only until the spawn returns; ours are close-on-exec so no other child
    // started at the same time keeps a pipe open.
    UniqueFd childEnds[3];
    UniqueFd* parentEnds[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
    const StdioMode modes[3] = {options.stdinMode, options.stdoutMode, options.stderrMode};
    for (int fd = 0; fd < 3; ++fd) {
        if (modes[fd] == StdioMode::null) {
            ::posix_spawn_file_actions_addopen(&actions.actions, fd, "/dev/null",
                                               fd == 0 ? O_RDONLY : O_WRONLY, 0);
        } else if (modes[fd] == StdioMode::pipe) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return failure(errno);
            UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
            childEnds[fd] = fd == 0 ? std::move(readEnd) : std::move(writeEnd);
            *parentEnds[fd] = fd == 0 ? std::move(writeEnd) : std::move(readEnd);
            ::posix_spawn_file_actions_adddup2(&actions.actions, childEnds[fd].get(), fd);
        }
    }
    if (options.workingDirectory) {
        ::posix_spawn_file_actions_addchdir_np(&actions.actions, options.workingDirectory->c_str());
    }

    // The child starts with every signal at its default and none blocked, whatever this thread had
    // (ignoreSigpipe must not reach a child that expects to die on a closed pipe). glibc leaves only
    // its own two reserved signals (32 and 33) ignored, which no program can use.
    SpawnAttributes attributes;
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes.attributes, &all);
    ::posix_spawnattr_setsigmask(&attributes.attributes, &none);
    ::posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> arguments = options.argv;
    std::vector<std::string> environment = environmentWith(options.extraEnvironment);
    auto argv = pointersTo(arguments);
    auto envp = pointersTo(environment);
    // glibc's posix_spawn reports a failed exec (or chdir) as its result, so no pipe trick is needed.
    pid_t pid = -1;
    const int error = program.find('/') == std::string::npos
                          ? ::posix_spawnp(&pid, program.c_str(), &actions.actions, &attributes.attributes,
                                           argv.data(), envp.data())
                          : ::posix_spawn(&pid, program.c_str(), &actions.actions, &attributes.attributes,
                                          argv.data(), envp.data());
    if (error != 0) {
        if (options.workingDirectory && error == ENOENT &&
            !std::filesystem::is_directory(*options.workingDirectory)) {
            return Error{"The program \"" + program + "\" could not be started in the folder \"" +
                         options.workingDirectory->string() + "\": " + errnoText(error) + "."};
        }
        return failure(error);
    }
    child.pid_ = pid;
    return child;
}

Result<ProcessOutput> runProcess(const std::vector<std::string>& argv) {
    SpawnOptions options;
    options.argv = argv;
    return runProcess(std::move(options));
}

Result<ProcessOutput> runProcess(SpawnOptions options) {
    const std::string program = options.argv.empty() ? std::string() : options.argv.front();
    options.stdinMode = StdioMode::null;
    options.stdoutMode = StdioMode::pipe;
    options.stderrMode = StdioMode::pipe;
    auto spawned = spawnProcess(options);
    if (!spawned.ok()) return spawned.error();
    ChildProcess& child = spawned.value();

    // Both streams are drained together: a child that fills one pipe while we block on the other
    // would never finish.
    ProcessOutput output;
    UniqueFd* streams[2] = {&child.stdoutPipe(), &child.stderrPipe()};
    std::string* sinks[2] = {&output.standardOutput, &output.standardError};
    char buffer[65536];
    while (streams[0]->valid() || streams[1]->valid()) {
        pollfd entries[2];
        for (int i = 0; i < 2; ++i) entries[i] = {streams[i]->get(), POLLIN, 0};  // -1 is skipped by poll
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return Error{"The output of \"" + program + "\" could not be read: " + errnoText(errno) + "."};
        }
        for (int i = 0; i < 2; ++i) {
            if (entries[i].revents == 0) continue;
            const ssize_t got = ::read(streams[i]->get(), buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                streams[i]->reset();
            }
        }
    }
    output.status = child.wait();
    return output;
}

void ignoreSigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

void endBySignal(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t one;
    ::sigemptyset(&one);
    ::sigaddset(&one, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

}  // namespace kiv::foundation
