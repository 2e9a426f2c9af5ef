#pragma once
// The photo picker window: the user's pictures and videos in a window of its own, from which the
// user adds any number of files or gives up.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kiv/foundation/result.hpp"
#include "kiv/ui/user_folders.hpp"

class QWidget;

namespace kiv::ui {

struct PhotoPickerWindowOptions {
    std::string title;
    // A line above the files that says why the window shows them.
    std::string message;
    std::filesystem::path folder;
};

class PhotoPickerWindow {
  public:
    // Main thread only, like every call of the window.
    explicit PhotoPickerWindow(PhotoPickerWindowOptions options);
    // Closes the window without calling back.
    ~PhotoPickerWindow();
    PhotoPickerWindow(const PhotoPickerWindow&) = delete;
    PhotoPickerWindow& operator=(const PhotoPickerWindow&) = delete;

    using Finished = std::function<void(std::vector<std::filesystem::path>)>;

    // Shows the window centred on the screen and in front of the others. `finished` is called once,
    // on the main thread, with the files the user added, or with none when the user cancels or
    // closes the window. Fails on a platform with no screen to show it on.
    foundation::Status show(Finished finished);

    // Closes the window; `finished` is not called after this.
    void close();

    // The top-level window while it exists, for tests that look at it or drive it.
    QWidget* window() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// What a file holds by its media type: the picker offers images and videos only.
enum class MediaFileKind { image, movie, other };
MediaFileKind mediaFileKind(const std::filesystem::path& file);

}  // namespace kiv::ui
