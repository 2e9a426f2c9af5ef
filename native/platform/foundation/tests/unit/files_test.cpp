#include "kiv/foundation/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "helper_program.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/failing_allocation.hpp"
#include "kiv/testsupport/fuse_folder.hpp"
#include "kiv/testsupport/ntfs_disk.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace fs = std::filesystem;

namespace kiv::foundation {
namespace {

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// "<before><8 upper-case hex digits><after>"
bool matchesHexName(const std::string& name, const std::string& before, const std::string& after) {
    if (name.size() != before.size() + 8 + after.size()) return false;
    if (name.compare(0, before.size(), before) != 0 ||
        name.compare(before.size() + 8, after.size(), after) != 0) {
        return false;
    }
    return name.substr(before.size(), 8).find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNothingElse) {
    testsupport::TempDir dir;
    const auto target = dir.file("state.json");
    ASSERT_TRUE(atomicWriteFile(target, std::string_view("first")).ok());
    const std::vector<uint8_t> bytes{0, 1, 2, 255};
    ASSERT_TRUE(atomicWriteFile(target, std::span<const uint8_t>(bytes)).ok());
    EXPECT_EQ(contents(target), std::string("\0\1\2\xff", 4));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, FailureBeforeTheRenameKeepsTheOldFile) {
    testsupport::TempDir dir;
    const auto target = dir.file("state.json");
    writeText(target, "old contents");
    fs::path seen;
    setAtomicWriteBeforeRenameHook([&](const fs::path& temporary) -> Status {
        seen = temporary;
        EXPECT_EQ(contents(temporary), "new contents");
        return Error{"The disk went away."};
    });
    const auto status = atomicWriteFile(target, std::string_view("new contents"));
    setAtomicWriteBeforeRenameHook(nullptr);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "The disk went away.");
    EXPECT_EQ(seen.parent_path(), dir.path());
    EXPECT_EQ(contents(target), "old contents");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.json"});
}

// A writer killed just before its rename: the old file stays whole and the new bytes sit only in the
// hidden temporary file.
TEST(AtomicWrite, WriterKilledBeforeTheRenameKeepsTheOldFile) {
    testsupport::TempDir dir;
    const auto target = dir.file("state.json");
    writeText(target, "old contents");
    auto run = runProcess(
        {testing::helperProgram().string(), "atomic-write-killed", target.string(), "new contents"});
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->status.signal, SIGKILL);
    EXPECT_EQ(contents(target), "old contents");
    const auto names = namesIn(dir.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0][0], '.');
    EXPECT_EQ(contents(dir.file(names[0])), "new contents");
}

TEST(AtomicWrite, MissingFolderIsAnErrorNamingTheFile) {
    testsupport::TempDir dir;
    const auto status = atomicWriteFile(dir.file("missing/state.json"), std::string_view("x"));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "The file \"" + dir.file("missing/state.json").string() +
                                          "\" could not be created: No such file or directory.");
}

TEST(AtomicWrite, NamesUpToTheLengthLimitAreWritten) {
    testsupport::TempDir dir;
    for (const size_t length : {200, 242, 250, 255}) {
        const auto target = dir.file(std::string(length, 'a'));
        const auto status = atomicWriteFile(target, std::string_view("x"));
        ASSERT_TRUE(status.ok()) << length << ": " << status.error().message;
        EXPECT_EQ(contents(target), "x");
    }
    // A name cut short keeps whole characters: 120 two-byte characters are 240 bytes.
    std::string accented;
    for (int i = 0; i < 125; ++i) accented += "\xC3\xA9";
    ASSERT_TRUE(atomicWriteFile(dir.file(accented), std::string_view("y")).ok());
    EXPECT_EQ(namesIn(dir.path()).size(), 5u);
}

// A name longer than the folder takes is refused when the writer looks, before any work: its hidden
// partial file's name is shortened to fit, so only the final rename would have failed.
TEST(Destination, ANameLongerThanItsFolderTakesIsRefusedBeforeAnyWrite) {
    testsupport::TempDir dir;
    bool written = false;
    setAtomicWriteBeforeRenameHook([&](const fs::path&) -> Status {
        written = true;
        return {};
    });
    for (const fs::path& target : {dir.file(std::string(256, 'b')), dir.file(std::string(300, 'c') + ".wav"),
                                   dir.file("missing") / std::string(256, 'd')}) {
        SCOPED_TRACE(target.filename().string().size());
        const std::string refusal = "The cache file \"" + target.string() +
                                    "\" has a name longer than its folder allows (255 bytes).";
        const auto status = atomicWriteFile(target, std::string_view("x"), "cache file");
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().message, refusal);
        EXPECT_FALSE(written) << "the refusal came after the write";
        const auto checked = checkDestination(target, "cache file");
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error().message, refusal);
        EXPECT_FALSE(checkNameFits(target, "cache file").ok());
    }
    setAtomicWriteBeforeRenameHook(nullptr);
    EXPECT_TRUE(checkNameFits(dir.file(std::string(255, 'e'))).ok());
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
}

// A folder whose file system states less than it takes, as NTFS and exFAT do for names of CJK
// characters (they count UTF-16 units): `statedLimit` is what it states, the disk below what it takes.
class FolderStating {
  public:
    FolderStating(size_t statedLimit, std::optional<size_t> takenLimit = std::nullopt,
                  int refusal = ENAMETOOLONG) {
        setNameLimitTestHooks(
            {.statedLimit = [statedLimit](const fs::path&) { return statedLimit; },
             .takenLimit = takenLimit ? std::function<size_t(const fs::path&)>(
                                            [limit = *takenLimit](const fs::path&) { return limit; })
                                      : nullptr,
             .refusal = refusal});
    }
    ~FolderStating() { setNameLimitTestHooks({}); }
    FolderStating(const FolderStating&) = delete;
    FolderStating& operator=(const FolderStating&) = delete;
};

