// Effect editors through the exporter's editor host on a real (virtual) display: an edit opens the
// effect's window, answers with its state when the user closes it, and refuses a second edit
// meanwhile. The windows' own views are tested with the plugins module.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>

#include "kiv/exporter/effects/effect_catalogue.hpp"
#include "kiv/exporter/effects/helper_menu.hpp"
#include "kiv/exporter/effects/plugin_editor_host.hpp"
#include "kiv/exporter/effects/plugin_loader.hpp"
#include "kiv/exporter/support/log.hpp"
#include "kiv/testsupport/qt_application.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"

namespace kiv::exporter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SetUp and TearDown both unset this, so the "silent" mode one test asks for cannot carry over
// into another.
const char* const kEditorUiMode = "KIV_TEST_EDITOR_UI";

// The pointer exists for its initialiser: it registers the environment during static
// initialisation, before the tests run, and GoogleTest then owns and deletes it. The first
// callback installs the helper menu that the ctrl+w test depends on; the second puts an empty one
// in its place.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtApplicationEnvironment(
        [] { HelperMenu::install(HelperMenu::make()); }, [] { HelperMenu::install({}); }));

// Shared by a test and the coroutine that awaits its edit. The outcome stays empty until the edit
// answers, so an edit that failed also counts as done.
struct PendingEdit {
    std::optional<EditOutcome> outcome;
    bool done() const { return outcome.has_value(); }
};

// The usual path through the helpers is reference() to find an effect, startEdit() to begin,
// openWindow() to wait for the window, closeAndWait() for the answer, and restoredControl() to
// check what the returned state holds. They all run on the test's thread, and the edit advances
// while they process events.
class PluginEditorTest : public ::testing::Test {
  protected:
    // The search path has to be set before any test asks the catalogue for installed effects,
    // because reference() finds the test plugins there by name.
    static void SetUpTestSuite() {
        const fs::path bundles = testsupport::testPluginBundles();
        ASSERT_TRUE(fs::is_directory(bundles)) << bundles;
        setenv("LV2_PATH", bundles.c_str(), 1);
    }
    void SetUp() override { unsetenv(kEditorUiMode); }
    void TearDown() override {
        unsetenv(kEditorUiMode);
        // Every test leaves its host idle, so windows never outlive their test.
        ui::processEventsFor(20ms);
    }

    // Looks the key up by display name; if two installed effects shared a name, the later one
    // would be used. After a failed check it returns an empty reference, so the test goes on to
    // report its own failures too.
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

    // Starts an edit without waiting for its answer. The coroutine takes everything as parameters,
    // which are kept in its frame; captures would live in the temporary lambda, gone when this
    // statement ends. The frame's shared pointer keeps the PendingEdit alive even if the test
    // drops its own, but the host is held by reference and must outlive the edit.
    static std::shared_ptr<PendingEdit> startEdit(PluginEditorHost& host, EffectReference ref) {
        auto pending = std::make_shared<PendingEdit>();
        [](PluginEditorHost& h, EffectReference r, std::shared_ptr<PendingEdit> p) -> ui::Task<> {
            p->outcome.emplace(co_await h.edit(std::move(r)));
        }(host, std::move(ref), pending);
        return pending;
    }

    // Waits for the edit's window to be on the screen.
    static plugins::PluginEditorWindow& openWindow(PluginEditorHost& host) {
        const bool shown = ui::processEventsUntil(
            [&] {
                // There is no current window while the effect loads or its interface is awaited,
                // so null means keep waiting.
                auto* current = host.current();
                return current && current->isExposed();
            },
            10s);
        EXPECT_TRUE(shown);
        // Other tests may share the display: ours goes on top, with the keyboard, before the
        // keyboard is used.
        host.current()->present();
        ui::processEventsFor(100ms);
        return *host.current();
    }

