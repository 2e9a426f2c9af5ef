/*
 * Plays the picker window without a user: the calling code decides when a pick ends and with which
 * items. A picker and the windows from its factory share one state; showing a window stores the
 * pick's callback there, and adding items or cancelling takes it out and calls it. The items
 * either write their bytes to a temporary file when loaded or answer with a set reason. The state
 * has no lock, so calls on it must not overlap between threads.
 */
#include "kiv/media_helper/photo_picker_scripted.hpp"

#include <fstream>
#include <system_error>
#include <utility>

#include "kiv/foundation/identity.hpp"

namespace kiv::media_helper {

std::shared_ptr<ScriptedPickedItem> ScriptedPickedItem::file(PickedItemKind kind,
                                                             std::optional<std::string> suggestedName,
                                                             std::string fileName, std::string bytes) {
    auto item = std::make_shared<ScriptedPickedItem>();
    item->kind_ = kind;
    item->suggestedName_ = std::move(suggestedName);
    // A set file name is what makes loadFile() write the bytes instead of answering with the
    // reason.
    item->fileName_ = std::move(fileName);
    item->bytes_ = std::move(bytes);
    return item;
}

std::shared_ptr<ScriptedPickedItem> ScriptedPickedItem::unreadable(PickedItemKind kind,
                                                                   std::optional<std::string> suggestedName,
                                                                   std::string reason) {
    auto item = std::make_shared<ScriptedPickedItem>();
    item->kind_ = kind;
    item->suggestedName_ = std::move(suggestedName);
    item->reason_ = std::move(reason);
    return item;
}

// Answers once, before returning, on every path; copyItem() depends on that, as its callback
// captures locals by reference.
void ScriptedPickedItem::loadFile(const FileAnswer& answer) {
    if (!fileName_) return answer(foundation::Error{reason_});
    std::error_code error;
    // A folder of its own for each load keeps items with equal file names apart and lets the
    // clean-up remove the whole folder.
    const auto folder =
        std::filesystem::temp_directory_path(error) / ("kiv-picked-" + foundation::makeUuid());
    std::filesystem::create_directories(folder, error);
    const auto file = folder / *fileName_;
    {
        // The inner block closes the stream, so the bytes are flushed before the file is handed
        // over.
        std::ofstream out(file, std::ios::binary);
        out << bytes_;
    }
    if (error || !std::filesystem::exists(file)) {
        std::filesystem::remove_all(folder, error);
        return answer(foundation::Error{"The scripted item's file could not be made."});
    }
    // The file exists only during this call; a receiver that wants to keep it must copy it before
    // returning.
    answer(file);
    std::filesystem::remove_all(folder, error);
}

struct ScriptedPicker::State {
    PickerWindow::Finished finished;
    int shown = 0;
    std::optional<std::string> refusal;

    void end(PickedItems items) {
        // The callback is taken out before it runs, because PhotoPicker::finish() closes the
        // window from inside it and close() clears this field. A second end finds nothing to call.
        if (auto call = std::exchange(finished, nullptr)) call(std::move(items));
    }
};

namespace {

class ScriptedPickerWindow final : public PickerWindow {
  public:
    explicit ScriptedPickerWindow(std::shared_ptr<ScriptedPicker::State> state) : state_(std::move(state)) {}
    ~ScriptedPickerWindow() override { close(); }

    foundation::Status show(Finished finished) override {
        // A refusal is used up by one show, which is not counted and stores no callback.
        if (auto refusal = std::exchange(state_->refusal, std::nullopt)) return foundation::Error{*refusal};
        ++state_->shown;
        state_->finished = std::move(finished);
        return {};
    }
    void close() override { state_->finished = nullptr; }

  private:
    std::shared_ptr<ScriptedPicker::State> state_;
};

}  // namespace

ScriptedPicker::ScriptedPicker() : state_(std::make_shared<State>()) {}

PickerWindowFactory ScriptedPicker::factory() {
    // Each window holds its own share of the state, so it may outlive the picker.
    return [state = state_] { return std::make_unique<ScriptedPickerWindow>(state); };
}

bool ScriptedPicker::isShowing() const {
    return static_cast<bool>(state_->finished);
}

int ScriptedPicker::timesShown() const {
    return state_->shown;
}

void ScriptedPicker::refuseNextShow(std::string message) {
    state_->refusal = std::move(message);
}

void ScriptedPicker::add(PickedItems items) {
    state_->end(std::move(items));
}

void ScriptedPicker::cancel() {
    // A cancel is a pick of no items, so the waiting pick gets an empty list and not an error.
    state_->end({});
}

}  // namespace kiv::media_helper
