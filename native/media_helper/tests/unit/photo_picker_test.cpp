// The photo picker with a scripted picker in place of the user: what is copied where, under which
// name, and how a pick ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/media_helper/photo_picker.hpp"
#include "kiv/media_helper/photo_picker_scripted.hpp"
#include "kiv/testsupport/qt_application.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/photo_picker_window.hpp"
#include "kiv/ui/test_support.hpp"

#include "../support/photo_picking.hpp"

namespace kiv::media_helper {
namespace {

using picker_tests::Files;
using picker_tests::RunningPick;

// The initialiser registers the environment before main runs the tests, which is why a variable
// nobody reads is needed. GoogleTest takes ownership of the object, so it must not be deleted
// here.
[[maybe_unused]] const auto* const kLoop =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtApplicationEnvironment(
        ui::TestApplication::Kind::mainLoop, "photo_picker_unit_tests"));

// Upper-case canonical text of a version 4 UUID.
bool isUuidText(const std::string& text) {
    // The length check comes first because the last line reads index 14 without a check of its
    // own.
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Hyphens split the text into groups of 8, 4, 4, 4 and 12 digits, which puts them at 8,
        // 13, 18 and 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    // Index 14 is the first digit of the third group, where a UUID keeps its version.
    return text[14] == '4';
}

std::string contents(const std::filesystem::path& file) {
    // Binary mode compares the bytes as stored. A file that cannot be opened gives an empty
    // string, which differs from the text each test expects.
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(PhotoPickerModel, NamesTheCopies) {
    // The number is the item's place in the pick, counted from 1; anything below that, such as 0
    // or -4, is raised to 1.
    EXPECT_EQ(PhotoPickerModel::fallbackName(true, 2), "Video from Photos 2");
    EXPECT_EQ(PhotoPickerModel::fallbackName(false, 3), "Photo from Photos 3");
    EXPECT_EQ(PhotoPickerModel::fallbackName(false, 0), "Photo from Photos 1");
    EXPECT_EQ(PhotoPickerModel::fallbackName(true, -4), "Video from Photos 1");

    struct Case {
        std::optional<std::string> suggested;
        std::string file;
        std::string name;
    };
    // The suggested name supplies the stem and the exported file the extension. White space is
    // trimmed at both ends, including the no-break space and the line separator, and slash, colon
    // and NUL become underscores so that a name stays one path component. A blank or missing
    // suggestion falls back to the file's own stem, and a name of only dots to "photo". "Beach" is
    // a literal of its own because its first letters are hex digits and would extend the escape
    // before them.
    const std::vector<Case> cases = {
        {"IMG_0001", "/tmp/x/F00D.HEIC", "IMG_0001.HEIC"},
        {"Video from Photos 2", "/tmp/x/clip.mov", "Video from Photos 2.mov"},
        {"  Holiday \n", "/tmp/x/a.jpg", "Holiday.jpg"},
        {"\xC2\xA0"
         "Beach"
         "\xE2\x80\xA8",
         "/tmp/x/a.jpg", "Beach.jpg"},
        {"a/b:c", "/tmp/x/a.png", "a_b_c.png"},
        {std::string("a\0b", 3), "/tmp/x/a.png", "a_b.png"},
        {"../../etc/passwd", "/tmp/x/a.png", ".._.._etc_passwd.png"},
        {"..", "/tmp/x/a.jpeg", "photo.jpeg"},
        {".", "/tmp/x/a.jpeg", "photo.jpeg"},
        {" \t", "/tmp/x/own name.png", "own name.png"},
        {std::nullopt, "/tmp/x/own.png", "own.png"},
        {"IMG_0002.JPG", "/tmp/x/a.jpeg", "IMG_0002.JPG.jpeg"},  // an extension in the name stays
        {"raw", "/tmp/x/noextension", "raw"},
        {std::nullopt, "/tmp/x/..", "photo"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PhotoPickerModel::fileName(c.suggested, c.file), c.name) << c.suggested.value_or("(none)");
    }
}

TEST(PhotoPicker, CopiesEachPickedItemIntoAFolderOfItsOwnInPickerOrder) {
    testsupport::TempDir dir;
    ScriptedPicker scripted;
    PhotoPicker picker(scripted.factory());
    RunningPick pick(picker, dir.path());
    // No loop turn is needed before this: the constructor starts the pick, which runs as far as
    // showing the picker.
    ASSERT_TRUE(scripted.isShowing());
    EXPECT_TRUE(picker.isPicking());

    // Two items share the name IMG_0001.HEIC and must not overwrite each other. The movie has no
    // suggested name, so it takes the fallback with its place in the list, 2. Adding the items
    // also ends the pick.
    scripted.add(
        {ScriptedPickedItem::file(PickedItemKind::image, "IMG_0001", "4F2C.HEIC", "heic bytes"),
         ScriptedPickedItem::file(PickedItemKind::movie, std::nullopt, "tmp-export.mov", "movie bytes"),
         ScriptedPickedItem::file(PickedItemKind::image, "IMG_0001", "9A1B.HEIC", "second photo")});
    ASSERT_TRUE(pick.finish());
    ASSERT_TRUE(pick.files().ok()) << pick.files().error().message;
    const auto& files = *pick.files();
    ASSERT_EQ(files.size(), 3u);

    const std::vector<std::string> names = {"IMG_0001.HEIC", "Video from Photos 2.mov", "IMG_0001.HEIC"};
    const std::vector<std::string> bytes = {"heic bytes", "movie bytes", "second photo"};
    std::set<std::string> folders;
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(isUuidText(files[i].id)) << files[i].id;
        EXPECT_EQ(files[i].filename, names[i]);
        // The id returned to the caller is also the name of the folder, so the path can be rebuilt
        // from directory, id and filename.
        EXPECT_EQ(files[i].path, (dir.path() / files[i].id / names[i]).string());
        EXPECT_EQ(contents(files[i].path), bytes[i]);
        // Only the copy is in its folder: no partial file is left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / files[i].id),
                                std::filesystem::directory_iterator()),
                  1);
        folders.insert(files[i].id);
    }
    // A set drops repeats, so three entries mean three different folders.
    EXPECT_EQ(folders.size(), 3u);
    EXPECT_FALSE(picker.isPicking());
    EXPECT_FALSE(scripted.isShowing());
}

