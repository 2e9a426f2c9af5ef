#pragma once
// A picker that a test drives in place of the user: it shows no window, and the test adds items,
// cancels, or refuses to show it.
#include <memory>
#include <optional>
#include <string>

#include "kiv/media_helper/photo_picker.hpp"

namespace kiv::media_helper {

class ScriptedPickedItem final : public PickedItem {
  public:
    // An item handed over as a temporary file named `fileName` holding `bytes`; the file exists
    // only while the answer runs, as with a real photo library.
    static std::shared_ptr<ScriptedPickedItem> file(PickedItemKind kind,
                                                    std::optional<std::string> suggestedName,
                                                    std::string fileName, std::string bytes);
    // An item that cannot be handed over: with the reason, or with none.
    static std::shared_ptr<ScriptedPickedItem> unreadable(PickedItemKind kind,
                                                          std::optional<std::string> suggestedName,
                                                          std::string reason = {});

    PickedItemKind kind() const override { return kind_; }
    std::optional<std::string> suggestedName() const override { return suggestedName_; }
    void loadFile(const FileAnswer& answer) override;

  private:
    PickedItemKind kind_ = PickedItemKind::other;
    std::optional<std::string> suggestedName_;
    std::optional<std::string> fileName_;
    std::string bytes_;
    std::string reason_;
};

class ScriptedPicker {
  public:
    ScriptedPicker();

    // Makes the picker's windows; hand it to PhotoPicker.
    PickerWindowFactory factory();

    bool isShowing() const;
    int timesShown() const;
    // The next show fails with this sentence.
    void refuseNextShow(std::string message);
    // The user adds these items / presses cancel / closes the window. Main thread.
    void add(PickedItems items);
    void cancel();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace kiv::media_helper
