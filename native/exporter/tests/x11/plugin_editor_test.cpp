// Effect editor windows on a real (virtual) display: the plugin's own X11 interface, the generic
// editor and their fallbacks, driven as a user would with xdotool.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QMenuBar>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QWindow>

#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "kiv/exporter/Effects/effect_catalogue.hpp"
#include "kiv/exporter/Effects/helper_menu.hpp"
#include "kiv/exporter/Effects/plugin_editor_host.hpp"
#include "kiv/exporter/Effects/plugin_editor_views.hpp"
#include "kiv/exporter/Effects/plugin_loader.hpp"
#include "kiv/exporter/Support/log.hpp"
#include "kiv/foundation/base64.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"

namespace kiv::exporter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kEditorUiMode = "KIV_TEST_EDITOR_UI";
constexpr QRgb kInterfaceColour = qRgb(0x20, 0xA0, 0xE0);
constexpr int kManyControls = 40;

// A bundle of the test library's second plugin with many controls: a toggle, an enumeration and
// sliders, more than fit in the generic editor's height.
fs::path writeControlsBundle(const fs::path& folder, const fs::path& binary) {
    const fs::path bundle = folder / "kiv-editor-controls.lv2";
    fs::create_directories(bundle);
    std::ofstream manifest(bundle / "manifest.ttl");
    manifest << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                "<http://kiv.invalid/lv2/editor-controls> a lv2:Plugin ; lv2:binary <file://"
             << binary.string() << "> ; rdfs:seeAlso <controls.ttl> .\n";
    std::ofstream ttl(bundle / "controls.ttl");
    ttl << "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
           "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "<http://kiv.invalid/lv2/editor-controls> a lv2:Plugin , lv2:MixerPlugin ;\n"
           "  doap:name \"Test Many Controls\" ;\n"
           "  lv2:port [ a lv2:AudioPort , lv2:InputPort ; lv2:index 0 ; lv2:symbol \"in\" ; lv2:name \"In\" "
           "] ,\n"
           "  [ a lv2:AudioPort , lv2:OutputPort ; lv2:index 1 ; lv2:symbol \"out\" ; lv2:name \"Out\" ] ,\n"
           "  [ a lv2:ControlPort , lv2:InputPort ; lv2:index 2 ; lv2:symbol \"mix\" ; lv2:name \"Mix\" ;\n"
           "    lv2:default 1.0 ; lv2:minimum 0.0 ; lv2:maximum 1.0 ] ,\n"
           "  [ a lv2:ControlPort , lv2:InputPort ; lv2:index 3 ; lv2:symbol \"bypass\" ; lv2:name "
           "\"Bypass\" ;\n"
           "    lv2:default 0 ; lv2:minimum 0 ; lv2:maximum 1 ; lv2:portProperty lv2:toggled ] ,\n"
           "  [ a lv2:ControlPort , lv2:InputPort ; lv2:index 4 ; lv2:symbol \"mode\" ; lv2:name \"Mode\" ;\n"
           "    lv2:default 1 ; lv2:minimum 0 ; lv2:maximum 2 ; lv2:portProperty lv2:enumeration ;\n"
           "    lv2:scalePoint [ rdfs:label \"Soft\" ; rdf:value 0 ] , [ rdfs:label \"Medium\" ; rdf:value 1 "
           "] ,\n"
           "      [ rdfs:label \"Hard\" ; rdf:value 2 ] ]";
    for (int i = 5; i < kManyControls + 5; ++i) {
        ttl << " ,\n  [ a lv2:ControlPort , lv2:InputPort ; lv2:index " << i << " ; lv2:symbol \"p" << i
            << "\" ; lv2:name \"Parameter " << i << "\" ; lv2:default 0.5 ; lv2:minimum 0 ; lv2:maximum 1 ]";
    }
    ttl << " .\n";
    return bundle;
}

class QtApplication : public ::testing::Environment {
  public:
    void SetUp() override {
        app_ = std::make_unique<QApplication>(argc_, argv_);
        HelperMenu::install(HelperMenu::make());
    }
    void TearDown() override {
        HelperMenu::install(nullptr);
        ui::processEventsFor(50ms);
        app_.reset();
    }