// The folder itself is asked, past the limit it states too: a name it takes is written; one it refuses
// is refused with the limit it states. An entry already at the name is never touched by the asking,
// and a folder not made yet is answered by the nearest one that is.
TEST(Destination, ANamePastTheStatedLimitIsAskedOfTheFolder) {
    testsupport::TempDir dir;
    const FolderStating folder(100);
    const fs::path taken = dir.file(testsupport::cjkName(60));  // 180 bytes
    ASSERT_TRUE(checkNameFits(taken, "output file").ok());
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
    size_t partialName = 0;
    setAtomicWriteBeforeRenameHook([&](const fs::path& partial) -> Status {
        partialName = partial.filename().native().size();
        return {};
    });
    const Status written = atomicWriteFile(taken, std::string_view("x"));
    setAtomicWriteBeforeRenameHook(nullptr);
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_EQ(contents(taken), "x");
    EXPECT_LE(partialName, 100u);

    // The file there is the asking's answer: it stays as it was.
    struct stat before {};
    ASSERT_EQ(::lstat(taken.c_str(), &before), 0);
    ASSERT_TRUE(checkNameFits(taken).ok());
    struct stat after {};
    ASSERT_EQ(::lstat(taken.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(contents(taken), "x");

    EXPECT_TRUE(checkNameFits(dir.file("missing") / testsupport::cjkName(60)).ok());
    for (const fs::path& refused :
         {dir.file(std::string(256, 'r')), dir.file("missing") / std::string(256, 'm')}) {
        const Status checked = checkDestination(refused, "output file");
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error().message, "The output file \"" + refused.string() +
                                               "\" has a name longer than its folder allows (100 bytes).");
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{taken.filename().string()});
}

// The folder is asked about a name without anything being made at the name itself, which a process
// watching the folder could take in the moment between the making and the removal: names past and
// within the limit it states, taken or not, and in a folder not made yet.
TEST(Destination, TheFolderIsAskedWithoutMakingAnythingAtTheName) {
    testsupport::TempDir dir;
    const FolderStating folder(100);
    const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(::inotify_add_watch(watch.get(), dir.path().c_str(), IN_CREATE), 0);
    const std::vector<fs::path> targets{dir.file("movie.mov"), dir.file(testsupport::cjkName(60)),
                                        dir.file(std::string(256, 'r')),
                                        dir.file("missing") / testsupport::cjkName(60)};
    for (const fs::path& target : targets) (void)checkDestination(target, "output file");

    std::vector<std::string> made;
    alignas(inotify_event) char events[1 << 16];
    for (ssize_t length; (length = ::read(watch.get(), events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            made.emplace_back(event->len ? event->name : "");
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    EXPECT_FALSE(made.empty()) << "the folder was not asked";
    for (const fs::path& target : targets) {
        EXPECT_EQ(std::count(made.begin(), made.end(), target.filename().string()), 0) << target;
        EXPECT_EQ(std::count(made.begin(), made.end(), target.parent_path().filename().string()), 0)
            << target;
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
}

// A name the folder refuses for another reason than its length (a server behind sshfs answers "Bad
// message", vfat through FUSE "Operation not permitted" for characters it does not hold), or as too
// long although it is within what its file system states (a FUSE disk that states 255 bytes may take
// 100), is refused before any write, with the disk's own reason and the caller's path.
TEST(Destination, ANameTheFolderRefusesForAnyReasonIsRefusedWithItsReason) {
    struct Case {
        int refusal;
        size_t length;
        std::string ending;  // empty: taken
    };
    const std::vector<Case> cases{
        {ENAMETOOLONG, 101, "has a name longer than its folder allows (100 bytes)."},
        {EBADMSG, 101, "has a name its folder refuses: Bad message."},
        {EPERM, 101, "has a name its folder refuses: Operation not permitted."},
        {EBADMSG, 80, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strerrorname_np(c.refusal)) + " / " + std::to_string(c.length));
        testsupport::TempDir dir;
        const FolderStating folder(255, 100, c.refusal);
        const fs::path target = dir.file(std::string(c.length - 4, 'n') + ".env");
        bool written = false;
        setAtomicWriteBeforeRenameHook([&](const fs::path&) -> Status {
            written = true;
            return {};
        });
        const Status status = atomicWriteFile(target, std::string_view("x"), "output file");
        setAtomicWriteBeforeRenameHook(nullptr);
        const Status checked = checkDestination(target, "output file");
        if (c.ending.empty()) {
            EXPECT_TRUE(status.ok()) << status.error().message;
            EXPECT_TRUE(checked.ok()) << checked.error().message;
            EXPECT_EQ(contents(target), "x");
            continue;
        }
        const std::string refusal = "The output file \"" + target.string() + "\" " + c.ending;
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().message, refusal);
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error().message, refusal);
        EXPECT_FALSE(written) << "the refusal came after the write";
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
    }
}

// The hidden entries beside a target fit what its folder takes: the limit it states (eCryptfs states
// 143), or less where it refuses that as too long (a file system through FUSE may state 255 and take
// 143). A name the check passes is written whole, and its leftovers are found by name.
TEST(HiddenNames, FitWhatTheFolderTakes) {
    for (const size_t stated : {143, 255}) {
        SCOPED_TRACE(stated);
        testsupport::TempDir dir;
        const FolderStating folder(stated, 143);
        const fs::path movie = dir.file(std::string(135, 'm') + ".mov");  // 139 bytes
        ASSERT_TRUE(checkNameFits(movie).ok());

        HiddenPartialFile partial(movie, "output file");
        EXPECT_LE(partial.path().filename().native().size(), 143u) << partial.path();
        EXPECT_TRUE(partial.path().filename().string().ends_with(".partial.mov")) << partial.path();
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{partial.path().filename().string()})
            << "the asking left its file";
        writeText(partial.path(), "movie");
        ASSERT_TRUE(partial.commit().ok());
        EXPECT_EQ(contents(movie), "movie");

        size_t partialName = 0;
        setAtomicWriteBeforeRenameHook([&](const fs::path& made) -> Status {
            partialName = made.filename().native().size();
            return {};
        });
        const fs::path cache = dir.file(std::string(139, 'c'));
        const Status written = atomicWriteFile(cache, std::string_view("cache"));
        setAtomicWriteBeforeRenameHook(nullptr);
        ASSERT_TRUE(written.ok()) << written.error().message;
        EXPECT_GT(partialName, 0u);
        EXPECT_LE(partialName, 143u);

        const fs::path out = dir.file(std::string(139, 'o'));
        auto staging = StagingFolder::create(out);
        ASSERT_TRUE(staging.ok()) << staging.error().message;
        EXPECT_LE((*staging)->path().filename().native().size(), 143u);
        ASSERT_TRUE((*staging)->writeFile("manifest.json", "{}").ok());
        ASSERT_TRUE((*staging)->commit().ok());
        staging.value().reset();
        EXPECT_EQ(contents(out / "manifest.json"), "{}");

        // A writer's partial file left behind is found by its target.
        const fs::path sound = dir.file(std::string(139, 's') + ".wav");
        const fs::path left = HiddenPartialFile(sound).path();
        writeText(left, "left");
        HiddenPartialFile::discardAllOf(sound);
        EXPECT_FALSE(fs::exists(left)) << left;
        EXPECT_EQ(namesIn(dir.path()),
                  (std::vector<std::string>{cache.filename().string(), movie.filename().string(),
                                            out.filename().string()}));
    }
}

TEST(Rename, NoReplaceRefusesAnExistingTarget) {
    testsupport::TempDir dir;
    writeText(dir.file("a"), "A");
    writeText(dir.file("b"), "B");
    const auto refused = renameNoReplace(dir.file("a"), dir.file("b"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "The file \"" + dir.file("b").string() + "\" already exists.");
    EXPECT_EQ(contents(dir.file("a")), "A");
    EXPECT_EQ(contents(dir.file("b")), "B");

    ASSERT_TRUE(renameNoReplace(dir.file("a"), dir.file("c")).ok());
    EXPECT_FALSE(fs::exists(dir.file("a")));
    EXPECT_EQ(contents(dir.file("c")), "A");
}

// A file system that answers `flagError` to renameat2's flags and `linkError` to link (0: links
// work), as network shares and cloud folders mounted through FUSE do; `beforeLinkAnswer` runs where
// another process could change the folder before the writer looks again, `afterLastLook` where it
// could between that look and the plain rename.
class FileSystemWithout {
  public:
    FileSystemWithout(int flagError, int linkError,
                      std::function<void(const fs::path&)> beforeLinkAnswer = {},
                      std::function<void(const fs::path&)> afterLastLook = {}) {
        setFileMoveTestHooks({.renameWithFlag = [flagError] { return flagError; },
                              .link =
                                  [linkError, before = std::move(beforeLinkAnswer)](const fs::path& to) {
                                      if (before) before(to);
                                      return linkError;
                                  },
                              .afterLastLook = std::move(afterLastLook)});
    }
    ~FileSystemWithout() { setFileMoveTestHooks({}); }
    FileSystemWithout(const FileSystemWithout&) = delete;
    FileSystemWithout& operator=(const FileSystemWithout&) = delete;
};

// A staging folder for `target` filled and moved, where an entry has appeared by the move.
void expectStagedFolderRefused(const fs::path& target) {
    auto staging = StagingFolder::create(target);
    ASSERT_TRUE(staging.ok()) << staging.error().message;
    writeText((*staging)->path() / "movie", "m");
    const Status moved = (*staging)->commit();
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().message, "The file \"" + target.string() + "\" already exists.");
}

// Whatever the file system answers for the flag and the link it lacks, a new file, a replaced one
// and a staging folder all reach their names.
TEST(FileMove, WithoutRenameFlagsOrHardLinksEveryWriterStillFinishes) {
    for (const int flagError : {EINVAL, ENOSYS, EOPNOTSUPP}) {
        for (const int linkError : {0, EPERM, EMLINK, EXDEV, EINVAL, ENOSYS, EOPNOTSUPP}) {
            SCOPED_TRACE(std::string(strerrorname_np(flagError)) + " / " +
                         (linkError ? strerrorname_np(linkError) : "links"));
            testsupport::TempDir dir;
            FileSystemWithout fileSystem(flagError, linkError);

            ASSERT_TRUE(atomicWriteFile(dir.file("new.env"), std::string_view("new")).ok());
            writeText(dir.file("old.env"), "old");
            ASSERT_TRUE(atomicWriteFile(dir.file("old.env"), std::string_view("replaced")).ok());
            HiddenPartialFile partial(dir.file("movie.mov"), "output file");
            writeText(partial.path(), "movie");
            const Status committed = partial.commit();
            ASSERT_TRUE(committed.ok()) << committed.error().message;
            writeText(dir.file("segment"), "segment");
            ASSERT_TRUE(renameNoReplace(dir.file("segment"), dir.file("screen.mov")).ok());
            auto staging = StagingFolder::create(dir.file("Out"));
            ASSERT_TRUE(staging.ok());
            writeText((*staging)->path() / "manifest", "manifest");
            const Status moved = (*staging)->commit();
            ASSERT_TRUE(moved.ok()) << moved.error().message;
            staging.value().reset();

            EXPECT_EQ(contents(dir.file("new.env")), "new");
            EXPECT_EQ(contents(dir.file("old.env")), "replaced");
            EXPECT_EQ(contents(dir.file("movie.mov")), "movie");
            EXPECT_EQ(contents(dir.file("screen.mov")), "segment");
            EXPECT_EQ(contents(dir.file("Out") / "manifest"), "manifest");
            EXPECT_EQ(namesIn(dir.path()),
                      (std::vector<std::string>{"Out", "movie.mov", "new.env", "old.env", "screen.mov"}));
        }
    }
}

// Only an answer that says the file system lacks the call leads to the plain rename; any other
// failure of the link is the move's failure, and the finished file stays where it was.
TEST(FileMove, AFailingLinkIsNoReasonForThePlainRename) {
    testsupport::TempDir dir;
    FileSystemWithout fileSystem(EINVAL, EIO);
    HiddenPartialFile partial(dir.file("movie.mov"));
    writeText(partial.path(), "movie");
    const Status committed = partial.commit();
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error().message, "Could not move the finished file to " +
                                             dir.file("movie.mov").string() + ": Input/output error");
    EXPECT_EQ(contents(partial.path()), "movie");
    writeText(dir.file("segment"), "s");
    const Status renamed = renameNoReplace(dir.file("segment"), dir.file("screen.mov"));
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().message, "The file \"" + dir.file("segment").string() +
                                           "\" could not be renamed to \"" + dir.file("screen.mov").string() +
                                           "\": Input/output error.");
    partial.discard();
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"segment"});
}

