#include "kiv/exporter/effects/plugin_editor_host.hpp"

#include <exception>
#include <new>
#include <thread>

#include "kiv/exporter/effects/plugin_state.hpp"
#include "kiv/exporter/support/exception_barrier.hpp"
#include "kiv/exporter/support/log.hpp"
#include "kiv/ui/display.hpp"
#include "kiv/ui/resume_once.hpp"

namespace kiv::exporter {
namespace {

using plugins::PluginEditorWindow;
using ui::ResumeOnce;

struct Loaded {
    foundation::Expected<LoadedPlugin, PluginLoadError> plugin;
    plugins::EditorDescription description;
};

// What the loading thread hands back: the loaded effect, or what the loading threw (out of memory,
// a library's own exception), which the edit throws on the main thread.
struct Loading {
    std::shared_ptr<Loaded> loaded;
    std::exception_ptr thrown;
};

// What the editor shows of a plugin whose bundle can no longer be read: its controls as sliders.
plugins::EditorDescription describeFromInstance(const plugins::PluginInstance& unit) {
    plugins::EditorDescription description;
    for (const auto& port : unit.controls()) {
        if (port.isOutput) continue;
        plugins::EditorControl control;
        control.symbol = port.symbol;
        control.name = port.name;
        control.minimum = port.minimum;
        control.maximum = port.maximum > port.minimum ? port.maximum : port.minimum + 1.0f;
        control.defaultValue = port.defaultValue;
        description.controls.push_back(std::move(control));
    }
    return description;
}

// The state is read inside the window's close handler, on a turn of the main loop: what reading it
// throws becomes the edit's failure there (the memory text for want of memory), so that the window
// still closes and the edit is still answered.
plugins::PluginEditorWindow::StateReader readingWithinTheLoop(plugins::PluginEditorWindow::StateReader read) {
    return [read = std::move(read)](plugins::PluginInstance& unit) -> PluginEditorWindow::CloseResult {
        try {
            PluginEditorWindow::CloseResult state{std::nullopt};
            const foundation::Status barrier = KIVExceptionBarrier::perform([&] { state = read(unit); });
            if (!barrier) return barrier.error();
            return state;
        } catch (const std::bad_alloc&) {
            // The text is made once the exception has gone, with what that frees.
        }
        return foundation::Error{std::string(foundation::kRequestOutOfMemory)};
    };
}

}  // namespace

std::string EditorError::description() const {
    switch (kind) {
        case Kind::busy:
            return "Another plugin window is open.";
        case Kind::noDisplay:
            return "No display is available to show the plugin window.";
    }
    return {};
}

std::string describe(const EditFailure& failure) {
    if (const auto* editor = std::get_if<EditorError>(&failure)) return editor->description();
    if (const auto* load = std::get_if<PluginLoadError>(&failure)) return describe(*load);
    return std::get<foundation::Error>(failure).message;
}

PluginEditorHost& PluginEditorHost::shared() {
    // Never released: an editor may still be open when the process ends.
    static PluginEditorHost* host = new PluginEditorHost();
    return *host;
}

PluginEditorHost::PluginEditorHost() : PluginEditorHost(Options{}) {}

PluginEditorHost::PluginEditorHost(Options options) : options_(std::move(options)) {
    if (!options_.load) {
        options_.load = [](const EffectReference& reference) { return PluginLoader::load(reference); };
    }
    if (!options_.prepare) {
        // An instance is ready to run as soon as it exists; nothing more to set up for its editor.
        options_.prepare = [](LoadedPlugin&) { return foundation::Status{}; };
    }
    if (!options_.readState) {
        options_.readState = [](plugins::PluginInstance& unit) { return PluginState::capture(unit); };
    }
}

PluginEditorHost::~PluginEditorHost() {
    *alive_ = false;
}

bool PluginEditorHost::displayAvailable() {
    return ui::displayAvailable();
}

ui::Task<EditOutcome> PluginEditorHost::edit(EffectReference reference) {
    if (isEditing()) co_return EditFailure{EditorError::busy()};
    // Without a display the window could never be shown nor closed, and the edit would never end.
    if (!displayAvailable()) co_return EditFailure{EditorError::noDisplay()};
    isOpening_ = true;

    ResumeOnce<PluginEditorWindow::CloseResult> closing;
    // An opening that throws (no memory, no thread for the loading) leaves the host idle.
    try {
        // Finding and instantiating the effect reads every installed bundle: off the main thread, so
        // that other requests go on meanwhile.
        ResumeOnce<Loading> loading;
        std::thread([loading, load = options_.load, reference = std::move(reference)] {
            Loading result;
            try {
                result.loaded = std::make_shared<Loaded>(Loaded{load(reference), {}});
                if (result.loaded->plugin) {
                    auto description = plugins::describeEditor(result.loaded->plugin->unit->info());
                    result.loaded->description = description
                                                     ? std::move(description.value())
                                                     : describeFromInstance(*result.loaded->plugin->unit);
                }
            } catch (...) {
                result.loaded.reset();
                result.thrown = std::current_exception();
            }
            try {
                loading.resume(std::move(result));
            } catch (...) {
                // Not even the hand-over could be queued: the edit stays open until the shutdown
                // answers it.
                Log::info("an effect's editor could not be handed its effect: there was not enough memory");
            }
        }).detach();
        Loading loaded = co_await loading;
        if (loaded.thrown) std::rethrow_exception(loaded.thrown);
        if (!loaded.loaded->plugin) {
            isOpening_ = false;
            co_return EditFailure{loaded.loaded->plugin.error()};
        }
        LoadedPlugin plugin = std::move(loaded.loaded->plugin.value());

        if (auto prepared = options_.prepare(plugin); !prepared) {
            Log::info(
                {plugin.displayName, " would not initialise for its editor: ", prepared.error().message});
        }

        std::weak_ptr<bool> host = alive_;
        PluginEditorWindow::Options window;
        window.title = plugin.name;
        window.readState = readingWithinTheLoop(options_.readState);
        window.interfaceWait = options_.interfaceWait;
        // Runs inside the window's close handler, on a turn of the main loop: nothing may leave it.
        window.onClose = [this, host, closing](PluginEditorWindow::CloseResult result) {
            if (auto alive = host.lock(); alive && *alive) closed();
            try {
                closing.resume(std::move(result));
            } catch (...) {
                // The edit could not be handed its outcome for want of memory: it stays open until
                // the shutdown answers it.
                Log::info(
                    "an effect's editor closed, but its edit could not be answered: there was not "
                    "enough memory");
            }
        };
        ResumeOnce<std::shared_ptr<PluginEditorWindow>> opening;
        PluginEditorWindow::open(std::move(plugin.unit), std::move(loaded.loaded->description),
                                 std::move(window), [opening](std::unique_ptr<PluginEditorWindow> opened) {
                                     opening.resume(std::shared_ptr<PluginEditorWindow>(std::move(opened)));
                                 });
        current_ = co_await opening;
    } catch (...) {
        isOpening_ = false;
        throw;
    }
    isOpening_ = false;
    current_->present();

    PluginEditorWindow::CloseResult closedWith = co_await closing;
    if (!closedWith) co_return EditFailure{closedWith.error()};
    co_return std::move(closedWith.value());
}

void PluginEditorHost::closed() {
    // The window is inside its own close handler now: it is released on a later turn of the loop.
    std::shared_ptr<PluginEditorWindow> window = std::move(current_);
    // One whose release could not be queued before goes with it: it is in no handler any more.
    std::shared_ptr<PluginEditorWindow> earlier = std::move(closedWindow_);
    try {
        ui::postToMainThread([window, earlier] {});
    } catch (...) {
        // No turn could be queued for want of memory: the window is kept until the next one closes,
        // never released inside its own handler.
        closedWindow_ = std::move(window);
    }
}

}  // namespace kiv::exporter