  private:
    int argc_ = 1;
    char name_[24] = "exporter_x11_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtApplication);

struct PendingEdit {
    std::optional<EditOutcome> outcome;
    bool done() const { return outcome.has_value(); }
};

class PluginEditorTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const fs::path bundles = testsupport::testPluginBundles();
        ASSERT_TRUE(fs::is_directory(bundles)) << bundles;
        extra_ = fs::temp_directory_path() / ("kiv-editor-test-" + std::to_string(getpid()));
        writeControlsBundle(extra_, bundles / "kiv-editor.lv2/editor.so");
        setenv("LV2_PATH", (bundles.string() + ":" + extra_.string()).c_str(), 1);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(extra_, ec);
    }
    void SetUp() override { unsetenv(kEditorUiMode); }
    void TearDown() override {
        unsetenv(kEditorUiMode);
        // Every test leaves its host idle, so windows never outlive their test.
        ui::processEventsFor(20ms);
    }

    static EffectReference reference(const std::string& name, std::optional<std::string> state = {}) {
        std::string key;
        for (const auto& effect : EffectCatalogue::installedEffects()) {
            if (effect.name == name) key = effect.key;
        }
        EXPECT_FALSE(key.empty()) << "no effect named " << name;
        auto checked = EffectReference::fromWire(WireEffect{key, std::move(state)}, "effect");
        EXPECT_TRUE(checked.ok());
        return checked.ok() ? checked.value() : EffectReference{};
    }

    static std::shared_ptr<PendingEdit> startEdit(PluginEditorHost& host, EffectReference ref) {
        auto pending = std::make_shared<PendingEdit>();
        [](PluginEditorHost& h, EffectReference r, std::shared_ptr<PendingEdit> p) -> ui::Task<> {
            p->outcome.emplace(co_await h.edit(std::move(r)));
        }(host, std::move(ref), pending);
        return pending;
    }

    // Waits for the edit's window to be on the screen.
    static PluginEditorWindow& openWindow(PluginEditorHost& host) {
        const bool shown = ui::processEventsUntil(
            [&] {
                auto* current = host.current();
                return current && current->window().windowHandle() &&
                       current->window().windowHandle()->isExposed();
            },
            10s);
        EXPECT_TRUE(shown);
        // Other tests may share the display: ours goes on top, with the keyboard, before the
        // pointer and the screen are used.
        host.current()->window().raise();
        host.current()->window().activateWindow();
        QGuiApplication::sync();
        ui::processEventsFor(100ms);
        return *host.current();
    }

    static std::optional<std::string> closeAndWait(PluginEditorHost& host, PendingEdit& pending) {
        if (host.current()) host.current()->window().close();
        EXPECT_TRUE(ui::processEventsUntil([&] { return pending.done(); }, 5s));
        EXPECT_TRUE(ui::processEventsUntil([&] { return !host.isEditing(); }, 5s));
        if (!pending.done() || !pending.outcome->ok()) {
            ADD_FAILURE() << (pending.done() ? describe(pending.outcome->error()) : "no answer");
            return std::nullopt;
        }
        return pending.outcome->value();
    }

    // The value a control has in a fresh instance restored from the state.
    static std::optional<float> restoredControl(const std::string& name, const std::string& state,
                                                const std::string& symbol) {
        auto loaded = PluginLoader::load(reference(name, state));
        if (!loaded) {
            ADD_FAILURE() << describe(loaded.error());
            return std::nullopt;
        }
        return loaded->unit->control(symbol);
    }

    static QRgb screenPixel(const QWidget& window, QPoint inside) {
        const QPoint global = window.mapToGlobal(inside);
        const QPixmap grab = QGuiApplication::primaryScreen()->grabWindow(0, global.x(), global.y(), 1, 1);
        return grab.toImage().pixel(0, 0) & 0xFFFFFF;
    }

    static void xdotool(const std::string& arguments) {
        ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
    }

    static fs::path extra_;
};

fs::path PluginEditorTest::extra_;

TEST_F(PluginEditorTest, OwnInterfaceIsShownFollowedAndItsChangesComeBackInTheState) {
    PluginEditorHost host;
    auto pending = startEdit(host, reference("Test Editor"));
    PluginEditorWindow& editor = openWindow(host);
    QWidget& window = editor.window();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Test Editor"));
    EXPECT_EQ(window.size(), QSize(360, 240));
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "the plugin's own editor sets the size";
    EXPECT_EQ(screenPixel(window, QPoint(180, 120)), kInterfaceColour & 0xFFFFFF);

    // One editor at a time: a second edit fails at once and leaves the open one alone.
    auto second = startEdit(host, reference("Test Gain"));
    ASSERT_TRUE(ui::processEventsUntil([&] { return second->done(); }, 1s));
    ASSERT_FALSE(second->outcome->ok());
    EXPECT_EQ(describe(second->outcome->error()), "Another plugin window is open.");
    EXPECT_EQ(host.current(), &editor);

    // A click in the interface sets the mix to 0.25 and makes it grow; the window follows.
    const QPoint centre = window.mapToGlobal(QPoint(180, 120));
    xdotool("mousemove " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) + " click 1");
    EXPECT_TRUE(ui::processEventsUntil([&] { return window.size() == QSize(420, 300); }, 5s))
        << window.size().width();

    const auto state = closeAndWait(host, *pending);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(restoredControl("Test Editor", *state, "mix"), 0.25f);
}

