#pragma once
// The user's own folders, as the XDG user-dirs file in the configuration folder names them.
#include <filesystem>

namespace kiv::ui {

// The user's Pictures folder: XDG_PICTURES_DIR of the user-dirs file, else "Pictures" in the home
// folder. Test hook: KIV_TEST_PICTURES_DIR names it instead.
std::filesystem::path picturesFolder();

// The user's Videos folder: XDG_VIDEOS_DIR of the user-dirs file, else "Videos" in the home folder.
std::filesystem::path videosFolder();

}  // namespace kiv::ui