    // Closes the window if it is still there and returns the edit's state. An empty result can
    // mean that the edit failed, which is also recorded as a test failure, or that it succeeded
    // without a state.
    static std::optional<std::string> closeAndWait(PluginEditorHost& host, PendingEdit& pending) {
        if (host.current()) host.current()->close();
        EXPECT_TRUE(ui::processEventsUntil([&] { return pending.done(); }, 5s));
        // The answer may arrive before the host has finished with the window, so being idle is
        // awaited separately; a new edit started in between could be refused as busy.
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
        // Loading a new instance proves that the value travelled in the state itself, and was not
        // just read back from the unit that was being edited.
        auto loaded = PluginLoader::load(reference(name, state));
        if (!loaded) {
            ADD_FAILURE() << describe(loaded.error());
            return std::nullopt;
        }
        return loaded->unit->control(symbol);
    }

    // Sends real input through the X server to whichever window has the keyboard, so openWindow()
    // has to come first. A failed ASSERT here leaves this helper, not the test that called it.
    static void xdotool(const std::string& arguments) {
        ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
    }
};

TEST_F(PluginEditorTest, OwnInterfaceIsShownAndChangesMadeWhileOpenComeBackInTheState) {
    PluginEditorHost host;
    auto pending = startEdit(host, reference("Test Editor"));
    plugins::PluginEditorWindow& editor = openWindow(host);
    EXPECT_EQ(editor.title(), "Test Editor");
    EXPECT_EQ(editor.view(), plugins::EditorView::pluginInterface);
    EXPECT_EQ(editor.size(), (plugins::UiSize{360, 240}));
    EXPECT_TRUE(editor.hasFixedSize()) << "the plugin's own editor sets the size";

    // One editor at a time: a second edit fails at once and leaves the open one alone.
    auto second = startEdit(host, reference("Test Gain"));
    // The second edit is refused within a second although the first window is still open, which
    // shows that it is turned away and not queued.
    ASSERT_TRUE(ui::processEventsUntil([&] { return second->done(); }, 1s));
    ASSERT_FALSE(second->outcome->ok());
    EXPECT_EQ(describe(second->outcome->error()), "Another plugin window is open.");
    EXPECT_EQ(host.current(), &editor);

    // Changes the unit directly, in place of a user moving a control. 0.25 is exact in binary, so
    // the restored value can be compared for equality.
    ASSERT_TRUE(editor.unit().setControl("mix", 0.25f));
    const auto state = closeAndWait(host, *pending);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(restoredControl("Test Editor", *state, "mix"), 0.25f);
}

TEST_F(PluginEditorTest, InterfaceThatNeverAnswersFallsBackToTheGenericEditorAndIsBusyMeanwhile) {
    setenv(kEditorUiMode, "silent", 1);
    PluginEditorHost::Options options;
    // Long enough for the busy check below to fall inside the wait, and well short of the 10 s
    // that openWindow() allows for the fallback window.
    options.interfaceWait = 1500ms;
    PluginEditorHost host(options);
    // Taken before the edit starts, so the time measured below includes the host's whole wait and
    // cannot come out shorter than it.
    const auto start = std::chrono::steady_clock::now();
    auto pending = startEdit(host, reference("Test Editor"));
    ASSERT_TRUE(ui::processEventsUntil([&] { return host.isEditing(); }, 1s));

    // Still waiting for the interface: a second edit is refused as busy.
    ui::processEventsFor(300ms);
    // The host is editing but has no window yet, so the refusal below rests on the edit in
    // progress and not on an open window.
    ASSERT_EQ(host.current(), nullptr);
    auto second = startEdit(host, reference("Test Editor"));
    ASSERT_TRUE(ui::processEventsUntil([&] { return second->done(); }, 1s));
    EXPECT_EQ(describe(second->outcome->error()), "Another plugin window is open.");

    plugins::PluginEditorWindow& editor = openWindow(host);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(editor.view(), plugins::EditorView::generic);
    EXPECT_TRUE(closeAndWait(host, *pending).has_value());
}