// Without the flag and the link, the writer looks at the target again just before the plain rename:
// an entry that appeared since its first look is seen there. What is not a regular file stays as it
// is; a regular file is replaced, as it would have been had it been there at the first look.
TEST(FileMove, WithoutRenameFlagsOrHardLinksAnEntryThatAppearsMeanwhileIsSeen) {
    testsupport::TempDir dir;
    {
        FileSystemWithout fileSystem(EINVAL, EPERM,
                                     [](const fs::path& to) { EXPECT_EQ(::mkfifo(to.c_str(), 0600), 0); });
        const Status written = atomicWriteFile(dir.file("cache.env"), std::string_view("new"), "cache file");
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().message,
                  "The cache file \"" + dir.file("cache.env").string() + "\" is not a regular file.");
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.file("cache.env"))));
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"cache.env"});
    }
    {
        FileSystemWithout fileSystem(EINVAL, EPERM, [](const fs::path& to) {
            if (!fs::exists(to)) writeText(to, "another writer's");
        });
        ASSERT_TRUE(atomicWriteFile(dir.file("state.json"), std::string_view("ours")).ok());
        EXPECT_EQ(contents(dir.file("state.json")), "ours");
    }
    {
        // A folder is never linked: an empty folder there by the last look is refused.
        setFileMoveTestHooks({.renameWithFlag =
                                  [&] {
                                      fs::create_directory(dir.file("Out"));
                                      return EINVAL;
                                  },
                              .link = {},
                              .afterLastLook = {}});
        expectStagedFolderRefused(dir.file("Out"));
        setFileMoveTestHooks({});
        EXPECT_TRUE(fs::is_empty(dir.file("Out")));
    }
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"Out", "cache.env", "state.json"}));
}

// Without the flag and the link, an entry can still appear between the last look and the plain
// rename. A folder there refuses a file (EISDIR): each writer then refuses the output as it would
// have at the look, and the folder stays as it was.
TEST(FileMove, WithoutRenameFlagsOrHardLinksAFolderThatAppearsAfterTheLastLookIsRefused) {
    testsupport::TempDir dir;
    FileSystemWithout fileSystem(EINVAL, EPERM, {}, [](const fs::path& target) {
        fs::remove(target);
        fs::create_directory(target);
    });
    const auto refusal = [](const fs::path& target, const std::string& description) {
        return "The " + description + " \"" + target.string() + "\" is not a regular file.";
    };

    const Status cache = atomicWriteFile(dir.file("new.env"), std::string_view("new"), "cache file");
    ASSERT_FALSE(cache.ok());
    EXPECT_EQ(cache.error().message, refusal(dir.file("new.env"), "cache file"));
    // A regular file at the look, a folder at the rename.
    writeText(dir.file("old.env"), "old");
    const Status replaced = atomicWriteFile(dir.file("old.env"), std::string_view("new"), "cache file");
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().message, refusal(dir.file("old.env"), "cache file"));
    HiddenPartialFile partial(dir.file("movie.mov"), "output file");
    writeText(partial.path(), "movie");
    const Status committed = partial.commit();
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error().message, refusal(dir.file("movie.mov"), "output file"));
    EXPECT_EQ(contents(partial.path()), "movie");
    partial.discard();
    writeText(dir.file("segment"), "segment");
    const Status renamed = renameNoReplace(dir.file("segment"), dir.file("screen.mov"));
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().message,
              "The file \"" + dir.file("screen.mov").string() + "\" already exists.");
    EXPECT_EQ(contents(dir.file("segment")), "segment");

    for (const char* folder : {"movie.mov", "new.env", "old.env", "screen.mov"})
        EXPECT_TRUE(fs::is_directory(dir.file(folder)) && fs::is_empty(dir.file(folder))) << folder;
    EXPECT_EQ(namesIn(dir.path()),
              (std::vector<std::string>{"movie.mov", "new.env", "old.env", "screen.mov", "segment"}));
}

// Without the flag, a staging folder is renamed whole once the last look finds nothing there. What
// appears after the look is refused by the rename of a folder itself (a file, a link, a folder that
// holds anything) and stays as it was; only an empty folder that appears in that moment is replaced,
// as no file system without the flag can refuse it without making the folder first.
TEST(StagingFolder, WithoutRenameFlagsWhatAppearsAfterTheLastLookIsRefusedButAnEmptyFolder) {
    testsupport::TempDir dir;
    fs::create_directory(dir.file("elsewhere"));
    const std::function<void(const fs::path&)> plant[] = {
        [](const fs::path& target) { writeText(target, "another writer's"); },
        [&](const fs::path& target) { fs::create_directory_symlink(dir.file("elsewhere"), target); },
        [](const fs::path& target) {
            fs::create_directory(target);
            writeText(target / "kept", "kept");
        },
    };
    for (const auto& planting : plant) {
        FileSystemWithout fileSystem(EINVAL, EPERM, {}, planting);
        expectStagedFolderRefused(dir.file("Out"));
        EXPECT_NE(fs::symlink_status(dir.file("Out")).type(), fs::file_type::not_found);
        EXPECT_FALSE(fs::exists(dir.file("Out") / "movie"));
        fs::remove_all(dir.file("Out"));
    }
    EXPECT_EQ(namesIn(dir.file("elsewhere")), std::vector<std::string>{});

    FileSystemWithout fileSystem(EINVAL, EPERM, {},
                                 [](const fs::path& target) { fs::create_directory(target); });
    auto staging = StagingFolder::create(dir.file("Out"));
    ASSERT_TRUE(staging.ok());
    ASSERT_TRUE((*staging)->writeFile("movie", "m").ok());
    const Status moved = (*staging)->commit();
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    EXPECT_EQ(contents(dir.file("Out") / "movie"), "m");
}

