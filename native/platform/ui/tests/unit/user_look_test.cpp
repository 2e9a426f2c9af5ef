// The application-wide appearance and the user's Videos folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/appearance.hpp"
#include "kiv/ui/user_folders.hpp"

namespace kiv::ui {
namespace {

TEST(ApplicationAppearance, SetsThePaletteAndLiftingItBringsTheFirstOneBack) {
    setColorSchemeReader([] { return std::optional<uint32_t>(1); });  // the system prefers dark
    // Taken before any appearance is set, to compare with once the setting is lifted.
    const QPalette original = QApplication::palette();
    QWidget window;

    setApplicationAppearance(Appearance::light);
    // Lightness runs from 0 to 255, so the two limits, above 200 and below 80, keep light and dark
    // well apart.
    EXPECT_GT(QApplication::palette().color(QPalette::Window).lightness(), 200);
    EXPECT_EQ(appearanceOf(window), Appearance::light);

    setApplicationAppearance(Appearance::dark);
    EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 80);
    EXPECT_EQ(appearanceOf(window), Appearance::dark);
    // A window's own force still wins.
    setForcedAppearance(window, "light");
    EXPECT_EQ(appearanceOf(window), Appearance::light);
    setForcedAppearance(window, "");

    setApplicationAppearance(std::nullopt);
    EXPECT_EQ(QApplication::palette(), original);
    EXPECT_EQ(applicationAppearance(), std::nullopt);
    // With neither an application-wide nor a forced choice left, the answer comes from the reader
    // set at the start, which reports dark.
    EXPECT_EQ(appearanceOf(window), Appearance::dark);
    // The reader is shared beyond this test, so it is taken out again at the end.
    setColorSchemeReader({});
}

TEST(UserFolders, TheVideosFolderIsTheOneTheUserDirsFileNames) {
    testsupport::TempDir home;
    testsupport::ScopedEnvironment homeEnv("HOME", home.path().string());
    // Unset, so that the lookup falls to .config under the temporary home.
    testsupport::ScopedEnvironment configEnv("XDG_CONFIG_HOME", std::nullopt);
    std::filesystem::create_directories(home.path() / ".config");

    struct Case {
        std::optional<std::string> userDirs;  // the file's text; none: no file
        std::filesystem::path folder;
    };
    // In turn: no file gives the default; $HOME is expanded and the pictures entry passed over; an
    // absolute path is kept as it is; a relative path is refused in favour of the default.
    const std::vector<Case> cases = {
        {std::nullopt, home.path() / "Videos"},
        {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n", home.path() / "Filme"},
        {"XDG_VIDEOS_DIR=\"/srv/films\"\n", "/srv/films"},
        {"XDG_VIDEOS_DIR=\"relative\"\n", home.path() / "Videos"},
    };
    for (const auto& c : cases) {
        const auto file = home.path() / ".config" / "user-dirs.dirs";
        // Clears the previous case's file, so that a case without text really runs without one.
        std::filesystem::remove(file);
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // videosFolder() reads it.
        if (c.userDirs) std::ofstream(file) << *c.userDirs;
        EXPECT_EQ(videosFolder(), c.folder) << c.userDirs.value_or("(no file)");
    }
}

}  // namespace
}  // namespace kiv::ui
