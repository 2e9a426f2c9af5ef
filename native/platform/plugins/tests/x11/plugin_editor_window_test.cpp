// Effect editor windows on a real (virtual) display: the plugin's own X11 interface, the generic
// editor and their fallbacks, driven as a user would with xdotool.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "kiv/plugins/plugin_editor_window.hpp"
#include "kiv/plugins/plugin_world.hpp"
#include "kiv/testsupport/qt_application.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/main_menu.hpp"
#include "plugin_editor_views.hpp"

namespace kiv::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Environment variable that picks how the test plugin's interface behaves. A test sets it before
// open(), and the fixture clears it before and after each test so that no mode carries over.
const char* const kEditorUiMode = "KIV_TEST_EDITOR_UI";
const char* const kEditorUri = "http://kiv.invalid/lv2/editor";
const char* const kGainUri = "http://kiv.invalid/lv2/basics#gain";
const char* const kControlsUri = "http://kiv.invalid/lv2/editor-controls";
// qRgb sets the alpha byte to 0xFF, so comparisons with a screen pixel mask both sides to the
// lower 24 bits.
constexpr QRgb kInterfaceColour = qRgb(0x20, 0xA0, 0xE0);
// Counts only the generated sliders; the bundle also has mix, bypass and mode.
constexpr int kManyControls = 40;

// A bundle of the editor test library's plugin with many controls: a toggle, an enumeration and
// sliders, more than fit in the generic editor's height.
void writeControlsBundle(const fs::path& folder, const fs::path& binary) {
    const fs::path bundle = folder / "kiv-editor-controls.lv2";
    fs::create_directories(bundle);
    std::ofstream manifest(bundle / "manifest.ttl");
    // The manifest names the plugin and points to the existing library by a file URI, so nothing
    // is compiled or copied for this bundle. The ports are described in controls.ttl, which
    // rdfs:seeAlso leads to.
    manifest << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                "<"
             << kControlsUri << "> a lv2:Plugin ; lv2:binary <file://" << binary.string()
             << "> ; rdfs:seeAlso <controls.ttl> .\n";
    std::ofstream ttl(bundle / "controls.ttl");
    ttl << "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
           "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "<"
        << kControlsUri
        << "> a lv2:Plugin , lv2:MixerPlugin ;\n"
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
    // Indices 0 to 4 are taken by the ports above, so these run from 5 to 44, with symbols p5 to
    // p44. Each entry starts with a comma because it continues the same lv2:port list, which the
    // full stop after the loop ends.
    for (int i = 5; i < kManyControls + 5; ++i) {
        ttl << " ,\n  [ a lv2:ControlPort , lv2:InputPort ; lv2:index " << i << " ; lv2:symbol \"p" << i
            << "\" ; lv2:name \"Parameter " << i << "\" ; lv2:default 0.5 ; lv2:minimum 0 ; lv2:maximum 1 ]";
    }
    ttl << " .\n";
}

// One application for the program, with a main menu whose Close shortcut reaches editor windows.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtApplicationEnvironment(
        [] {
            ui::installMainMenu({{"Window", {{"Close", "Ctrl+W", ui::MenuCommand::closeWindow}}}});
        },
        [] { ui::installMainMenu({}); }));

// What the window reported when it closed, and the controls the state reader saw at that moment.
struct Closing {
    bool closed = false;
    std::map<std::string, float> controls;
};

