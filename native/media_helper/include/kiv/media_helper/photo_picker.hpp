#pragma once
// The photo picker of "photos.pick": the user picks items, each is copied into a new folder inside
// the directory the host names.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media_helper/messages.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::media_helper {

inline constexpr std::string_view kPhotoPickerTitle = "Add from Photos";
// Why the helper shows the user's pictures; the picker window says it above them.
inline constexpr std::string_view kPhotoLibraryUsageText =
    "KIV Works shows your Photos library so you can add photos and videos to the timeline.";

// The names of the copies.
struct PhotoPickerModel {
    // "Video" or "Photo", " from Photos " and the position (below 1 written as 1).
    static std::string fallbackName(bool isMovie, int64_t position);
    // The suggested name trimmed (else the file's own name without its extension), with "/", ":"
    // and NUL replaced by "_" ("photo" when nothing usable is left, or "." or ".."), then "." and
    // the file's extension when it has one.
    static std::string fileName(const std::optional<std::string>& suggested,
                                const std::filesystem::path& file);
};

enum class PickedItemKind { movie, image, other };

// One item the user picked, as the picker hands it over.
class PickedItem {
  public:
    virtual ~PickedItem() = default;
    virtual PickedItemKind kind() const = 0;
    // The name the picker suggests for it, without an extension.
    virtual std::optional<std::string> suggestedName() const = 0;

    // The item's file in its stored form, or why there is none (an empty message: no reason given).
    using FileAnswer = std::function<void(const foundation::Result<std::filesystem::path>&)>;
    // Calls `answer` once, on a thread of the picker's choosing; the file may exist only while
    // `answer` runs, so whatever needs it happens inside.
    virtual void loadFile(const FileAnswer& answer) = 0;
};
using PickedItems = std::vector<std::shared_ptr<PickedItem>>;

// The window in which the user picks.
class PickerWindow {
  public:
    virtual ~PickerWindow() = default;
    using Finished = std::function<void(PickedItems)>;
    // Shows the picker in front. `finished` is called on the main thread once the user adds items
    // (with them) or gives up (with none), unless close() came first. Fails when the picker cannot
    // be shown.
    virtual foundation::Status show(Finished finished) = 0;
    // Closes the window; `finished` is not called after this.
    virtual void close() = 0;
};
using PickerWindowFactory = std::function<std::unique_ptr<PickerWindow>()>;

// The Qt window over the user's Pictures folder, offering its images and videos.
std::unique_ptr<PickerWindow> makeQtPickerWindow();

class PhotoPicker {
  public:
    // The one picker of the process, made on first use, with the Qt window. Main thread only.
    static PhotoPicker& shared();

    explicit PhotoPicker(PickerWindowFactory makeWindow);
    ~PhotoPicker();
    PhotoPicker(const PhotoPicker&) = delete;
    PhotoPicker& operator=(const PhotoPicker&) = delete;

    // Runs on the main thread; ends when the user has picked or given up. Each picked image or
    // movie is copied into a new folder, named by a fresh UUID, inside `directory`; items that
    // cannot be read or copied are logged and left out. A pick while another is showing gives no
    // files at once. Fails only when the picker cannot be shown.
    ui::Task<foundation::Result<std::vector<PhotoExportedFile>>> pick(std::filesystem::path directory);

    bool isPicking() const { return picking_; }

  private:
    struct PickWait;
    struct CopyAwaiter;

    ui::Task<foundation::Result<PickedItems>> present();
    void finish(PickedItems results);
    ui::Task<std::optional<PhotoExportedFile>> copy(std::shared_ptr<PickedItem> item,
                                                    std::filesystem::path directory, int64_t position);

    PickerWindowFactory makeWindow_;
    std::unique_ptr<PickerWindow> window_;
    bool picking_ = false;
    // The waiting present() while the window shows; finish() hands the results to it directly, so
    // a pick that starts before the previous one has resumed cannot take or clear its results.
    PickWait* picked_ = nullptr;
    // Copies run here, one after another, so a large video never stalls the main loop.
    foundation::SerialQueue copier_{"kiv-photo-copies"};
};

}  // namespace kiv::media_helper