TEST_F(PluginEditorTest, GenericEditorClosedByTheMenuShortcutReturnsTheNewValue) {
    PluginEditorHost host;
    auto pending = startEdit(host, reference("Test Gain"));
    plugins::PluginEditorWindow& editor = openWindow(host);
    EXPECT_EQ(editor.title(), "Test Gain");
    EXPECT_EQ(editor.view(), plugins::EditorView::generic);
    EXPECT_FALSE(editor.hasFixedSize());
    ASSERT_TRUE(editor.unit().setControl("gain", 4.0f));

    // The helper menu's Close shortcut reaches the active editor window.
    xdotool("key ctrl+w");
    // The shortcut does the closing here, so closeAndWait() is not used: its own close() would
    // hide a shortcut that did nothing.
    ASSERT_TRUE(ui::processEventsUntil([&] { return pending->done(); }, 5s));
    ASSERT_TRUE(pending->outcome->ok()) << describe(pending->outcome->error());
    // Two layers are checked: the edit succeeded, and it carried a state.
    ASSERT_TRUE(pending->outcome->value().has_value());
    EXPECT_EQ(restoredControl("Test Gain", *pending->outcome->value(), "gain"), 4.0f);
    EXPECT_TRUE(ui::processEventsUntil([&] { return !host.isEditing(); }, 5s));
}