TEST_F(PluginEditorTest, InterfaceReportingNoSizeOpensAtTheDefaultSize) {
    setenv(kEditorUiMode, "zero", 1);
    PluginEditorHost host;
    auto pending = startEdit(host, reference("Test Editor"));
    PluginEditorWindow& editor = openWindow(host);
    EXPECT_EQ(editor.window().size(), PluginEditorWindow::fallbackContentSize);
    EXPECT_NE(dynamic_cast<PluginUiView*>(&editor.view()), nullptr);
    EXPECT_TRUE(closeAndWait(host, *pending).has_value());
}

TEST_F(PluginEditorTest, InterfaceThatNeverAnswersFallsBackToTheGenericEditorAfterTheWait) {
    setenv(kEditorUiMode, "silent", 1);
    PluginEditorHost::Options options;
    options.interfaceWait = 1500ms;
    PluginEditorHost host(options);
    const auto start = std::chrono::steady_clock::now();
    auto pending = startEdit(host, reference("Test Editor"));
    ASSERT_TRUE(ui::processEventsUntil([&] { return host.isEditing(); }, 1s));

    // Still waiting for the interface: a second edit is refused as busy.
    ui::processEventsFor(300ms);
    ASSERT_EQ(host.current(), nullptr);
    auto second = startEdit(host, reference("Test Editor"));
    ASSERT_TRUE(ui::processEventsUntil([&] { return second->done(); }, 1s));
    EXPECT_EQ(describe(second->outcome->error()), "Another plugin window is open.");

    PluginEditorWindow& editor = openWindow(host);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_NE(dynamic_cast<GenericPluginView*>(&editor.view()), nullptr);
    EXPECT_NE(editor.window().findChild<QSlider*>(QStringLiteral("mix")), nullptr);
    EXPECT_TRUE(closeAndWait(host, *pending).has_value());
}

TEST_F(PluginEditorTest, InterfaceThatDeclinesGivesTheGenericEditorAtOnce) {
    setenv(kEditorUiMode, "none", 1);
    PluginEditorHost::Options options;
    options.interfaceWait = 5s;
    PluginEditorHost host(options);
    const auto start = std::chrono::steady_clock::now();
    auto pending = startEdit(host, reference("Test Editor"));
    PluginEditorWindow& editor = openWindow(host);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_NE(dynamic_cast<GenericPluginView*>(&editor.view()), nullptr);
    EXPECT_TRUE(closeAndWait(host, *pending).has_value());
}

TEST_F(PluginEditorTest, GenericEditorDrivenByTheUserAndClosedByShortcutReturnsTheNewValue) {
    PluginEditorHost host;
    auto pending = startEdit(host, reference("Test Gain"));
    PluginEditorWindow& editor = openWindow(host);
    QWidget& window = editor.window();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Test Gain"));
    // The user may resize a generic editor's window, and the editor follows.
    window.resize(window.width() + 80, window.height() + 40);
    EXPECT_TRUE(ui::processEventsUntil([&] { return editor.view().size() == window.size(); }, 2s));
    auto* slider = window.findChild<QSlider*>();
    ASSERT_NE(slider, nullptr);
    const std::string symbol = slider->objectName().toStdString();
    const QPoint centre = slider->mapToGlobal(slider->rect().center());

    // Focus the slider with a click, move it to its far end with the keyboard, and close the
    // window with the Close shortcut.
    xdotool("mousemove " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) + " click 1");
    ASSERT_TRUE(ui::processEventsUntil([&] { return slider->hasFocus(); }, 5s));
    xdotool("key End");
    ASSERT_TRUE(ui::processEventsUntil([&] { return slider->value() == slider->maximum(); }, 5s));
    const float expected = *editor.plugin().unit->control(symbol);
    xdotool("key ctrl+w");
    ASSERT_TRUE(ui::processEventsUntil([&] { return pending->done(); }, 5s));
    ASSERT_TRUE(pending->outcome->ok()) << describe(pending->outcome->error());
    ASSERT_TRUE(pending->outcome->value().has_value());
    EXPECT_EQ(restoredControl("Test Gain", *pending->outcome->value(), symbol), expected);
    EXPECT_TRUE(ui::processEventsUntil([&] { return !host.isEditing(); }, 5s));
}