// A bake's folder is absent or whole at every moment on a file system without the flag: a process
// killed at any step of the move leaves nothing at the target or the whole folder, and a rerun then
// finishes.
TEST(StagingFolder, WithoutRenameFlagsAKillDuringTheMoveLeavesTheTargetAbsentOrWhole) {
    for (int killedAt = 1; killedAt <= 3; ++killedAt) {
        SCOPED_TRACE("killed at look " + std::to_string(killedAt));
        testsupport::TempDir dir;
        const fs::path target = dir.file("Out");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int looks = 0;
            FileSystemWithout fileSystem(EINVAL, EPERM, {}, [&](const fs::path&) {
                if (++looks == killedAt) ::raise(SIGKILL);
            });
            auto staging = StagingFolder::create(target);
            if (!staging || !(*staging)->writeFile("movie", "m") ||
                !(*staging)->writeFile("manifest", "{}") || !(*staging)->commit())
                ::_exit(1);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ASSERT_TRUE(finished || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL));
        if (finished) {
            EXPECT_EQ(namesIn(target), (std::vector<std::string>{"manifest", "movie"}));
            continue;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "a half-moved folder";
        FileSystemWithout fileSystem(EINVAL, EPERM);
        auto rerun = StagingFolder::create(target);
        ASSERT_TRUE(rerun.ok());
        ASSERT_TRUE((*rerun)->writeFile("movie", "m").ok());
        ASSERT_TRUE((*rerun)->writeFile("manifest", "{}").ok());
        const Status moved = (*rerun)->commit();
        ASSERT_TRUE(moved.ok()) << moved.error().message;
        EXPECT_EQ(namesIn(target), (std::vector<std::string>{"manifest", "movie"}));
    }
}

// Another process that moves a staging folder aside and puts a link to a folder of its own at its
// name, before the filling or in the moment before the move, never has anything written into its
// folder or the link made the output: the writer fills the folder it holds, and the move fails,
// naming the target, with the link back where it was put.
TEST(StagingFolder, ASwappedStagingFolderIsNeverWrittenThroughNorMovedIntoPlace) {
    for (const bool atTheMove : {false, true}) {
        for (const int flagError : {0, EINVAL}) {
            SCOPED_TRACE(std::string(atTheMove ? "at the move" : "once made") +
                         (flagError ? ", without rename flags" : ""));
            testsupport::TempDir dir;
            fs::create_directory(dir.file("victim"));
            writeText(dir.file("victim") / "movie", "the victim's");
            const fs::path target = dir.file("Out");
            auto staging = StagingFolder::create(target);
            ASSERT_TRUE(staging.ok());
            const fs::path staged = (*staging)->path();
            const auto swap = [&] {
                fs::rename(staged, dir.file("aside"));
                fs::create_directory_symlink(dir.file("victim"), staged);
            };
            if (!atTheMove) swap();
            ASSERT_TRUE((*staging)->writeFile("movie", "ours").ok());
            ASSERT_TRUE((*staging)->writeFile("manifest", "{}").ok());
            bool swapped = !atTheMove;
            setFileMoveTestHooks({.renameWithFlag =
                                      [&] {
                                          if (!swapped) swap();
                                          swapped = true;
                                          return flagError;
                                      },
                                  .link = {},
                                  .afterLastLook = {}});
            const Status moved = (*staging)->commit();
            setFileMoveTestHooks({});
            ASSERT_FALSE(moved.ok());
            EXPECT_EQ(moved.error().message, "The folder \"" + target.string() +
                                                 "\" could not be created: another process replaced its "
                                                 "staging folder.");
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
            EXPECT_TRUE(fs::is_symlink(staged));
            EXPECT_EQ(namesIn(dir.file("victim")), std::vector<std::string>{"movie"});
            EXPECT_EQ(contents(dir.file("victim") / "movie"), "the victim's");
            EXPECT_EQ(contents(dir.file("aside") / "movie"), "ours");
            staging.value().reset();
            // The writer's own folder is emptied wherever it went; the other's entries stay.
            EXPECT_EQ(namesIn(dir.file("aside")), std::vector<std::string>{});
            EXPECT_TRUE(fs::is_symlink(staged));
        }
    }
}

// Another process that swaps the partial file for a link between the writer's last look and the move
// (or the link that stands in for it) never makes the link the target: the entry that took the name
// is checked to be the file made. Where the exchange rename exists, both go back where they were and
// the old target stays; without it, the link is removed. What the link points to is never touched.
TEST(FileMove, AnEntrySwappedInJustBeforeTheMoveNeverBecomesTheTarget) {
    struct FileSystem {
        const char* name;
        int flagError, linkError;
    };
    for (const FileSystem fileSystem :
         {FileSystem{"flags", 0, 0}, FileSystem{"links", EINVAL, 0}, FileSystem{"plain", EINVAL, EPERM}}) {
        for (const bool existing : {true, false}) {
            for (const bool small : {true, false}) {
                SCOPED_TRACE(std::string(fileSystem.name) + (existing ? ", over a file" : ", new") +
                             (small ? ", atomicWriteFile" : ", HiddenPartialFile"));
                testsupport::TempDir dir;
                const fs::path target = dir.file("out.env"), victim = dir.file("victim");
                writeText(victim, "victim");
                if (existing) writeText(target, "old");
                fs::path partialPath;
                bool swapped = false;
                const auto swap = [&] {
                    if (swapped || partialPath.empty()) return;
                    swapped = true;
                    ASSERT_EQ(::unlink(partialPath.c_str()), 0);
                    ASSERT_EQ(::symlink(victim.c_str(), partialPath.c_str()), 0);
                };
                setFileMoveTestHooks({.renameWithFlag =
                                          [&] {
                                              if (fileSystem.flagError == 0) swap();
                                              return fileSystem.flagError;
                                          },
                                      .link =
                                          [&](const fs::path&) {
                                              swap();
                                              return fileSystem.linkError;
                                          },
                                      .afterLastLook = [&](const fs::path&) { swap(); }});
                Status status;
                if (small) {
                    setAtomicWriteBeforeRenameHook([&](const fs::path& partial) -> Status {
                        partialPath = partial;
                        return {};
                    });
                    status = atomicWriteFile(target, std::string_view("new"));
                    setAtomicWriteBeforeRenameHook(nullptr);
                } else {
                    HiddenPartialFile partial(target);
                    partialPath = partial.path();
                    MadeFile file = partial.file();
                    ASSERT_TRUE(file.ok());
                    ASSERT_EQ(::write(file.value().get(), "new", 3), 3);
                    status = partial.commit();
                }
                setFileMoveTestHooks({});
                EXPECT_TRUE(swapped);
                ASSERT_FALSE(status.ok());
                EXPECT_EQ(status.error().message, "Could not move the finished file to " + target.string() +
                                                      ": No such file or directory");
                EXPECT_EQ(contents(victim), "victim");
                EXPECT_FALSE(fs::is_symlink(target));
                // Without the exchange, the plain rename has put the link over the old file.
                if (existing && fileSystem.flagError == 0)
                    EXPECT_EQ(contents(target), "old");
                else
                    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
                EXPECT_EQ(namesIn(dir.path()), (existing && fileSystem.flagError == 0
                                                    ? std::vector<std::string>{"out.env", "victim"}
                                                    : std::vector<std::string>{"victim"}));
            }
        }
    }
}