TEST_F(PluginEditorTest, SecondEditWhileLoadingIsBusyAndAFailedLoadLeavesTheHostIdle) {
    // Declared before the host, so they are destroyed after it; the load function holds them by
    // reference and waits on them from the loading thread.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    PluginEditorHost::Options options;
    // Holds the load back until the test releases it, so the second edit is certain to arrive
    // while the first is still loading.
    options.load = [&](const EffectReference& ref) {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        return PluginLoader::load(ref);
    };
    PluginEditorHost host(options);
    auto first = startEdit(host, reference("Test Gain"));
    // Checked with no events processed in between: edit() marks the host busy before it first
    // suspends.
    EXPECT_TRUE(host.isEditing());
    auto second = startEdit(host, reference("Test Gain"));
    ASSERT_TRUE(ui::processEventsUntil([&] { return second->done(); }, 1s));
    EXPECT_EQ(describe(second->outcome->error()), "Another plugin window is open.");
    {
        // The flag changes under the lock, so the loading thread cannot miss the wake-up between
        // testing the flag and going to sleep.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    openWindow(host);
    EXPECT_TRUE(closeAndWait(host, *first).has_value());

    // An effect that is not installed fails, and the next edit opens normally.
    auto missing = EffectReference::fromWire(WireEffect{"aufx/nope/none", std::nullopt}, "effect");
    // The key is well formed, so it passes the wire check and the failure comes from loading.
    ASSERT_TRUE(missing.ok());
    auto failed = startEdit(host, missing.value());
    ASSERT_TRUE(ui::processEventsUntil([&] { return failed->done(); }, 5s));
    ASSERT_FALSE(failed->outcome->ok());
    EXPECT_EQ(describe(failed->outcome->error()),
              describe(PluginLoadError{PluginError::notInstalled(missing->key)}));
    // No events are processed first: after a failed load the host is already idle when the answer
    // arrives, whereas after a window closes the tests wait for it.
    EXPECT_FALSE(host.isEditing());
    auto next = startEdit(host, reference("Test Gain"));
    openWindow(host);
    EXPECT_TRUE(closeAndWait(host, *next).has_value());
}

TEST_F(PluginEditorTest, StateThatCannotBeReadAtClosingFailsTheEditAndTheHostGoesIdle) {
    PluginEditorHost::Options options;
    // Stands in for reading the state at closing, so the effect loads and opens normally and the
    // error arises once the window is closed.
    options.readState = [](plugins::PluginInstance&) -> plugins::PluginEditorWindow::CloseResult {
        return foundation::Error{"The settings could not be written as a property list."};
    };
    PluginEditorHost host(options);
    auto pending = startEdit(host, reference("Test Gain"));
    openWindow(host).close();
    ASSERT_TRUE(ui::processEventsUntil([&] { return pending->done(); }, 5s));
    ASSERT_FALSE(pending->outcome->ok());
    EXPECT_EQ(describe(pending->outcome->error()), "The settings could not be written as a property list.");
    EXPECT_TRUE(ui::processEventsUntil([&] { return !host.isEditing(); }, 5s));
}

// What the loading thread or the state's reading at closing throws (for want of memory, or a
// library's own exception) ends that edit and leaves the host idle: a load's throw is the edit's, the
// state's becomes its failure. (A load's once ended the process; a reading's left the main loop,
// with the edit never answered.)
TEST_F(PluginEditorTest, WhatLoadingOrReadingTheStateThrowsEndsTheEditAndLeavesTheHostIdle) {
    // Each case runs twice: `fail` throws first from the load function and then from the reading
    // of the state. `text` applies to the second run, since the first passes on the exception
    // itself.
    struct Case {
        const char* what;
        std::function<void()> fail;
        std::string text;  // the state's failure
    };
    const Case cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }, "There is not enough memory for this request."},
        {"a library's exception", [] { throw std::runtime_error("The bundle went away."); },
         "The bundle went away."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            PluginEditorHost::Options options;
            options.load =
                [&](const EffectReference&) -> foundation::Expected<LoadedPlugin, PluginLoadError> {
                c.fail();
                // Both cases throw before this line; it gives the function a value to return.
                return PluginLoadError{PluginError::noAudioBus("never")};
            };
            PluginEditorHost host(options);
            std::exception_ptr thrown;
            bool done = false;
            // startEdit() has no handler for an exception, so this coroutine catches it and keeps
            // it for the test. The references stay valid because the test waits for `done` before
            // its block ends.
            [](PluginEditorHost& h, EffectReference r, std::exception_ptr& t, bool& d) -> ui::Task<> {
                try {
                    (void)co_await h.edit(std::move(r));
                } catch (...) {
                    t = std::current_exception();
                }
                // Set after the handler, so the wait ends whether the edit threw or returned, and
                // the check on `thrown` tells the two apart.
                d = true;
            }(host, reference("Test Gain"), thrown, done);
            ASSERT_TRUE(ui::processEventsUntil([&] { return done; }, 5s));
            EXPECT_TRUE(thrown);
            EXPECT_FALSE(host.isEditing());
        }
        PluginEditorHost::Options options;
        // Loading is left as it is here, so the window opens and the throw happens while it
        // closes. The edit then answers with an error instead of throwing.
        options.readState = [&](plugins::PluginInstance&) -> plugins::PluginEditorWindow::CloseResult {
            c.fail();
            return std::optional<std::string>();
        };
        PluginEditorHost host(options);
        auto pending = startEdit(host, reference("Test Gain"));
        openWindow(host).close();
        ASSERT_TRUE(ui::processEventsUntil([&] { return pending->done(); }, 5s));
        ASSERT_FALSE(pending->outcome->ok());
        EXPECT_EQ(describe(pending->outcome->error()), c.text);
        EXPECT_TRUE(ui::processEventsUntil([&] { return !host.isEditing(); }, 5s));
    }
}

TEST_F(PluginEditorTest, EditorOpensEvenWhenThePluginWouldNotInitialise) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // Sends the log into the pipe so that the warning can be read back and compared. The short
    // line fits in the pipe's buffer, so writing it does not wait for a reader.
    Log::setDescriptorForTesting(pipeEnds[1]);
    PluginEditorHost::Options options;
    // Preparing fails, yet openWindow() below still expects a window: the failure is logged and
    // does not end the edit.
    options.prepare = [](LoadedPlugin&) {
        return foundation::Status{foundation::Error{"It is out of memory."}};
    };
    PluginEditorHost host(options);
    auto pending = startEdit(host, reference("Test Gain"));
    openWindow(host);
    // The log goes back to standard error before the pipe's end is closed, so nothing is logged to
    // a closed descriptor. With the writing end closed, read() returns 0 instead of blocking if no
    // line was written.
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