TEST_F(PluginEditorTest, GenericEditorOfManyControlsScrollsAndOffersTogglesAndChoices) {
    PluginEditorHost host;
    auto pending = startEdit(host, reference("Test Many Controls"));
    PluginEditorWindow& editor = openWindow(host);
    auto* scroll = dynamic_cast<QScrollArea*>(&editor.view());
    ASSERT_NE(scroll, nullptr);
    ASSERT_NE(scroll->widget(), nullptr);
    // As high as the limit, and wide enough for every control beside the scroll bar.
    EXPECT_EQ(editor.window().height(), PluginViewFactory::genericViewHeightLimit);
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    auto* bypass = editor.window().findChild<QCheckBox*>(QStringLiteral("bypass"));
    auto* mode = editor.window().findChild<QComboBox*>(QStringLiteral("mode"));
    ASSERT_NE(bypass, nullptr);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->currentText(), QStringLiteral("Medium"));
    EXPECT_EQ(editor.window().findChildren<QSlider*>().size(), qsizetype(kManyControls + 1));
    bypass->setChecked(true);
    mode->setCurrentIndex(2);

    const auto state = closeAndWait(host, *pending);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(restoredControl("Test Many Controls", *state, "bypass"), 1.0f);
    EXPECT_EQ(restoredControl("Test Many Controls", *state, "mode"), 2.0f);
}

TEST_F(PluginEditorTest, SecondEditWhileLoadingIsBusyAndAFailedLoadLeavesTheHostIdle) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    PluginEditorHost::Options options;
    options.load = [&](const EffectReference& ref) {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        return PluginLoader::load(ref);
    };
    PluginEditorHost host(options);
    auto first = startEdit(host, reference("Test Gain"));
    EXPECT_TRUE(host.isEditing());
    auto second = startEdit(host, reference("Test Gain"));
    ASSERT_TRUE(ui::processEventsUntil([&] { return second->done(); }, 1s));
    EXPECT_EQ(describe(second->outcome->error()), "Another plugin window is open.");
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    openWindow(host);
    EXPECT_TRUE(closeAndWait(host, *first).has_value());

    // An effect that is not installed fails, and the next edit opens normally.
    auto missing = EffectReference::fromWire(WireEffect{"aufx/nope/none", std::nullopt}, "effect");
    ASSERT_TRUE(missing.ok());
    auto failed = startEdit(host, missing.value());
    ASSERT_TRUE(ui::processEventsUntil([&] { return failed->done(); }, 5s));
    ASSERT_FALSE(failed->outcome->ok());
    EXPECT_EQ(describe(failed->outcome->error()),
              describe(PluginLoadError{PluginError::notInstalled(missing->key)}));
    EXPECT_FALSE(host.isEditing());
    auto next = startEdit(host, reference("Test Gain"));
    openWindow(host);
    EXPECT_TRUE(closeAndWait(host, *next).has_value());
}

TEST_F(PluginEditorTest, StateThatCannotBeReadAtClosingFailsTheEditAndTheHostGoesIdle) {
    PluginEditorHost::Options options;
    options.readState = [](plugins::PluginInstance&) -> PluginEditorWindow::CloseResult {
        return foundation::Error{"The settings could not be written as a property list."};
    };
    PluginEditorHost host(options);
    auto pending = startEdit(host, reference("Test Gain"));
    openWindow(host).window().close();
    ASSERT_TRUE(ui::processEventsUntil([&] { return pending->done(); }, 5s));
    ASSERT_FALSE(pending->outcome->ok());
    EXPECT_EQ(describe(pending->outcome->error()), "The settings could not be written as a property list.");
    EXPECT_TRUE(ui::processEventsUntil([&] { return !host.isEditing(); }, 5s));
}

TEST_F(PluginEditorTest, EditorOpensEvenWhenThePluginWouldNotInitialise) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    Log::setDescriptorForTesting(pipeEnds[1]);
    PluginEditorHost::Options options;
    options.prepare = [](LoadedPlugin&) {
        return foundation::Status{foundation::Error{"It is out of memory."}};
    };
    PluginEditorHost host(options);
    auto pending = startEdit(host, reference("Test Gain"));
    openWindow(host);
    Log::setDescriptorForTesting(2);
    close(pipeEnds[1]);
    char buffer[512] = {};
    const ssize_t count = read(pipeEnds[0], buffer, sizeof buffer - 1);
    close(pipeEnds[0]);
    ASSERT_GT(count, 0);
    EXPECT_EQ(
        std::string(buffer, size_t(count)),
        "[kiv-native-exporter] KIV Test Plugins Test Gain would not initialise for its editor: It is out of "
        "memory.\n");
    EXPECT_TRUE(closeAndWait(host, *pending).has_value());
}

}  // namespace
}  // namespace kiv::exporter