// A lone recorded segment moved into place is checked the same way: a link put at its name between
// the look and the move never takes the target's name, on any file system.
TEST(FileMove, ASegmentSwappedForALinkJustBeforeItsMoveNeverBecomesTheTarget) {
    for (const auto& [flagError, linkError] :
         {std::pair{0, 0}, std::pair{EINVAL, 0}, std::pair{EINVAL, EPERM}}) {
        SCOPED_TRACE("flags " + std::to_string(flagError) + ", links " + std::to_string(linkError));
        testsupport::TempDir dir;
        const fs::path segment = dir.file("segment"), target = dir.file("screen.mov"),
                       victim = dir.file("victim");
        writeText(segment, "recorded");
        writeText(victim, "victim");
        bool swapped = false;
        const auto swap = [&] {
            if (std::exchange(swapped, true)) return;
            ASSERT_EQ(::rename(segment.c_str(), dir.file("taken").c_str()), 0);
            ASSERT_EQ(::symlink(victim.c_str(), segment.c_str()), 0);
        };
        setFileMoveTestHooks({.renameWithFlag =
                                  [&] {
                                      if (flagError == 0) swap();
                                      return flagError;
                                  },
                              .link =
                                  [&](const fs::path&) {
                                      swap();
                                      return linkError;
                                  },
                              .afterLastLook = [&](const fs::path&) { swap(); }});
        const Status moved = renameNoReplace(segment, target);
        setFileMoveTestHooks({});
        EXPECT_TRUE(swapped);
        ASSERT_FALSE(moved.ok());
        EXPECT_EQ(moved.error().message,
                  "Could not move the finished file to " + target.string() + ": No such file or directory");
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        EXPECT_EQ(contents(victim), "victim");
    }
}

// Without the exchange rename, a replace is one plain rename: a writer killed just before it leaves
// the old file whole at the target's name. Only where that rename is known to misbehave (ntfs-3g) is
// the old file moved aside first, and a link another process puts at that hidden name is never moved
// to the target. Each writer is a program of its own, on a file system without renameat2's flags and
// hard links, beside a process that acts just before its partial file's move.
TEST(FileMove, AReplaceWithoutTheExchangeLeavesAWholeFileAtTheName) {
    testsupport::TempDir dir;
    const fs::path target = dir.file("state.json"), victim = dir.file("victim");
    writeText(target, "old");
    writeText(victim, "victim");
    const auto write = [&](testsupport::PartialFileRace race, bool ntfs) {
        std::vector<std::string> argv{testing::helperProgram().string(), "atomic-write", target.string(),
                                      "new"};
        if (ntfs) argv.push_back("ntfs");
        return testsupport::runProgram(argv, testsupport::racingPartialFileMoves(race, victim, true));
    };

    // What a writer killed leaves under hidden names, read and removed.
    const auto hidden = [&] {
        std::vector<std::string> left;
        for (const std::string& name : namesIn(dir.path())) {
            if (name[0] != '.') continue;
            left.push_back(contents(dir.file(name)));
            fs::remove(dir.file(name));
        }
        std::sort(left.begin(), left.end());
        return left;
    };

    const testsupport::ProgramRun killed = write(testsupport::PartialFileRace::kill, false);
    EXPECT_EQ(killed.code, 128 + SIGKILL) << killed.err;
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(hidden(), std::vector<std::string>{"new"});

    const testsupport::ProgramRun killedOnNtfs = write(testsupport::PartialFileRace::kill, true);
    EXPECT_EQ(killedOnNtfs.code, 128 + SIGKILL) << killedOnNtfs.err;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(hidden(), (std::vector<std::string>{"new", "old"}));

    writeText(target, "old");
    const testsupport::ProgramRun swapped = write(testsupport::PartialFileRace::swap, true);
    EXPECT_EQ(swapped.code, 1);
    EXPECT_EQ(swapped.err,
              "Could not move the finished file to " + target.string() + ": No such file or directory\n");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(contents(victim), "victim");
}

// sshfs of a local folder has none of renameat2's flags and numbers a new link apart from its source
// (`ln a b` gives two inode numbers): a link there is never known as the file made. New files still
// reach their names there, as replaced ones and folders do, and nothing hidden is left beside them.
TEST(FileMove, OnSshfsNewFilesReachTheirNamesAsReplacedOnesDo) {
    const testsupport::FuseFolder share(testsupport::FuseFolder::Kind::sshfs);
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    writeText(share.source() / "old.env", "old");
    writeText(share.source() / "segment", "segment");
    const fs::path on = share.folder();
    const std::string helper = testing::helperProgram().string();
    const std::vector<std::vector<std::string>> writes{
        {helper, "atomic-write", (on / "new.env").string(), "new"},
        {helper, "atomic-write", (on / "old.env").string(), "replaced"},
        {helper, "rename-no-replace", (on / "segment").string(), (on / "screen.mov").string()},
        {helper, "staging", (on / "Out").string(), "manifest", "manifest"},
    };
    for (const auto& write : writes) {
        const testsupport::ProgramRun run = share.run(write);
        EXPECT_EQ(run.code, 0) << write[1] << " " << write[2] << ": " << run.err;
    }
    EXPECT_EQ(contents(share.source() / "new.env"), "new");
    EXPECT_EQ(contents(share.source() / "old.env"), "replaced");
    EXPECT_EQ(contents(share.source() / "screen.mov"), "segment");
    EXPECT_EQ(contents(share.source() / "Out" / "manifest"), "manifest");
    EXPECT_EQ(namesIn(share.source()), (std::vector<std::string>{"Out", "new.env", "old.env", "screen.mov"}));
}

// There the link a move makes where nothing is is kept while its source is still the file moved:
// no look at the name and plain rename follow it, between which another's file that came to the name
// would be replaced (another process plants one at the moment of any plain rename).
TEST(FileMove, OnSshfsAMoveWhereNothingIsKeepsItsLinkRatherThanLookingAndRenaming) {
    const testsupport::FuseFolder share(testsupport::FuseFolder::Kind::sshfs);
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    const std::string partial = ".segment.00000000.partial";
    writeText(share.source() / partial, "segment");
    std::vector<std::string> words = share.launcher();
    words.insert(words.end(),
                 {testing::helperProgram().string(), "rename-no-replace", (share.folder() / partial).string(),
                  (share.folder() / "screen.mov").string()});
    const testsupport::ProgramRun run = testsupport::runProgram(
        words, testsupport::racingPartialFileMoves(testsupport::PartialFileRace::plant, share.folder()));
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(contents(share.source() / "screen.mov"), "segment");
    EXPECT_EQ(namesIn(share.source()), std::vector<std::string>{"screen.mov"});
}

