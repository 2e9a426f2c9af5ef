#pragma once
// Showing a file or folder in the desktop's file manager, selected.
#include <filesystem>
#include <functional>

namespace kiv::ui {

// Asks the file manager to show `path` selected (org.freedesktop.FileManager1.ShowItems on the
// session bus, with the path's file URL); when no file manager answers, opens the folder that holds
// `path` with the desktop's default handler. No shell is involved. Returns at once; main thread.
void revealInFileManager(const std::filesystem::path& path);

// Replaces the reveal with `reveal` (tests); an empty function restores it. Main thread.
void setFileRevealer(std::function<void(const std::filesystem::path&)> reveal);

}  // namespace kiv::ui
