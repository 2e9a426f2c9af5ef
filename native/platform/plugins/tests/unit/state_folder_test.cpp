/*
 * Exercises a folder for state files on the real disk: how requested paths are mapped into it and
 * back, and when it is deleted. The folder has one owner at a time, and a move passes it on. It
 * goes when that owner is destroyed or assigned over, or when removeAllLive runs.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kiv/plugins/state_folder.hpp"

using namespace kiv::plugins;
namespace fs = std::filesystem;

TEST(StateFolder, PathsNeverLeaveTheFolder) {
    auto folder = StateFolder::create();
    ASSERT_TRUE(folder.ok()) << folder.error().message;
    const fs::path root = folder->path();
    ASSERT_TRUE(fs::is_directory(root));

    struct Case {
        const char* requested;
        const char* inside;
    };
    // Dot components are dropped, not resolved: a/./b/../c gives a/b/c rather than a/c. A request
    // with nothing left, such as "..", gets the name "file".
    for (const Case& c :
         {Case{"notes.txt", "notes.txt"}, Case{"../../etc/passwd", "etc/passwd"},
          Case{"/etc/passwd", "etc/passwd"}, Case{"a/./b/../c", "a/b/c"}, Case{"..", "file"}}) {
        EXPECT_EQ(folder->makePath(c.requested), root / c.inside) << c.requested;
        // An absolute path would come back unchanged from absolutePath, so that case passes its
        // relative form.
        EXPECT_EQ(folder->absolutePath(c.requested[0] == '/' ? c.inside : c.requested), root / c.inside)
            << c.requested;
    }
    // Only makePath calls came before, so they created these parent directories.
    EXPECT_TRUE(fs::is_directory(root / "a/b"));

    EXPECT_EQ(folder->abstractPath((root / "sub/x.wav").string()), "sub/x.wav");
    EXPECT_EQ(folder->abstractPath("/home/someone/impulse.wav"), "/home/someone/impulse.wav");
    // Begins with the root's text but leads outside it, so it is not shortened.
    EXPECT_EQ(folder->abstractPath((root / "../elsewhere").string()), (root / "../elsewhere").string());
    EXPECT_EQ(folder->absolutePath("/home/someone/impulse.wav"), "/home/someone/impulse.wav");

    StateFolder moved = std::move(folder.value());
    EXPECT_EQ(moved.path(), root);
    { StateFolder gone = std::move(moved); }
    EXPECT_FALSE(fs::exists(root));
}

TEST(StateFolder, TheEndOfTheProcessRemovesEveryLiveFolder) {
    auto first = StateFolder::create();
    auto second = StateFolder::create();
    ASSERT_TRUE(first && second);
    const fs::path a = first->path();
    const fs::path b = second->path();
    (void)first->makePath("inner/file.bin");

    StateFolder::removeAllLive();
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    // The instances still go quietly afterwards, and a folder made later is tracked again.
    first = StateFolder::create();
    ASSERT_TRUE(first);
    const fs::path c = first->path();
    EXPECT_TRUE(fs::is_directory(c));
    first = StateFolder::create();
    EXPECT_FALSE(fs::exists(c));
}