// A folder's move counts only once what it held is at its name in the target, of the size written:
// a file lost or cut short in the move (fusefat loses all a renamed folder holds) fails the move,
// naming the folder asked for, and what is left of it goes.
TEST(StagingFolder, AMoveThatLosesWhatTheFolderHeldFailsNamingTheFolder) {
    const std::function<void(const fs::path&)> losses[] = {
        [](const fs::path& file) { fs::remove(file); },
        [](const fs::path& file) { fs::resize_file(file, 1); },
    };
    for (const auto& lose : losses) {
        testsupport::TempDir dir;
        auto staging = StagingFolder::create(dir.file("Out"));
        ASSERT_TRUE(staging.ok()) << staging.error().message;
        ASSERT_TRUE((*staging)->writeFile("movie", "movie").ok());
        ASSERT_TRUE((*staging)->writeFile("manifest", "manifest").ok());
        const fs::path lost = (*staging)->path() / "movie";
        FileSystemWithout fileSystem(EINVAL, EPERM, {}, [&](const fs::path&) { lose(lost); });
        const Status moved = (*staging)->commit();
        ASSERT_FALSE(moved.ok());
        EXPECT_EQ(moved.error().message,
                  "The folder \"" + dir.file("Out").string() +
                      "\" could not be created: its file system lost \"movie\" when the "
                      "folder was moved into place.");
        staging.value().reset();
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
    }

    const testsupport::FuseFolder fat(testsupport::FuseFolder::Kind::fusefat);
    if (!fat.unavailable().empty()) GTEST_SKIP() << fat.unavailable();
    const fs::path out = fat.folder() / "Out";
    const testsupport::ProgramRun run =
        fat.run({testing::helperProgram().string(), "staging", out.string(), "manifest", "manifest"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err,
              "The folder \"" + out.string() +
                  "\" could not be created: its file system lost \"manifest\" when the folder was moved "
                  "into place.\n");
    const testsupport::ProgramRun listed = fat.run({"ls", "-A", fat.folder().string()});
    EXPECT_EQ(listed.out, "") << listed.err;
}

// Every descriptor of the process in use but `free`, from its making to its end, by lowering the
// limit on them to what is open and filling what is left below it with /dev/null.
class DescriptorsUsedUp {
  public:
    explicit DescriptorsUsedUp(int free) {
        ::getrlimit(RLIMIT_NOFILE, &limit_);
        int highest = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        rlimit lowered = limit_;
        lowered.rlim_cur = rlim_t(highest) + 1 + 16;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
        for (int i = 0; i < free && !held_.empty(); ++i) {
            ::close(held_.back());
            held_.pop_back();
        }
    }
    ~DescriptorsUsedUp() {
        for (const int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &limit_);
    }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  private:
    rlimit limit_{};
    std::vector<int> held_;
};

// A folder moved into place is the output: where it cannot be looked at afterwards (no descriptor
// free, no memory), nothing is known to be lost, and nothing of it is removed, then or when the
// staging folder goes.
TEST(StagingFolder, AMovedFolderThatCannotBeLookedAtIsKept) {
    for (const int free : {0, 1}) {
        SCOPED_TRACE(std::to_string(free) + " descriptors free after the move");
        testsupport::TempDir dir;
        auto staging = StagingFolder::create(dir.file("Out"));
        ASSERT_TRUE(staging.ok()) << staging.error().message;
        ASSERT_TRUE((*staging)->writeFile("movie", "movie").ok());
        ASSERT_TRUE((*staging)->writeFile("manifest", "manifest").ok());
        // The last look before the rename, which needs no descriptor, on a file system without the
        // rename that refuses an entry.
        std::optional<DescriptorsUsedUp> usedUp;
        Status moved;
        {
            FileSystemWithout fileSystem(EINVAL, EPERM, {}, [&](const fs::path&) { usedUp.emplace(free); });
            moved = (*staging)->commit();
            usedUp.reset();
        }
        EXPECT_TRUE(moved.ok()) << moved.error().message;
        staging.value().reset();
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"Out"});
        EXPECT_EQ(contents(dir.file("Out") / "movie"), "movie");
        EXPECT_EQ(contents(dir.file("Out") / "manifest"), "manifest");
    }

    // Memory that runs out for good at any allocation of a staging folder's making, filling and move:
    // the target is whole or absent, and no staging folder is left.
    testsupport::TempDir dir;
    int run = 0;
    const size_t failures = testsupport::eachAllocationFailing(
        [&] {
            const fs::path target = dir.file("Out" + std::to_string(++run));
            auto staging = StagingFolder::create(target);
            if (!staging) return;
            if (!(*staging)->writeFile("movie", "movie") || !(*staging)->writeFile("manifest", "manifest"))
                return;
            (void)(*staging)->commit();
        },
        [&](bool, bool) {
            for (const std::string& name : namesIn(dir.path())) {
                SCOPED_TRACE("run " + std::to_string(run) + ": " + name);
                EXPECT_FALSE(name.starts_with(".")) << "a staging folder left";
                if (!name.starts_with(".")) {
                    EXPECT_EQ(namesIn(dir.file(name)), (std::vector<std::string>{"manifest", "movie"}));
                    EXPECT_EQ(contents(dir.file(name) / "movie"), "movie");
                }
                fs::remove_all(dir.file(name));
            }
        },
        0, true);
    EXPECT_GT(failures, 0u);
}

TEST(CreateExclusive, RefusesAnExistingName) {
    testsupport::TempDir dir;
    auto first = createExclusive(dir.file("lock"));
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(::write(first->get(), "x", 1), 1);
    auto second = createExclusive(dir.file("lock"));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message, "The file \"" + dir.file("lock").string() + "\" already exists.");
    EXPECT_EQ(contents(dir.file("lock")), "x");
}

TEST(RemoveFileOnly, RemovesFilesAndLinksButNeverFoldersOrLinkTargets) {
    testsupport::TempDir dir;
    writeText(dir.file("file"), "f");
    writeText(dir.file("pointee"), "p");
    fs::create_symlink(dir.file("pointee"), dir.file("link"));
    fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    fs::create_directory(dir.file("folder"));
    fs::create_directory_symlink(dir.file("folder"), dir.file("folder-link"));

    struct Case {
        const char* name;
        bool ok;
    };
    for (const Case& c : {Case{"file", true}, Case{"link", true}, Case{"dangling", true},
                          Case{"folder-link", true}, Case{"missing", true}, Case{"folder", false}}) {
        const auto status = removeFileOnly(dir.file(c.name));
        EXPECT_EQ(status.ok(), c.ok) << c.name;
        EXPECT_EQ(fs::symlink_status(dir.file(c.name)).type() == fs::file_type::not_found, c.ok) << c.name;
    }
    EXPECT_EQ(contents(dir.file("pointee")), "p");
    EXPECT_TRUE(fs::is_directory(dir.file("folder")));
}

TEST(HiddenPartialFile, SitsHiddenBesideItsTargetUntilCommitted) {
    testsupport::TempDir dir;
    const auto target = dir.file("movie.mp4");
    writeText(target, "old");
    HiddenPartialFile partial(target);
    EXPECT_EQ(partial.path().parent_path(), dir.path());
    writeText(partial.path(), "new");
    writeText(partial.path().string() + "-journal", "a writer's side file");
    EXPECT_EQ(contents(target), "old");
    ASSERT_TRUE(partial.commit().ok());
    EXPECT_EQ(contents(target), "new");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"movie.mp4"});
    EXPECT_FALSE(partial.commit().ok());
}

// The partial file is made once, by its constructor, and held until it is committed: its name is
// never free for another process to put a link at, and its writer writes through the descriptor it
// was made with. A link put there all the same (by a process allowed to remove the file) is never
// moved into place.
TEST(HiddenPartialFile, IsMadeOnceAndWrittenThroughItsOwnDescriptor) {
    testsupport::TempDir dir;
    const fs::path victim = dir.file("victim");
    writeText(victim, "victim");
    const fs::path movie = dir.file("movie.mov"), sound = dir.file("sound.wav");
    {
        HiddenPartialFile partial(movie, "output file");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(partial.path())));
        EXPECT_NE(::symlink(victim.c_str(), partial.path().c_str()), 0);
        MadeFile file = partial.file();
        ASSERT_TRUE(file.ok()) << strerror(file.error());
        ASSERT_EQ(::write(file.value().get(), "movie", 5), 5);
        ASSERT_TRUE(partial.commit().ok());
        EXPECT_EQ(contents(movie), "movie");
    }
    {
        HiddenPartialFile partial(sound, "output file");
        MadeFile file = partial.file();
        ASSERT_TRUE(file.ok());
        ASSERT_EQ(::unlink(partial.path().c_str()), 0);
        ASSERT_EQ(::symlink(victim.c_str(), partial.path().c_str()), 0);
        ASSERT_EQ(::write(file.value().get(), "sound", 5), 5);
        const Status committed = partial.commit();
        ASSERT_FALSE(committed.ok());
        EXPECT_EQ(committed.error().message,
                  "Could not move the finished file to " + sound.string() + ": No such file or directory");
    }
    {
        // Nor does a file of another's that took the name become the output.
        HiddenPartialFile partial(sound, "output file");
        ASSERT_EQ(::unlink(partial.path().c_str()), 0);
        writeText(partial.path(), "planted");
        EXPECT_FALSE(partial.commit().ok());
    }
    EXPECT_EQ(contents(victim), "victim");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"movie.mov", "victim"}));
    // Where the file could not be made, its writer hears why.
    const MadeFile missing = HiddenPartialFile(dir.file("missing") / "movie.mov").file();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), ENOENT);
}