TEST(PhotoPicker, ItemsThatCannotBeReadOrCopiedAreLoggedAndLeftOut) {
    testsupport::TempDir dir;
    ScriptedPicker scripted;
    PhotoPicker picker(scripted.factory());
    RunningPick pick(picker, dir.path());
    // Capturing starts before the items are added, so that whatever the picker logs while
    // finishing is caught.
    testing::internal::CaptureStderr();
    scripted.add({ScriptedPickedItem::unreadable(PickedItemKind::image, "a", "The item is in the cloud."),
                  ScriptedPickedItem::unreadable(PickedItemKind::movie, std::nullopt),
                  ScriptedPickedItem::file(PickedItemKind::other, "doc", "doc.pdf", "pdf"),
                  ScriptedPickedItem::file(PickedItemKind::image, "kept", "k.png", "png")});
    ASSERT_TRUE(pick.finish());
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pick.files().ok());
    ASSERT_EQ(pick.files()->size(), 1u);
    EXPECT_EQ(pick.files()->front().filename, "kept.png");
    // Exactly two lines are expected: an unreadable item without a reason is logged as "no file",
    // while the PDF, being neither image nor movie, is left out without a word.
    EXPECT_EQ(log,
              "[kiv-media] photos: an item could not be read: The item is in the cloud.\n"
              "[kiv-media] photos: an item could not be read: no file\n");

    // A folder that cannot be made (the directory is a file): logged, and the pick still succeeds.
    const auto notADirectory = dir.file("plain-file");
    // The temporary stream closes at the end of this statement, so the plain file exists before
    // the pick tries to make a folder under it.
    std::ofstream(notADirectory) << "x";
    RunningPick blocked(picker, notADirectory);
    testing::internal::CaptureStderr();
    scripted.add({ScriptedPickedItem::file(PickedItemKind::image, "p", "p.png", "png")});
    ASSERT_TRUE(blocked.finish());
    const std::string copyLog = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(blocked.files().ok());
    EXPECT_TRUE(blocked.files()->empty());
    // Just the start is compared, as the rest describes the particular file error.
    EXPECT_TRUE(copyLog.starts_with("[kiv-media] photos: an item could not be copied: ")) << copyLog;
}

TEST(PhotoPicker, ASecondPickWhileOneShowsGetsNothingAndTheFirstGoesOn) {
    testsupport::TempDir dir;
    ScriptedPicker scripted;
    PhotoPicker picker(scripted.factory());
    RunningPick first(picker, dir.path());
    // The second pick starts while the first is still showing. It is answered with an empty list
    // and not with an error, and the picker is not shown again.
    RunningPick second(picker, dir.path());
    ASSERT_TRUE(second.finish());
    ASSERT_TRUE(second.files().ok());
    EXPECT_TRUE(second.files()->empty());
    EXPECT_EQ(scripted.timesShown(), 1);
    EXPECT_FALSE(first.answered());

    // The items go to the first pick, which shows that the refused one did not take its place or
    // end it.
    scripted.add({ScriptedPickedItem::file(PickedItemKind::image, "first", "f.jpg", "jpg")});
    ASSERT_TRUE(first.finish());
    ASSERT_TRUE(first.files().ok());
    ASSERT_EQ(first.files()->size(), 1u);
    EXPECT_EQ(first.files()->front().filename, "first.jpg");
}

