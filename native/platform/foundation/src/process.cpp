#include "kiv/foundation/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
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

// What a child starts with, prepared before the start so that the child need not allocate.
struct ChildStart {
    char* const* argv;
    char* const* envp;
    int streams[3];      // the descriptors that become its standard streams; -1: ours, inherited
    const char* folder;  // nullptr: ours
    bool searchPath;     // argv[0] has no "/"
};

// Starts the child with posix_spawn; 0, or the error.
int spawnChild(const ChildStart& start, pid_t& pid) {
    FileActions actions;
    for (int fd = 0; fd < 3; ++fd) {
        if (start.streams[fd] >= 0)
            ::posix_spawn_file_actions_adddup2(&actions.actions, start.streams[fd], fd);
    }
    if (start.folder) ::posix_spawn_file_actions_addchdir_np(&actions.actions, start.folder);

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

    // glibc's posix_spawn reports a failed exec (or chdir) as its result, so no pipe trick is needed.
    return start.searchPath ? ::posix_spawnp(&pid, start.argv[0], &actions.actions, &attributes.attributes,
                                             start.argv, start.envp)
                            : ::posix_spawn(&pid, start.argv[0], &actions.actions, &attributes.attributes,
                                            start.argv, start.envp);
}

// The way of a child that ends with its parent to its program, in the child of vfork: it shares our
// memory and runs on our stack until the exec, so it only makes system calls. Returns the error
// that stopped it.
int execEndingWithParent(const ChildStart& start, pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
    // The parent ended before the request took hold, and no one would end this child.
    if (::getppid() != parent) return ESRCH;
    // Every signal at its default, then none blocked, as posix_spawn leaves them: none of our
    // handlers may run here, on our memory.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &byDefault, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int fd = 0; fd < 3; ++fd) {
        const int from = start.streams[fd];
        if (from < 0) continue;
        // dup2 onto itself would keep the close-on-exec flag.
        if ((from == fd ? ::fcntl(fd, F_SETFD, 0) : ::dup2(from, fd)) < 0) return errno;
    }
    if (start.folder && ::chdir(start.folder) != 0) return errno;
    if (start.searchPath)
        ::execvpe(start.argv[0], start.argv, start.envp);
    else
        ::execve(start.argv[0], start.argv, start.envp);
    return errno;
}

// Starts a child that asks the kernel to end it (SIGKILL) when this thread ends, which posix_spawn
// cannot; 0, or the error. vfork, as posix_spawn does it, copies none of our memory (a fork would
// leave every page of ours copy-on-write, each write to it then a fault), and we wait until the
// child has run its program or failed, which it leaves in `failure`.
int spawnEndingWithParent(const ChildStart& start, pid_t& pid) {
    // Blocked across the vfork, so that no handler of ours runs in the child before it resets them.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    volatile int failure = 0;
    const pid_t parent = ::getpid();
    pid = ::vfork();
    if (pid == 0) {
        failure = execEndingWithParent(start, parent);
        ::_exit(127);
    }
    const int error = pid < 0 ? errno : failure;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid > 0 && error != 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
    return error;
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
    const auto failure = [&](int error) -> Error {
        if (options.workingDirectory && error == ENOENT &&
            !std::filesystem::is_directory(*options.workingDirectory)) {
            return Error{"The program \"" + program + "\" could not be started in the folder \"" +
                         options.workingDirectory->string() + "\": " + errnoText(error) + "."};
        }
        return Error{"The program \"" + program + "\" could not be started: " + errnoText(error) + "."};
    };

    ChildProcess child;
    // The child's ends live only until the start returns; ours are close-on-exec so no other child
    // started at the same time keeps a pipe open.
    UniqueFd childEnds[3];
    UniqueFd* parentEnds[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
    const StdioMode modes[3] = {options.stdinMode, options.stdoutMode, options.stderrMode};
    for (int fd = 0; fd < 3; ++fd) {
        if (modes[fd] == StdioMode::null) {
            childEnds[fd].reset(::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
            if (!childEnds[fd]) return failure(errno);
        } else if (modes[fd] == StdioMode::pipe) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return failure(errno);
            UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
            childEnds[fd] = fd == 0 ? std::move(readEnd) : std::move(writeEnd);
            *parentEnds[fd] = fd == 0 ? std::move(writeEnd) : std::move(readEnd);
        }
    }

    std::vector<std::string> arguments = options.argv;
    std::vector<std::string> environment = environmentWith(options.extraEnvironment);
    auto argv = pointersTo(arguments);
    auto envp = pointersTo(environment);
    const ChildStart start{argv.data(),
                           envp.data(),
                           {childEnds[0].get(), childEnds[1].get(), childEnds[2].get()},
                           options.workingDirectory ? options.workingDirectory->c_str() : nullptr,
                           program.find('/') == std::string::npos};
    pid_t pid = -1;
    const int error = options.endWithParent ? spawnEndingWithParent(start, pid) : spawnChild(start, pid);
    if (error != 0) return failure(error);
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

void watchEndingSignals(std::function<void(int)> onSignal) {
    sigset_t ending;
    ::sigemptyset(&ending);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaddset(&ending, signal);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::thread([ending, onSignal = std::move(onSignal)] {
        int signal = 0;
        if (::sigwait(&ending, &signal) == 0) onSignal(signal);
    }).detach();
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
