// The picker window of the running helper: the ui module's photo picker window over the user's
// Pictures folder, each chosen file handed over as it lies on disk.
#include <utility>

#include "kiv/media_helper/photo_picker.hpp"
#include "kiv/ui/photo_picker_window.hpp"

namespace kiv::media_helper {

namespace {

class LocalPickedItem final : public PickedItem {
  public:
    explicit LocalPickedItem(std::filesystem::path file) : file_(std::move(file)) {
        switch (ui::mediaFileKind(file_)) {
            case ui::MediaFileKind::movie:
                kind_ = PickedItemKind::movie;
                break;
            case ui::MediaFileKind::image:
                kind_ = PickedItemKind::image;
                break;
            case ui::MediaFileKind::other:
                kind_ = PickedItemKind::other;
                break;
        }
    }
    PickedItemKind kind() const override { return kind_; }
    // A file on disk suggests its own name, so the copy keeps it.
    std::optional<std::string> suggestedName() const override { return file_.stem().string(); }
    void loadFile(const FileAnswer& answer) override { answer(file_); }

  private:
    std::filesystem::path file_;
    PickedItemKind kind_ = PickedItemKind::other;
};

class QtPickerWindow final : public PickerWindow {
  public:
    QtPickerWindow()
        : window_(ui::PhotoPickerWindowOptions{std::string(kPhotoPickerTitle),
                                               std::string(kPhotoLibraryUsageText), ui::picturesFolder()}) {}

    foundation::Status show(Finished finished) override {
        return window_.show([finished = std::move(finished)](std::vector<std::filesystem::path> files) {
            PickedItems items;
            for (auto& file : files) items.push_back(std::make_shared<LocalPickedItem>(std::move(file)));
            finished(std::move(items));
        });
    }
    void close() override { window_.close(); }

  private:
    ui::PhotoPickerWindow window_;
};

}  // namespace

std::unique_ptr<PickerWindow> makeQtPickerWindow() {
    return std::make_unique<QtPickerWindow>();
}

}  // namespace kiv::media_helper
