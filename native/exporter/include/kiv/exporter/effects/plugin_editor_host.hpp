#pragma once
// Shows one effect's editor at a time: loads the effect with its state, opens its editor in a
// window of its own and, when the user closes the window, answers with the effect's state at that
// moment as base64 text (none when the effect has no state).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kiv/exporter/effects/effect_reference.hpp"
#include "kiv/exporter/effects/plugin_error.hpp"
#include "kiv/exporter/effects/plugin_loader.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/plugins/plugin_editor_window.hpp"
#include "kiv/plugins/plugin_ui.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::exporter {

struct EditorError {
    enum class Kind { busy, noDisplay };
    Kind kind = Kind::busy;

    static EditorError busy() { return {Kind::busy}; }
    static EditorError noDisplay() { return {Kind::noDisplay}; }
    std::string description() const;
    bool operator==(const EditorError&) const = default;
};

// Why an edit failed: the host's own refusal, loading the effect, or reading its state at closing.
using EditFailure = std::variant<EditorError, PluginLoadError, foundation::Error>;
std::string describe(const EditFailure& failure);

using EditOutcome = foundation::Expected<std::optional<std::string>, EditFailure>;

class PluginEditorHost {
  public:
    // The seams of an edit, for tests: how the effect is loaded (off the main thread), how it is
    // made ready for its editor, how its state is read at closing, and how long its own interface
    // may take to answer.
    struct Options {
        std::function<foundation::Expected<LoadedPlugin, PluginLoadError>(const EffectReference&)> load;
        std::function<foundation::Status(LoadedPlugin&)> prepare;
        plugins::PluginEditorWindow::StateReader readState;
        std::chrono::milliseconds interfaceWait = plugins::PluginEditorWindow::kInterfaceWait;
    };

    // The one host of the process, made on first use and never released. Main thread.
    static PluginEditorHost& shared();

    PluginEditorHost();
    explicit PluginEditorHost(Options options);
    ~PluginEditorHost();
    PluginEditorHost(const PluginEditorHost&) = delete;
    PluginEditorHost& operator=(const PluginEditorHost&) = delete;

    // Main thread. Completes when the editor window closes; fails at once when another editor is
    // open or opening, or when there is no display to show a window on.
    ui::Task<EditOutcome> edit(EffectReference reference);

    // True while an editor is open or an edit is loading its effect.
    bool isEditing() const { return current_ != nullptr || isOpening_; }

    // The open editor window, or null.
    plugins::PluginEditorWindow* current() const { return current_.get(); }

    // True when windows can be shown: a graphical application on a real display.
    static bool displayAvailable();

  private:
    void closed();

    Options options_;
    std::shared_ptr<plugins::PluginEditorWindow> current_;
    // A closed window whose release could not be queued; it goes once the next window closes.
    std::shared_ptr<plugins::PluginEditorWindow> closedWindow_;
    bool isOpening_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kiv::exporter