TEST(HiddenPartialFile, NamesAHiddenSiblingWithAFreshUpperCaseTag) {
    struct Case {
        fs::path target;
        std::string before, after;
    };
    const std::vector<Case> cases{
        {"/out/a.mov", ".a.", ".partial.mov"},
        {"/out/clip", ".clip.", ".partial"},
        {"/out/take.tar.gz", ".take.tar.", ".partial.gz"},
        {"/out/odd.", ".odd..", ".partial"},
        {"/out/" + std::string(250, 'a') + ".wav", "." + std::string(237 - 4, 'a') + ".", ".partial.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HiddenPartialFile partial(c.target);
        EXPECT_EQ(partial.path().parent_path(), c.target.parent_path());
        EXPECT_TRUE(matchesHexName(partial.path().filename().string(), c.before, c.after)) << partial.path();
        partial.discard();
    }
    HiddenPartialFile first("/out/a.mov"), second("/out/a.mov");
    EXPECT_NE(first.path(), second.path());
}

TEST(HiddenPartialFile, ACommitThatFailsKeepsThePartialFileUntilDiscarded) {
    testsupport::TempDir dir;
    const fs::path target = dir.file("missing") / "movie.mp4";
    HiddenPartialFile partial(dir.file("movie.mp4"));
    writeText(partial.path(), "data");
    // The partial file of one folder moved into a folder that does not exist.
    const auto committed = replaceRegularFile(partial.path(), target, "output file");
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error().message,
              "Could not move the finished file to " + target.string() + ": No such file or directory");
    EXPECT_TRUE(fs::exists(partial.path()));
    partial.discard();
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
}

TEST(HiddenPartialFile, DiscardTakesThePartialFileAndItsSideFilesOnly) {
    testsupport::TempDir dir;
    HiddenPartialFile partial(dir.file("movie.mp4"));
    const std::string name = partial.path().filename().string();
    writeText(partial.path(), "partial");
    writeText(dir.file(name + "-journal"), "side file");
    writeText(dir.file("movie.mp4"), "the output");
    writeText(dir.file("other" + name), "not ours");
    // Entries that share the prefix but were never a writer's file: a folder, a FIFO, and what a link
    // points to.
    fs::create_directory(dir.file(name + ".d"));
    writeText(dir.file(name + ".d") / "inside", "kept");
    ASSERT_EQ(::mkfifo(dir.file(name + ".fifo").c_str(), 0600), 0);
    writeText(dir.file("target"), "kept");
    fs::create_symlink(dir.file("target"), dir.file(name + ".link"));

    partial.discard();

    EXPECT_EQ(namesIn(dir.path()),
              (std::vector<std::string>{name + ".d", name + ".fifo", "movie.mp4", "other" + name, "target"}));
    EXPECT_EQ(contents(dir.file("target")), "kept");
    EXPECT_EQ(contents(dir.file(name + ".d") / "inside"), "kept");
    EXPECT_EQ(contents(dir.file("movie.mp4")), "the output");
    // A folder that does not exist is no error.
    HiddenPartialFile(dir.file("missing") / "movie.mp4").discard();
}

TEST(HiddenPartialFile, IsRemovedWhenDiscardedOrDroppedButNotWhenMoved) {
    testsupport::TempDir dir;
    const auto target = dir.file("take");
    fs::path kept;
    {
        HiddenPartialFile dropped(target);
        writeText(dropped.path(), "d");
        HiddenPartialFile discarded(target);
        writeText(discarded.path(), "x");
        discarded.discard();
        EXPECT_FALSE(fs::exists(discarded.path()));

        HiddenPartialFile moved(target);
        writeText(moved.path(), "m");
        HiddenPartialFile owner(std::move(moved));
        kept = owner.path();
        EXPECT_TRUE(matchesHexName(kept.filename().string(), ".take.", ".partial"));
        EXPECT_TRUE(owner.commit().ok());
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"take"});
    EXPECT_EQ(contents(target), "m");
}

// A partial file made in a folder its writer holds open lives in that folder whatever its path comes
// to lead to: with the folder moved and a link to another put at its name, the file is still
// written, moved into place and discarded there, and nothing reaches the other folder. Messages name
// the path the writer was given.
TEST(HiddenPartialFile, InAHeldFolderStaysInThatFolder) {
    testsupport::TempDir dir;
    const fs::path folder = dir.file("take"), moved = dir.file("moved"), other = dir.file("other");
    fs::create_directory(folder);
    fs::create_directory(other);
    const UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    writeText(folder / "camera.mov", "old camera");

    HiddenPartialFile screen(held.get(), "screen.mov", folder / "screen.mov", "output file");
    HiddenPartialFile camera(held.get(), "camera.mov", folder / "camera.mov");
    HiddenPartialFile dropped(held.get(), "mic.wav", folder / "mic.wav");
    EXPECT_EQ(screen.target(), folder / "screen.mov");
    EXPECT_EQ(screen.path().parent_path(), folder);
    EXPECT_TRUE(matchesHexName(screen.path().filename().string(), ".screen.", ".partial.mov"));
    const std::string droppedName = dropped.path().filename().string();
    for (auto* partial : {&screen, &camera}) {
        MadeFile file = partial->file();
        ASSERT_TRUE(file.ok());
        ASSERT_EQ(::write(file.value().get(), "new", 3), 3);
    }
    fs::rename(folder, moved);
    fs::create_directory_symlink(other, folder);
    writeText(moved / (droppedName + "-journal"), "side file");

    ASSERT_TRUE(screen.commit().ok());
    ASSERT_TRUE(camera.commit().ok());
    dropped.discard();
    EXPECT_EQ(namesIn(moved), (std::vector<std::string>{"camera.mov", "screen.mov"}));
    EXPECT_EQ(contents(moved / "screen.mov") + contents(moved / "camera.mov"), "newnew");
    EXPECT_EQ(namesIn(other), std::vector<std::string>{});

    // Only a plain name is made there.
    for (const char* name : {"", ".", "..", "sub/movie.mov"}) {
        const MadeFile refused = HiddenPartialFile(held.get(), name, folder / "movie.mov").file();
        ASSERT_FALSE(refused.ok()) << name;
        EXPECT_EQ(refused.error(), EINVAL);
    }
    EXPECT_EQ(namesIn(moved), (std::vector<std::string>{"camera.mov", "screen.mov"}));
}

// What exists at the target and is not a regular file stays as it is, whichever writer finishes
// there; each refusal names the path.
TEST(Destination, WhatIsNotARegularFileIsNeverReplaced) {
    testsupport::TempDir dir;
    writeText(dir.file("pointee"), "pointee");
    struct Kind {
        std::string name;
        std::function<bool(const fs::path&)> make;
        const char* refusal;
    };
    const std::vector<Kind> kinds{
        {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, "is not a regular file."},
        {"folder", [](const fs::path& p) { return fs::create_directory(p); }, "is not a regular file."},
        {"socket",
         [](const fs::path& p) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             if (fd < 0 || p.native().size() >= sizeof address.sun_path) return false;
             p.native().copy(address.sun_path, sizeof address.sun_path - 1);
             const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
             ::close(fd);
             return bound;
         },
         "is not a regular file."},
        // A device node of the test's own (the null device's numbers): only root may make one.
        {"device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
         "is not a regular file."},
        {"link", [&](const fs::path& p) { return ::symlink(dir.file("pointee").c_str(), p.c_str()) == 0; },
         "is a symbolic link, not a regular file."},
        {"dangling-link",
         [&](const fs::path& p) { return ::symlink(dir.file("nowhere").c_str(), p.c_str()) == 0; },
         "is a symbolic link, not a regular file."},
    };
    struct Writer {
        const char* name;
        std::function<Status(const fs::path&)> write;
    };
    const std::vector<Writer> writers{
        {"check", [](const fs::path& target) { return checkDestination(target); }},
        {"atomic write",
         [](const fs::path& target) { return atomicWriteFile(target, std::string_view("new")); }},
        {"partial file",
         [](const fs::path& target) {
             HiddenPartialFile partial(target);
             writeText(partial.path(), "new");
             return partial.commit();
         }},
    };
    // The same on a file system without renameat2's flags and hard links.
    std::optional<FileSystemWithout> fileSystem;
    for (const bool lacking : {false, true}) {
        if (lacking) fileSystem.emplace(EINVAL, EPERM);
        for (const Kind& kind : kinds) {
            for (const Writer& writer : writers) {
                SCOPED_TRACE(kind.name + " / " + writer.name + (lacking ? " / without flags or links" : ""));
                const fs::path target = dir.file(kind.name);
                if (!kind.make(target)) {
                    EXPECT_EQ(kind.name, "device") << "could not make the " << kind.name;
                    continue;
                }
                struct stat before {};
                ASSERT_EQ(::lstat(target.c_str(), &before), 0);
                const Status status = writer.write(target);
                ASSERT_FALSE(status.ok());
                EXPECT_EQ(status.error().message,
                          "The file \"" + target.string() + "\" " + std::string(kind.refusal));
                struct stat after {};
                ASSERT_EQ(::lstat(target.c_str(), &after), 0);
                EXPECT_EQ(after.st_ino, before.st_ino);
                EXPECT_EQ((after.st_mode & S_IFMT), (before.st_mode & S_IFMT));
                EXPECT_EQ(contents(dir.file("pointee")), "pointee");
                EXPECT_FALSE(fs::exists(dir.file("nowhere")));
                std::vector<std::string> left{kind.name, "pointee"};
                std::sort(left.begin(), left.end());
                EXPECT_EQ(namesIn(dir.path()), left);
                fs::remove(target);
            }
        }
    }
    fileSystem.reset();
    EXPECT_TRUE(checkDestination(dir.file("pointee")).ok());
    EXPECT_TRUE(checkDestination(dir.file("missing")).ok());
    const auto named = checkDestination(dir.path(), "cache file");
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.error().message, "The cache file \"" + dir.path().string() + "\" is not a regular file.");
    const auto nul = checkDestination(dir.path().string() + std::string(1, '\0') + "x", "cache file");
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().message, "The path of the cache file holds a NUL character, so it names no file.");
}

