#include "kiv/foundation/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "helper_program.hpp"
#include "kiv/foundation/process.hpp"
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

// "<before><8 lower-case hex digits><after>"
bool matchesHexName(const std::string& name, const std::string& before, const std::string& after) {
    if (name.size() != before.size() + 8 + after.size()) return false;
    if (name.compare(0, before.size(), before) != 0 ||
        name.compare(before.size() + 8, after.size(), after) != 0) {
        return false;
    }
    return name.substr(before.size(), 8).find_first_not_of("0123456789abcdef") == std::string::npos;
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
    const auto tooLong = atomicWriteFile(dir.file(std::string(256, 'b')), std::string_view("x"));
    ASSERT_FALSE(tooLong.ok());
    EXPECT_EQ(tooLong.error().message.rfind("The file \"" + dir.file(std::string(256, 'b')).string() + "\"", 0), 0u)
        << tooLong.error().message;
    EXPECT_EQ(namesIn(dir.path()).size(), 5u);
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

    ASSERT_TRUE(renameReplacing(dir.file("c"), dir.file("b")).ok());
    EXPECT_EQ(contents(dir.file("b")), "A");
    EXPECT_FALSE(renameReplacing(dir.file("c"), dir.file("b")).ok());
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
    EXPECT_TRUE(matchesHexName(partial.path().filename().string(), ".movie.", ".partial.mp4"))
        << partial.path();
    writeText(partial.path(), "new");
    EXPECT_EQ(contents(target), "old");
    ASSERT_TRUE(partial.commit().ok());
    EXPECT_EQ(contents(target), "new");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"movie.mp4"});
    EXPECT_FALSE(partial.commit().ok());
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
        {base + "/clip.mp4/", "The movie file \"" + base + "/clip.mp4/\" could not be opened: Not a directory."},
        {base + "/none", "The movie file \"" + base + "/none\" could not be opened: No such file or directory."},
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
    EXPECT_EQ(none.error().message, "The movie file \"none\" could not be opened: No such file or directory.");
}

TEST(RandomHex8, IsEightLowerCaseHexDigits) {
    const auto a = randomHex8(), b = randomHex8();
    EXPECT_TRUE(matchesHexName(a, "", "")) << a;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kiv::foundation