// Opens an editor window for a plugin from the test bundles and records how it closes. The suite
// writes the extra bundle and sets LV2_PATH once, and each test then discovers its own world. A
// test calls open(), acts on the window, closes it and reads closing_, which the window's
// callbacks fill in.
class PluginEditorWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const fs::path bundles = testsupport::testPluginBundles();
        ASSERT_TRUE(fs::is_directory(bundles)) << bundles;
        // The process id keeps test programs running at the same time from sharing, and deleting,
        // one folder.
        extra = fs::temp_directory_path() / ("kiv-editor-window-test-" + std::to_string(getpid()));
        writeControlsBundle(extra, bundles / "kiv-editor.lv2/editor.so");
        // Has to be in place before SetUp calls discover(), or the test plugins would not be
        // found.
        setenv("LV2_PATH", (bundles.string() + ":" + extra.string()).c_str(), 1);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        // The overload with an error code does not throw, so a failed removal cannot end the
        // program here.
        fs::remove_all(extra, ec);
    }
    void SetUp() override {
        unsetenv(kEditorUiMode);
        world_ = PluginWorld::discover();
    }
    void TearDown() override {
        unsetenv(kEditorUiMode);
        // The window is destroyed first, and the event loop then runs briefly so that work left
        // over from it is handled before the next test.
        window_.reset();
        ui::processEventsFor(20ms);
    }

    // Opens the plugin's editor and waits for it on the screen; the state reader notes `symbols`.
    PluginEditorWindow& open(const char* uri, std::vector<std::string> symbols = {},
                             std::chrono::milliseconds wait = PluginEditorWindow::kInterfaceWait) {
        const PluginInfo* info = world_->find(std::string_view(uri));
        EXPECT_NE(info, nullptr) << uri;
        auto unit = world_->instantiate(*info, 48000, 4096);
        EXPECT_TRUE(unit.ok());
        auto description = describeEditor(*info);
        EXPECT_TRUE(description.ok());
        PluginEditorWindow::Options options;
        options.title = info->name;
        options.interfaceWait = wait;
        // The callbacks hold the record by shared pointer and not through the fixture. A test that
        // puts a new record in closing_ therefore gets nothing written to it by an earlier window.
        auto closing = closing_;
        options.readState = [closing, symbols](PluginInstance& instance) -> PluginEditorWindow::CloseResult {
            for (const auto& symbol : symbols)
                closing->controls[symbol] = instance.control(symbol).value_or(-1);
            return std::optional<std::string>("state");
        };
        options.onClose = [closing](PluginEditorWindow::CloseResult result) {
            EXPECT_TRUE(result.ok());
            closing->closed = true;
        };
        // The window arrives through a callback that may run only once events are processed. The
        // shared holder outlives this function if the callback still refers to it, so a late call
        // after the wait has run out writes to valid memory.
        auto opened = std::make_shared<std::unique_ptr<PluginEditorWindow>>();
        PluginEditorWindow::open(
            std::move(unit.value()), std::move(description.value()), std::move(options),
            [opened](std::unique_ptr<PluginEditorWindow> window) { *opened = std::move(window); });
        EXPECT_TRUE(ui::processEventsUntil([&] { return *opened != nullptr; }, 15s));
        window_ = std::move(*opened);
        window_->present();
        // Reading screen pixels and sending clicks both need the window to be on the display. The
        // short pause after exposure leaves time for the contents to be drawn.
        EXPECT_TRUE(ui::processEventsUntil([&] { return window_->isExposed(); }, 10s));
        ui::processEventsFor(100ms);
        return *window_;
    }

    void closeAndWait() {
        // The result may be reported after close() returns, so events are processed until onClose
        // has set the flag. The recorded controls can be read only after that.
        window_->close();
        EXPECT_TRUE(ui::processEventsUntil([&] { return closing_->closed; }, 5s));
    }

    static QRgb screenPixel(const QWidget& window, QPoint inside) {
        const QPoint global = window.mapToGlobal(inside);
        // Window id 0 stands for the whole screen, so this reads what the display really shows,
        // including a plugin's own X11 window that a grab of the widget itself could miss.
        const QPixmap grab = QGuiApplication::primaryScreen()->grabWindow(0, global.x(), global.y(), 1, 1);
        return grab.toImage().pixel(0, 0) & 0xFFFFFF;
    }

    static void xdotool(const std::string& arguments) {
        // A fatal assertion in a helper returns only from the helper: the test records the failure
        // but carries on.
        ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
    }

    // Static because the folder is shared by the whole suite, from SetUpTestSuite to
    // TearDownTestSuite.
    static fs::path extra;
    std::shared_ptr<PluginWorld> world_;
    std::shared_ptr<Closing> closing_ = std::make_shared<Closing>();
    std::unique_ptr<PluginEditorWindow> window_;
};

fs::path PluginEditorWindowTest::extra;

TEST_F(PluginEditorWindowTest, OwnInterfaceIsShownAndFollowedAndItsChangesAreReadAtClosing) {
    PluginEditorWindow& editor = open(kEditorUri, {"mix"});
    QWidget& window = editor.widget();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Test Editor"));
    EXPECT_EQ(window.size(), QSize(360, 240));
    EXPECT_TRUE(editor.hasFixedSize()) << "the plugin's own editor sets the size";
    EXPECT_EQ(editor.view(), EditorView::pluginInterface);
    // The point is the middle of the 360 by 240 window, and the click below goes to the same
    // place.
    EXPECT_EQ(screenPixel(window, QPoint(180, 120)), kInterfaceColour & 0xFFFFFF);

    // A click in the interface sets the mix to 0.25 and makes it grow; the window follows.
    const QPoint centre = window.mapToGlobal(QPoint(180, 120));
    // xdotool works in screen coordinates, hence the mapping to global ones. The click has to
    // reach the plugin through the X server, as a user's would.
    xdotool("mousemove " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) + " click 1");
    EXPECT_TRUE(ui::processEventsUntil([&] { return window.size() == QSize(420, 300); }, 5s))
        << window.size().width();

    closeAndWait();
    // 0.25 has an exact float representation, so plain equality is enough.
    EXPECT_EQ(closing_->controls["mix"], 0.25f);
}

TEST_F(PluginEditorWindowTest, InterfaceReportingNoSizeOpensAtTheDefaultSize) {
    // The mode must be set before open(), since the interface is created during opening.
    setenv(kEditorUiMode, "zero", 1);
    PluginEditorWindow& editor = open(kEditorUri);
    EXPECT_EQ(editor.size(), PluginEditorWindow::kFallbackContentSize);
    EXPECT_NE(dynamic_cast<PluginUiView*>(&editor.viewWidget()), nullptr);
    closeAndWait();
}