// The look before the work is not enough: a regular file that turns into a FIFO while the new
// contents are written is still not replaced.
TEST(Destination, ATargetThatTurnsIntoAFifoBeforeTheRenameIsLeftAlone) {
    testsupport::TempDir dir;
    const auto target = dir.file("cache.env");
    writeText(target, "old");
    setAtomicWriteBeforeRenameHook([&](const fs::path&) -> Status {
        fs::remove(target);
        EXPECT_EQ(::mkfifo(target.c_str(), 0600), 0);
        return {};
    });
    const auto status = atomicWriteFile(target, std::string_view("new"));
    setAtomicWriteBeforeRenameHook(nullptr);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "The file \"" + target.string() + "\" is not a regular file.");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(target)));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"cache.env"});
}

TEST(StagingFolder, IsHiddenBesideItsTargetAndMovedOnlyWhereNothingIs) {
    testsupport::TempDir dir;
    const fs::path target = dir.file("Out");
    fs::path staged;
    {
        auto staging = StagingFolder::create(target);
        ASSERT_TRUE(staging.ok()) << staging.error().message;
        staged = (*staging)->path();
        EXPECT_EQ(staged.parent_path(), dir.path());
        const std::string name = staged.filename().string();
        EXPECT_TRUE(name.starts_with(".Out.") && name.ends_with(".staging")) << name;
        EXPECT_EQ(name.size(), std::string(".Out..staging").size() + 36);
        writeText(staged / "movie", "m");
        // Even an empty folder that appeared meanwhile is neither replaced nor joined.
        fs::create_directory(target);
        const auto refused = (*staging)->commit();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, "The file \"" + target.string() + "\" already exists.");
        fs::remove(target);
        // A link inside goes as a link; what it points to stays.
        fs::create_directory_symlink(dir.path(), staged / "link");
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});

    auto staging = StagingFolder::create(target);
    ASSERT_TRUE(staging.ok());
    writeText((*staging)->path() / "movie", "m");
    // A file written into it is named where it will be: the hidden folder means nothing to the caller.
    const Status tooLong = (*staging)->writeFile(std::string(256, 'n'), "x");
    ASSERT_FALSE(tooLong.ok());
    EXPECT_EQ(tooLong.error().message, "The file \"" + (target / std::string(256, 'n')).string() +
                                           "\" could not be created: File name too long.");
    ASSERT_TRUE((*staging)->writeFile("manifest.json", "{}").ok());
    ASSERT_TRUE((*staging)->commit().ok());
    staging.value().reset();
    EXPECT_EQ(contents(target / "movie"), "m");
    EXPECT_EQ(contents(target / "manifest.json"), "{}");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"Out"});

    // A staging folder that cannot be made, or moved, is named by the folder its caller asked for.
    const auto refused = StagingFolder::create(dir.file("missing") / "Out");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "The folder \"" + (dir.file("missing") / "Out").string() +
                                           "\" could not be created: No such file or directory.");
    auto unmoved = StagingFolder::create(dir.file("Unmoved"));
    ASSERT_TRUE(unmoved.ok());
    const FileSystemWithout failing(EIO, 0);
    const Status moved = (*unmoved)->commit();
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().message, "The folder \"" + dir.file("Unmoved").string() +
                                         "\" could not be created: Input/output error.");
}

// A writer that opens its file by name makes it, a new file: nothing another process put at the name
// (a file, a hard or symbolic link to a file elsewhere, a FIFO, a folder) is opened, emptied or
// written through.
TEST(OpenFileToWrite, MakesOnlyANewFileAndOpensNothingAtTheName) {
    testsupport::TempDir dir;
    writeText(dir.file("old"), "old contents");
    writeText(dir.file("pointee"), "pointee");
    fs::create_symlink(dir.file("pointee"), dir.file("link"));
    fs::create_hard_link(dir.file("pointee"), dir.file("hard link"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    fs::create_directory(dir.file("folder"));
    const std::vector<std::pair<std::string, int>> cases{
        {"new", 0},       {"old", EEXIST},    {"link", EEXIST},        {"hard link", EEXIST},
        {"fifo", EEXIST}, {"folder", EEXIST}, {"missing/new", ENOENT},
    };
    for (const auto& [name, error] : cases) {
        SCOPED_TRACE(name);
        MadeFile made = openFileToWrite(dir.file(name));
        EXPECT_EQ(made.ok() ? 0 : made.error(), error);
        if (!made.ok()) continue;
        ASSERT_EQ(::write(made.value().get(), "x", 1), 1);
        EXPECT_EQ(contents(dir.file(name)), "x");
    }
    EXPECT_EQ(contents(dir.file("old")), "old contents");
    EXPECT_EQ(contents(dir.file("pointee")), "pointee");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.file("fifo"))));
}

TEST(OpenRegularFile, OpensOnlyRegularFilesAndNeverBlocks) {
    testsupport::TempDir dir;
    writeText(dir.file("clip.mp4"), "data");
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("folder"));
    std::filesystem::create_symlink(dir.file("clip.mp4"), dir.file("link"));

    auto opened = openRegularFile(dir.file("link"), "movie file");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    char bytes[4];
    EXPECT_EQ(::read(opened.value().get(), bytes, 4), 4);

    const std::string base = dir.path().string();
    const std::vector<std::pair<std::string, std::string>> refused = {
        // A FIFO without a writer: the open would wait forever.
        {base + "/pipe", "The movie file \"" + base + "/pipe\" is not a regular file."},
        {base + "/folder", "The movie file \"" + base + "/folder\" is not a regular file."},
        {base + "/folder/", "The movie file \"" + base + "/folder/\" is not a regular file."},
        {"/dev/null", "The movie file \"/dev/null\" is not a regular file."},
        {base + "/clip.mp4/",
         "The movie file \"" + base + "/clip.mp4/\" could not be opened: Not a directory."},
        {base + "/none",
         "The movie file \"" + base + "/none\" could not be opened: No such file or directory."},
        {base + "/clip.mp4" + std::string(1, '\0') + ".txt",
         "The path of the movie file holds a NUL character, so it names no file."},
    };
    for (const auto& [path, message] : refused) {
        const auto result = openRegularFile(path, "movie file");
        ASSERT_FALSE(result.ok()) << path;
        EXPECT_EQ(result.error().message, message);
    }
    // Named by the file's own name where the caller asks.
    const auto fifo = openRegularFile(base + "/pipe", "movie file", FileNaming::fileName);
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error().message, "The movie file \"pipe\" is not a regular file.");
    const auto none = openRegularFile(base + "/none", "movie file", FileNaming::fileName);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message,
              "The movie file \"none\" could not be opened: No such file or directory.");
}

}  // namespace
}  // namespace kiv::foundation