TEST(PhotoPicker, APickStartedBeforeTheLastOneResumedLeavesItsItemsAlone) {
    testsupport::TempDir dir;
    ScriptedPicker scripted;
    PhotoPicker picker(scripted.factory());
    RunningPick first(picker, dir.path());
    // The picker has now closed but the first pick has not yet collected its items, as no loop
    // turn has passed. Starting another pick in this gap must not clear or take them, so results
    // have to belong to a pick and not to the picker as a whole.
    scripted.add({ScriptedPickedItem::file(PickedItemKind::image, "mine", "m.png", "png")});
    // The first pick resumes on a later turn of the main loop; a new pick opens the picker first.
    RunningPick next(picker, dir.path());
    EXPECT_EQ(scripted.timesShown(), 2);
    ASSERT_TRUE(first.finish());
    ASSERT_TRUE(first.files().ok());
    ASSERT_EQ(first.files()->size(), 1u);
    EXPECT_EQ(first.files()->front().filename, "mine.png");
    // The new pick is still open although the first has finished, so the end of one must not mark
    // the other as done.
    EXPECT_FALSE(next.answered());
    scripted.cancel();
    ASSERT_TRUE(next.finish());
    EXPECT_TRUE(next.files()->empty());
}

TEST(PhotoPicker, CancellingGivesNoFilesAndEndsThePick) {
    testsupport::TempDir dir;
    ScriptedPicker scripted;
    PhotoPicker picker(scripted.factory());
    RunningPick pick(picker, dir.path());
    scripted.cancel();
    scripted.cancel();  // a second end of the same pick changes nothing
    ASSERT_TRUE(pick.finish());
    ASSERT_TRUE(pick.files().ok());
    EXPECT_TRUE(pick.files()->empty());
    EXPECT_FALSE(picker.isPicking());
    // Cancelling leaves no trace on disk: no folder is made before there is an item to copy.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // The next pick shows the picker again.
    RunningPick next(picker, dir.path());
    EXPECT_EQ(scripted.timesShown(), 2);
    scripted.cancel();
    ASSERT_TRUE(next.finish());
}

TEST(PhotoPicker, APickerThatCannotBeShownFailsThePick) {
    testsupport::TempDir dir;
    ScriptedPicker scripted;
    PhotoPicker picker(scripted.factory());
    // This has to be set before the pick is constructed, because the constructor already tries to
    // show the picker.
    scripted.refuseNextShow("The photo picker cannot be shown without a display.");
    RunningPick pick(picker, dir.path());
    ASSERT_TRUE(pick.finish());
    ASSERT_FALSE(pick.files().ok());
    // The picker's message reaches the caller unchanged, and the failed pick no longer counts as
    // running, so it does not block the next one.
    EXPECT_EQ(pick.files().error().message, "The photo picker cannot be shown without a display.");
    EXPECT_FALSE(picker.isPicking());
}

TEST(PhotoPicker, TheWindowRefusesToShowWhereNoOneCouldAnswerIt) {
    // No screen here: a window nobody can see would leave the pick waiting for ever.
    testsupport::TempDir dir;
    // The real window takes the place of the scripted picker here, and its refusal must come back
    // as an error within the time limit of finish.
    PhotoPicker picker(&makeQtPickerWindow);
    RunningPick pick(picker, dir.path());
    ASSERT_TRUE(pick.finish());
    ASSERT_FALSE(pick.files().ok());
    EXPECT_EQ(pick.files().error().message, "The photo picker cannot be shown without a display.");
}

using ScopedEnv = testsupport::ScopedEnvironment;

TEST(PhotoPickerFolder, ThePicturesFolderIsTheOneTheUserDirsFileNames) {
    testsupport::TempDir home;
    // The folder lookup depends on the environment, so HOME points to an empty directory and the
    // two variables that could lead it elsewhere are unset.
    ScopedEnv homeEnv("HOME", home.path().string());
    ScopedEnv configEnv("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv testEnv("KIV_TEST_PICTURES_DIR", std::nullopt);
    // Opening an output stream does not create missing directories, so .config has to exist before
    // the cases write into it.
    std::filesystem::create_directories(home.path() / ".config");

    struct Case {
        std::optional<std::string> userDirs;  // the file's text; none: no file
        std::filesystem::path folder;
    };
    // $HOME is expanded and an absolute path is taken as it is. "$HOME/" gives the home directory
    // without the trailing slash, which matters because paths with and without it compare unequal.
    // With no file, or a file that lacks the pictures entry, the answer is Pictures under the home
    // directory.
    const std::vector<Case> cases = {
        {std::nullopt, home.path() / "Pictures"},
        {"# written by xdg-user-dirs-update\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n", home.path() / "Bilder"},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PICTURES_DIR=\"/srv/photos\"\n", "/srv/photos"},
        {"XDG_PICTURES_DIR=\"$HOME/\"\n", home.path()},
        {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", home.path() / "Pictures"},
    };
    for (const auto& c : cases) {
        const auto file = home.path() / ".config" / "user-dirs.dirs";
        // Each case starts without the file, so one that wants none cannot see what an earlier one
        // wrote.
        std::filesystem::remove(file);
        if (c.userDirs) std::ofstream(file) << *c.userDirs;
        EXPECT_EQ(ui::picturesFolder(), c.folder) << c.userDirs.value_or("(no file)");
    }

    // The file of the last case is still there and would give Pictures under home, so this shows
    // that the variable comes before the file.
    ScopedEnv test("KIV_TEST_PICTURES_DIR", "/elsewhere/pictures");
    EXPECT_EQ(ui::picturesFolder(), "/elsewhere/pictures");
}

}  // namespace
}  // namespace kiv::media_helper
