#include "kiv/exporter/Effects/plugin_editor_host.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <thread>

#include "Effects/resume_once.hpp"
#include "kiv/exporter/Support/log.hpp"

namespace kiv::exporter {
namespace {

struct Loaded {
    foundation::Expected<LoadedPlugin, PluginLoadError> plugin;
    plugins::EditorDescription description;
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
}

PluginEditorHost::~PluginEditorHost() {
    *alive_ = false;
}

bool PluginEditorHost::displayAvailable() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return false;
    return QGuiApplication::primaryScreen() != nullptr;
}

ui::Task<EditOutcome> PluginEditorHost::edit(EffectReference reference) {
    if (isEditing()) co_return EditFailure{EditorError::busy()};
    // Without a display the window could never be shown nor closed, and the edit would never end.
    if (!displayAvailable()) co_return EditFailure{EditorError::noDisplay()};
    isOpening_ = true;

    // Finding and instantiating the effect reads every installed bundle: off the main thread, so
    // that other requests go on meanwhile.
    ResumeOnce<std::shared_ptr<Loaded>> loading;
    std::thread([loading, load = options_.load, reference = std::move(reference)] {
        auto loaded = std::make_shared<Loaded>(Loaded{load(reference), {}});
        if (loaded->plugin) {
            auto description = plugins::describeEditor(loaded->plugin->unit->info());
            loaded->description =
                description ? std::move(description.value()) : describeFromInstance(*loaded->plugin->unit);
        }
        loading.resume(std::move(loaded));
    }).detach();
    std::shared_ptr<Loaded> loaded = co_await loading;
    if (!loaded->plugin) {
        isOpening_ = false;
        co_return EditFailure{loaded->plugin.error()};
    }
    LoadedPlugin plugin = std::move(loaded->plugin.value());

    if (auto prepared = options_.prepare(plugin); !prepared) {
        Log::info(plugin.displayName + " would not initialise for its editor: " + prepared.error().message);
    }

    EditorContent content =
        co_await PluginViewFactory::content(plugin, std::move(loaded->description), options_.interfaceWait);

    ResumeOnce<PluginEditorWindow::CloseResult> closing;
    std::weak_ptr<bool> host = alive_;
    current_ = std::make_unique<PluginEditorWindow>(
        std::move(plugin), std::move(content),
        [this, host, closing](PluginEditorWindow::CloseResult result) {
            if (auto alive = host.lock(); alive && *alive) closed();
            closing.resume(std::move(result));
        },
        options_.readState);
    isOpening_ = false;

    QWidget& window = current_->window();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), window.size());
        frame.moveCenter(screen->availableGeometry().center());
        window.move(frame.topLeft());
    }
    window.show();
    window.raise();
    window.activateWindow();

    PluginEditorWindow::CloseResult closedWith = co_await closing;
    if (!closedWith) co_return EditFailure{closedWith.error()};
    co_return std::move(closedWith.value());
}

void PluginEditorHost::closed() {
    // The window is inside its own close handler now: it is released on a later turn of the loop.
    std::shared_ptr<PluginEditorWindow> window(current_.release());
    ui::postToMainThread([window] {});
}

}  // namespace kiv::exporter
