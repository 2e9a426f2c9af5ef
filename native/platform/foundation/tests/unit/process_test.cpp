/*
 * Runs real child processes and checks what they receive, how they end and what the parent is
 * told. Many tests repeat their checks with endWithParent off and on, since the two start a child
 * differently but must behave alike. Children are either run to completion with their output
 * collected, or spawned and then fed, read, waited for or killed by hand. Two tests change state
 * of the whole process, the signal mask and the reaping of orphans, and put it back when they
 * finish.
 */
#include "kiv/foundation/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <thread>

#include "helper_program.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::foundation {
namespace {

using namespace std::chrono_literals;

// Reads until every copy of the write end is closed. An interrupted read is tried again; any other
// error ends the loop with the text so far.
std::string readAll(UniqueFd& fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            text.append(buffer, static_cast<size_t>(got));
        else if (errno != EINTR)
            break;
    }
    return text;
}

SpawnOptions withArgv(std::vector<std::string> argv, bool endWithParent = false) {
    SpawnOptions options;
    options.argv = std::move(argv);
    options.endWithParent = endWithParent;
    return options;
}

// A child that ends with its parent is started another way (fork, not posix_spawn); it must start
// exactly as any other child does.
constexpr bool kBothWays[] = {false, true};

TEST(Process, ChildGetsExactlyTheArgumentVector) {
    // Text that a shell would split, expand or run, along with an empty argument, a line feed and
    // non-ASCII letters. Each must arrive as it is.
    const std::vector<std::string> arguments{"name with spaces",  "\"double\" and 'single' quotes",
                                             "a;b && c | d",      "",
                                             "$HOME `id` $(id)",  "*",
                                             "back\\slash\nline", "-- --help",
                                             "Grüße 映像"};
    std::vector<std::string> argv{testing::helperProgram().string(), "argv"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    for (const bool endWithParent : kBothWays) {
        SCOPED_TRACE(endWithParent);
        auto run = runProcess(withArgv(argv, endWithParent));
        ASSERT_TRUE(run.ok()) << run.error().message;
        EXPECT_TRUE(run->status.success());
        std::vector<std::string> received;
        // The helper's output is split at NUL, the one byte an argument cannot contain. Each NUL
        // ends an argument, so "a\0\0b\0" gives "a", "" and "b", and empty arguments are not lost.
        for (size_t start = 0, end; (end = run->standardOutput.find('\0', start)) != std::string::npos;
             start = end + 1) {
            received.push_back(run->standardOutput.substr(start, end - start));
        }
        EXPECT_EQ(received, arguments);
    }
}

TEST(Process, MissingProgramIsAnErrorNamingIt) {
    for (const bool endWithParent : kBothWays) {
        // Three different failures: a bare name to be searched for, a path that does not exist,
        // and a directory, which cannot be executed. Each must come back as an error, not as a
        // child that started and then failed.
        for (const std::string program : {"kiv-no-such-program", "/nonexistent/kiv-tool", "/"}) {
            auto run = runProcess(withArgv({program, "arg"}, endWithParent));
            ASSERT_FALSE(run.ok()) << program;
            // rfind() with position 0 tests for a prefix: it gives 0 only if the message begins
            // with this text.
            EXPECT_EQ(run.error().message.rfind("The program \"" + program + "\" could not be started: ", 0),
                      0u)
                << run.error().message;
            EXPECT_EQ(run.error().message.back(), '.');
        }
    }
    // Default options have an empty argv, so there is no program to name, but there must still be
    // a message.
    auto empty = spawnProcess({});
    ASSERT_FALSE(empty.ok());
    EXPECT_FALSE(empty.error().message.empty());
}

// Filling one pipe while the parent waits on the other would hang; both streams are drained at once.
TEST(Process, RunCollectsMebibytesFromBothStreams) {
    // 1 MiB for each stream is far more than a pipe holds by default.
    constexpr size_t kSize = 1 << 20;
    auto run = runProcess({testing::helperProgram().string(), "chatter", std::to_string(kSize)});
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_TRUE(run->status.success());
    EXPECT_EQ(run->standardOutput, std::string(kSize, 'o'));
    EXPECT_EQ(run->standardError, std::string(kSize, 'e'));
}

TEST(Process, ReportsExitCodesAndSignals) {
    struct Case {
        const char* script;
        bool exited;
        int code, signal;
    };
    // $$ is the shell's own pid, so the last script dies from the signal. Its code stays 0, which
    // is why success() must look at exited as well as at code.
    for (const Case& c :
         {Case{"exit 0", true, 0, 0}, Case{"exit 3", true, 3, 0}, Case{"kill -TERM $$", false, 0, SIGTERM}}) {
        auto run = runProcess({"sh", "-c", c.script});
        ASSERT_TRUE(run.ok()) << run.error().message;
        EXPECT_EQ(run->status.exited, c.exited) << c.script;
        EXPECT_EQ(run->status.code, c.code) << c.script;
        EXPECT_EQ(run->status.signal, c.signal) << c.script;
        EXPECT_EQ(run->status.success(), c.exited && c.code == 0) << c.script;
    }
}

// Whatever this process ignores or blocks, the child starts clean; a child that expects to die on a
// closed pipe does.
TEST(Process, ChildStartsWithDefaultSignalsAndNoneBlocked) {
    // An ignored signal stays ignored across exec, and the signal mask is inherited too, so the
    // child would get both if the spawn did not reset them.
    ignoreSigpipe();
    sigset_t block, previous;
    ::sigemptyset(&block);
    ::sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &previous);
    for (const bool endWithParent : kBothWays) {
        SCOPED_TRACE(endWithParent);
        auto run = runProcess(withArgv({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}, endWithParent));
        ASSERT_TRUE(run.ok()) << run.error().message;
        // Each line has 25 characters: 8 for the label and tab, 16 digits and a line feed. The
        // masks therefore start at 8 and at 25 + 8 = 33.
        ASSERT_EQ(run->standardOutput.size(), 50u)
            << run->standardOutput;  // "SigBlk:\t<16 hex>\nSigIgn:\t<16 hex>\n"
        EXPECT_EQ(std::stoull(run->standardOutput.substr(8, 16), nullptr, 16), 0u) << "blocked";
        // The C library keeps its two reserved signals (32 and 33) ignored in every spawned child.
        const uint64_t reserved = (1ull << 31) | (1ull << 32);
        // Signal n is bit n - 1 of the mask, so signals 32 and 33 are bits 31 and 32.
        EXPECT_EQ(std::stoull(run->standardOutput.substr(33, 16), nullptr, 16) & ~reserved, 0u) << "ignored";

        // If SIGPIPE were still ignored, the shell would survive its own kill and exit normally,
        // with no signal to report.
        auto pipe = runProcess(withArgv({"sh", "-c", "kill -PIPE $$"}, endWithParent));
        ASSERT_TRUE(pipe.ok());
        EXPECT_EQ(pipe->status.signal, SIGPIPE);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// One way's checks: a failed ASSERT ends only them.
void pipesNullStreamsFolderAndEnvironment(bool endWithParent) {
    testsupport::TempDir dir;
    SpawnOptions options;
    options.endWithParent = endWithParent;
    // Shows everything in one output: the folder, the variable, then whatever comes in on standard
    // input. The text for standard error goes to the null device and must not turn up.
    options.argv = {"sh", "-c", "pwd; printf '%s|' \"$KIV_TEST_VALUE\"; cat; printf oops >&2"};
    options.stdinMode = StdioMode::pipe;
    options.stdoutMode = StdioMode::pipe;
    options.stderrMode = StdioMode::null;
    options.workingDirectory = dir.path();
    // The value has a space and an equals sign, so only the first "=" of the environment entry may
    // separate name from value.
    options.extraEnvironment = {{"KIV_TEST_VALUE", "a b=c"}};
    auto child = spawnProcess(options);
    ASSERT_TRUE(child.ok()) << child.error().message;
    // A stream that is not piped leaves its descriptor invalid.
    EXPECT_FALSE(child->stderrPipe().valid());
    const std::string input = "from the parent";
    ASSERT_EQ(::write(child->stdinPipe().get(), input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    // cat copies until end of file, so the parent must close its end first; otherwise the read
    // below would never finish.
    child->stdinPipe().reset();
    EXPECT_EQ(readAll(child->stdoutPipe()), dir.path().string() + "\na b=c|from the parent");
    EXPECT_TRUE(child->wait().success());

    options.argv = {"cat"};
    options.workingDirectory.reset();
    // With the null device as standard input, cat sees end of file at once, and nothing has to be
    // closed.
    options.stdinMode = StdioMode::null;
    auto fromNull = spawnProcess(options);
    ASSERT_TRUE(fromNull.ok());
    EXPECT_EQ(readAll(fromNull->stdoutPipe()), "");
    EXPECT_TRUE(fromNull->wait().success());

    // Nothing creates this folder. The error must name it, so that it is not mistaken for a
    // missing program.
    options.workingDirectory = dir.file("missing");
    auto badFolder = spawnProcess(options);
    ASSERT_FALSE(badFolder.ok());
    EXPECT_NE(badFolder.error().message.find(dir.file("missing").string()), std::string::npos)
        << badFolder.error().message;
}

TEST(Process, PipesNullStreamsFolderAndEnvironment) {
    for (const bool endWithParent : kBothWays) {
        SCOPED_TRACE(endWithParent);
        pipesNullStreamsFolderAndEnvironment(endWithParent);
    }
}

TEST(Process, WaitForKillAndDestructionEndTheChild) {
    auto child = spawnProcess(withArgv({"sleep", "30"}));
    ASSERT_TRUE(child.ok()) << child.error().message;
    // Running out of time gives nullopt and leaves the child running, so it can still be killed
    // and waited for.
    EXPECT_EQ(child->waitFor(50ms), std::nullopt);
    child->kill(SIGTERM);
    const auto status = child->waitFor(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGTERM);
    EXPECT_EQ(child->wait().signal, SIGTERM);  // a second wait answers the same

    // Kept outside the block, to probe the process after its owner has gone.
    pid_t pid;
    {
        auto dropped = spawnProcess(withArgv({"sleep", "30"}));
        ASSERT_TRUE(dropped.ok());
        pid = dropped->pid();
        // The move hands over the child, so the end of the block must end it once, through the new
        // owner.
        ChildProcess moved = std::move(dropped).value();
        EXPECT_EQ(moved.pid(), pid);
    }
    // Signal 0 only asks whether the pid exists. An ended child that nobody has waited for still
    // exists, so ESRCH shows it was reaped as well as killed.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// Killed outright, a parent runs no clean-up: a child that ends with it goes all the same, any other
// lives on. Meanwhile this process takes in its descendants' orphans, so the child's end comes to it.
TEST(Process, AChildThatEndsWithItsParentGoesWhenTheParentIsKilled) {
    // The setting belongs to the whole process, so the old value is kept and put back at the end.
    int previousReaper = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &previousReaper);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const bool endWithParent : kBothWays) {
        SCOPED_TRACE(endWithParent);
        // The helper starts a child of its own, with or without endWithParent according to the
        // last argument, and prints that child's pid.
        SpawnOptions options =
            withArgv({testing::helperProgram().string(), "parent", endWithParent ? "1" : "0"});
        options.stdoutMode = StdioMode::pipe;
        auto parent = spawnProcess(options);
        ASSERT_TRUE(parent.ok()) << parent.error().message;
        // The child keeps the pipe open, so its pid is read up to the line feed, not to the end.
        std::string line;
        // Reads one byte at a time so as to stop right at the line feed.
        for (char c = 0; ::read(parent->stdoutPipe().get(), &c, 1) == 1 && c != '\n';) line += c;
        ASSERT_FALSE(line.empty());
        const pid_t child = std::stoi(line);
        parent->kill(SIGKILL);
        EXPECT_EQ(parent->wait().signal, SIGKILL);

        int raw = 0;
        // Returns 0 while the child is alive, its pid once it has ended, and -1 if it is not a
        // child of this process. The orphan has been handed over by now, because the parent has
        // already been waited for.
        pid_t ended = ::waitpid(child, &raw, WNOHANG);
        if (endWithParent) {
            // The signal sent on the parent's death may take a moment to act, so the child gets up
            // to 1000 * 10 ms = 10 s.
            for (int wait = 0; ended == 0 && wait < 1000; ++wait) {
                std::this_thread::sleep_for(10ms);
                ended = ::waitpid(child, &raw, WNOHANG);
            }
            EXPECT_EQ(ended, child);
            EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL);
        } else {
            EXPECT_EQ(ended, 0) << "the child did not come to this process alive";
        }
        // Still alive, whether as expected or because a check failed: the child is ended and
        // reaped here, so that it does not outlive the test.
        if (ended == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, previousReaper);
}

}  // namespace
}  // namespace kiv::foundation