TEST_F(PluginEditorWindowTest, InterfaceThatNeverAnswersOrDeclinesGivesTheGenericEditor) {
    struct Case {
        const char* mode;
        std::chrono::milliseconds wait;
        bool waitsItOut;
    };
    // The silent interface must use up its whole 1500 ms wait. The declining one is allowed 5 s
    // but must be done in under 4 s, which shows that a refusal leads to the generic editor
    // without waiting for the limit.
    for (const Case& c : {Case{"silent", 1500ms, true}, Case{"none", 5s, false}}) {
        SCOPED_TRACE(c.mode);
        setenv(kEditorUiMode, c.mode, 1);
        // Without a new record, closed would still be true from the first case and closeAndWait
        // would return at once in the second.
        closing_ = std::make_shared<Closing>();
        const auto start = std::chrono::steady_clock::now();
        PluginEditorWindow& editor = open(kEditorUri, {}, c.wait);
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.waitsItOut) {
            EXPECT_GE(took, c.wait);
        } else {
            EXPECT_LT(took, 4s);
        }
        EXPECT_EQ(editor.view(), EditorView::generic);
        EXPECT_NE(dynamic_cast<GenericPluginView*>(&editor.viewWidget()), nullptr);
        // Generic controls carry the port symbol as their object name, which is how the tests find
        // them.
        EXPECT_NE(editor.widget().findChild<QSlider*>(QStringLiteral("mix")), nullptr);
        closeAndWait();
        window_.reset();
    }
}

TEST_F(PluginEditorWindowTest, GenericEditorDrivenByTheUserAndClosedByShortcutKeepsTheNewValue) {
    PluginEditorWindow& editor = open(kGainUri, {"gain"});
    QWidget& window = editor.widget();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Test Gain"));
    EXPECT_FALSE(editor.hasFixedSize());
    // The user may resize a generic editor's window, and the editor follows.
    window.resize(window.width() + 80, window.height() + 40);
    // The new size reaches the view through events, so it is waited for rather than checked
    // straight away.
    EXPECT_TRUE(ui::processEventsUntil([&] { return editor.viewWidget().size() == window.size(); }, 2s));
    auto* slider = window.findChild<QSlider*>(QStringLiteral("gain"));
    ASSERT_NE(slider, nullptr);
    const QPoint centre = slider->mapToGlobal(slider->rect().center());

    // Focus the slider with a click, move it to its far end with the keyboard, and close the
    // window with the menu's Close shortcut.
    xdotool("mousemove " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) + " click 1");
    // Key presses go to the widget with focus, so End must not be sent before the click has taken
    // effect.
    ASSERT_TRUE(ui::processEventsUntil([&] { return slider->hasFocus(); }, 5s));
    xdotool("key End");
    ASSERT_TRUE(ui::processEventsUntil([&] { return slider->value() == slider->maximum(); }, 5s));
    // Reads the live instance, showing that the slider's move reached the plugin before the window
    // closes.
    EXPECT_EQ(editor.unit().control("gain"), 4.0f);
    // Closes through the main menu's shortcut instead of closeAndWait, so the path from the key to
    // the window is tested too.
    xdotool("key ctrl+w");
    ASSERT_TRUE(ui::processEventsUntil([&] { return closing_->closed; }, 5s));
    EXPECT_EQ(closing_->controls["gain"], 4.0f);
}

TEST_F(PluginEditorWindowTest, GenericEditorOfManyControlsScrollsAndOffersTogglesAndChoices) {
    PluginEditorWindow& editor = open(kControlsUri, {"bypass", "mode"});
    EXPECT_EQ(editor.view(), EditorView::scrollingGeneric);
    // Here the view widget is the scroll area itself, and the controls sit in the widget inside
    // it.
    auto* scroll = dynamic_cast<QScrollArea*>(&editor.viewWidget());
    ASSERT_NE(scroll, nullptr);
    ASSERT_NE(scroll->widget(), nullptr);
    // As high as the limit, and wide enough for every control beside the scroll bar.
    EXPECT_EQ(editor.size().height, PluginEditorWindow::kGenericViewHeightLimit);
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    auto* bypass = editor.widget().findChild<QCheckBox*>(QStringLiteral("bypass"));
    auto* mode = editor.widget().findChild<QComboBox*>(QStringLiteral("mode"));
    ASSERT_NE(bypass, nullptr);
    ASSERT_NE(mode, nullptr);
    // The port's default is 1, whose scale point is labelled Medium.
    EXPECT_EQ(mode->currentText(), QStringLiteral("Medium"));
    // The 40 generated controls and mix make 41. Bypass and mode appear as a check box and a combo
    // box, and scroll bars are not QSlider objects, so none of these are counted.
    EXPECT_EQ(editor.widget().findChildren<QSlider*>().size(), qsizetype(kManyControls + 1));
    bypass->setChecked(true);
    // Index 2 is the choice Hard, with value 2; the reader must see 2.0 for mode and 1.0 for the
    // checked bypass at closing.
    mode->setCurrentIndex(2);

    closeAndWait();
    EXPECT_EQ(closing_->controls["bypass"], 1.0f);
    EXPECT_EQ(closing_->controls["mode"], 2.0f);
}

}  // namespace
}  // namespace kiv::plugins
