// The recorder's entry in process: the single-instance lock and the rule that decides whether
// closing the window ends the recorder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../support/fake_recorder_model.hpp"
#include "kiv/recorder/session/recorder_app.hpp"
#include "kiv/recorder/session/single_instance_lock.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

using Phase = RecorderModel::Phase;

// Closing the window may end the program only in the idle phase with no take about to start. The
// separate flag covers the time in which a take has been asked for but the phase is still idle.
// Without a model there is no take to lose.
TEST(RecorderLifecycle, ClosingTheWindowEndsTheRecorderOnlyWhileNoTakeIsUnderWay) {
    RecorderLifecycle lifecycle;
    EXPECT_TRUE(lifecycle.shouldTerminateAfterLastWindowClosed()) << "no model yet";

    struct Case {
        Phase phase;
        bool takeStarting;
        bool terminates;
    };
    const Case cases[] = {
        {Phase::idle, false, true},       {Phase::idle, true, false},    {Phase::countdown, false, false},
        {Phase::recording, false, false}, {Phase::paused, false, false}, {Phase::finalizing, false, false},
    };
    FakeRecorderModel model;
    lifecycle.setModel(&model);
    // The lifecycle holds the model by pointer and looks at it on each question, so changing the
    // same model is enough and setModel need not be called again.
    for (const auto& c : cases) {
        model.state.phase = c.phase;
        model.state.takeStarting = c.takeStarting;
        EXPECT_EQ(lifecycle.shouldTerminateAfterLastWindowClosed(), c.terminates)
            << int(c.phase) << " " << c.takeStarting;
    }
}

TEST(SingleInstanceLock, OneHolderAtATimeWithAPrivateFileNotInherited) {
    testsupport::TempDir folder;
    const auto path = folder.file(SingleInstanceLock::kFileName);
    auto lock = SingleInstanceLock::acquire(path);
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    struct stat facts {};
    ASSERT_EQ(::stat(path.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
    // With this flag the descriptor is closed on exec, so a program started by the recorder does
    // not carry the lock file on.
    EXPECT_NE(::fcntl(lock.value().descriptor(), F_GETFD) & FD_CLOEXEC, 0);

    // The second attempt comes from the same process and still has to fail. Classic POSIX record
    // locks would let it through, because they do not conflict within one process.
    const auto second = SingleInstanceLock::acquire(path);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().busy);

    { auto released = std::move(lock.value()); }
    EXPECT_TRUE(SingleInstanceLock::acquire(path).ok()) << "a released lock can be taken again";
    // Removing the file on release could let two processes hold locks on two different files under
    // the same path.
    EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file stays";
}

// The link points to a file that does not exist. Opening the path must fail without creating that
// file, and the error must not be busy, since no other recorder is holding the lock.
TEST(SingleInstanceLock, ALinkAtTheLockPathIsNotFollowed) {
    testsupport::TempDir folder;
    const auto path = folder.file(SingleInstanceLock::kFileName);
    std::filesystem::create_symlink(folder.file("planted"), path);
    const auto lock = SingleInstanceLock::acquire(path);
    ASSERT_FALSE(lock.ok());
    EXPECT_FALSE(lock.error().busy);
    EXPECT_EQ(lock.error().message(), "The single-instance lock " + path.string() +
                                          " could not be opened: Too many levels of symbolic links.");
    EXPECT_FALSE(std::filesystem::exists(folder.file("planted")));
}

TEST(SingleInstanceLock, LivesInTheRuntimeFolderElseInAPrivateFolderOfTheUser) {
    testsupport::TempDir folder;
    {
        testsupport::ScopedEnvironment runtime("XDG_RUNTIME_DIR", folder.path().string());
        EXPECT_EQ(SingleInstanceLock::userLockPath().value(), folder.file(SingleInstanceLock::kFileName));
    }
    testsupport::ScopedEnvironment temporary("TMPDIR", folder.path().string());
    const auto own = folder.file("works.kiv.video.recorder-" + std::to_string(::getuid()));
    // An empty or relative runtime folder counts as none, and the folder named after the user's id
    // is used instead. The second pass finds that folder already made by the first and has to
    // accept it.
    for (const char* runtime : {"", "relative/run"}) {
        testsupport::ScopedEnvironment unusable("XDG_RUNTIME_DIR", std::string(runtime));
        const auto path = SingleInstanceLock::userLockPath();
        ASSERT_TRUE(path.ok()) << path.error().message();
        EXPECT_EQ(path.value(), own / SingleInstanceLock::kFileName);
        struct stat facts {};
        // Unlike stat, lstat does not follow a link, so this check sees the folder itself.
        ASSERT_EQ(::lstat(own.c_str(), &facts), 0);
        EXPECT_TRUE(S_ISDIR(facts.st_mode));
        EXPECT_EQ(facts.st_mode & 0777, 0700u);
    }

    // A folder of that name that is a link is not used.
    testsupport::ScopedEnvironment none("XDG_RUNTIME_DIR", std::nullopt);
    // This removes a directory only if it is empty, which holds because userLockPath makes the
    // folder but not the lock file.
    std::filesystem::remove(own);
    std::filesystem::create_directory(folder.file("elsewhere"));
    // The link leads to a real folder of the same user and is still refused, already when the path
    // is worked out and before a lock is tried.
    std::filesystem::create_directory_symlink(folder.file("elsewhere"), own);
    const auto path = SingleInstanceLock::userLockPath();
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().message(), "The single-instance lock " +
                                          (own / SingleInstanceLock::kFileName).string() +
                                          " could not be opened: its folder is not a folder of this user.");
}

}  // namespace
}  // namespace kiv::recorder
