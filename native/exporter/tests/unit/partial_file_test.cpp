// The hidden partial file: its name, the commit over the output, the clean-up beside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

#include "kiv/exporter/support/partial_file.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::exporter {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Returns an empty string when the file cannot be opened, so a missing file fails a comparison
// with expected text instead of throwing.
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Whether `name` is `before`, 8 upper-case hexadecimal digits, then `after`.
bool matchesTagged(const std::string& name, const std::string& before, const std::string& after) {
    // Comes first because compare throws when its start lies beyond the end of the name. For ".a."
    // and ".partial.mov" the length has to be 3 + 8 + 12 = 23.
    if (name.size() != before.size() + 8 + after.size()) return false;
    if (name.compare(0, before.size(), before) != 0 ||
        name.compare(before.size() + 8, after.size(), after) != 0)
        return false;
    // Checks only the tag between the two fixed parts; lower-case a to f is refused.
    for (size_t i = before.size(); i < before.size() + 8; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'A' || name[i] > 'F'))
            return false;
    return true;
}

TEST(PartialFile, NamesAHiddenSiblingWithAFreshTag) {
    struct Case {
        fs::path output;
        std::string before, after;
    };
    // Only the last extension moves behind ".partial", so take.tar.gz keeps .tar in front of the
    // tag. A lone dot at the end counts as no extension: it stays with the stem, which gives the
    // two dots in ".odd..".
    const std::vector<Case> cases{
        {"/out/a.mov", ".a.", ".partial.mov"},
        {"/out/clip", ".clip.", ".partial"},
        {"/out/take.tar.gz", ".take.tar.", ".partial.gz"},
        {"/out/odd.", ".odd..", ".partial"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const fs::path partial = PartialFile::url(c.output);
        EXPECT_EQ(partial.parent_path(), c.output.parent_path());
        EXPECT_TRUE(matchesTagged(partial.filename().string(), c.before, c.after)) << partial;
    }
    // The same output gives a new name on each call, so a caller has to keep the path it got and
    // pass that one to commit and remove.
    EXPECT_NE(PartialFile::url("/out/a.mov"), PartialFile::url("/out/a.mov"));
}

TEST(PartialFile, CommitReplacesTheOutput) {
    testsupport::TempDir dir;
    const fs::path output = dir.file("movie.mp4");
    // The output exists beforehand, so the commit has to replace a file and not just create one.
    writeText(output, "old");
    const fs::path partial = PartialFile::url(output);
    writeText(partial, "new");
    ASSERT_TRUE(PartialFile::commit(partial, output));
    EXPECT_EQ(readText(output), "new");
    EXPECT_FALSE(fs::exists(partial));
}

TEST(PartialFile, CommitIntoAMissingFolderFailsAndKeepsThePartialFile) {
    testsupport::TempDir dir;
    const fs::path output = dir.file("missing") / "movie.mp4";
    // Named beside an existing folder, so the partial file can be written and only the destination
    // of the move is missing.
    const fs::path partial = PartialFile::url(dir.file("movie.mp4"));
    writeText(partial, "data");
    const auto committed = PartialFile::commit(partial, output);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message,
              "Could not move the finished file to " + output.string() + ": No such file or directory");
    // A failed commit leaves the finished data on disk; deleting it is left to a separate call to
    // remove.
    EXPECT_TRUE(fs::exists(partial));
}

TEST(PartialFile, RemoveTakesThePartialFileAndItsSideFilesOnly) {
    testsupport::TempDir dir;
    const fs::path partial = PartialFile::url(dir.file("movie.mp4"));
    // Side files are recognised by this full name at the start of theirs, tag included.
    const std::string name = partial.filename().string();
    writeText(partial, "partial");
    writeText(dir.file(name + "-journal"), "side file");
    writeText(dir.file("movie.mp4"), "the output");
    // Contains the whole partial name but does not begin with it, so a match anywhere in the name
    // would wrongly delete it.
    writeText(dir.file("other" + name), "not ours");
    // A folder and a link that share the prefix: the folder stays, the link goes but not its target.
    fs::create_directory(dir.file(name + ".d"));
    writeText(dir.file(name + ".d") / "inside", "kept");
    writeText(dir.file("target"), "kept");
    fs::create_symlink(dir.file("target"), dir.file(name + ".link"));

    PartialFile::remove(partial);

    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(dir.file(name + "-journal")));
    // is_symlink looks at the link itself, whereas exists would follow it to the target.
    EXPECT_FALSE(fs::is_symlink(dir.file(name + ".link")));
    EXPECT_EQ(readText(dir.file("target")), "kept");
    EXPECT_EQ(readText(dir.file(name + ".d") / "inside"), "kept");
    EXPECT_EQ(readText(dir.file("movie.mp4")), "the output");
    EXPECT_EQ(readText(dir.file("other" + name)), "not ours");

    // After a commit only side files remain; a folder that does not exist is no error.
    PartialFile::remove(partial);
    PartialFile::remove(dir.file("missing") / name);
}

}  // namespace
}  // namespace kiv::exporter
