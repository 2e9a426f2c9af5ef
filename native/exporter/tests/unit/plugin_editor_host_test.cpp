// The editor host where no window can be shown: every edit fails at once instead of waiting for
// a window that can never be closed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "kiv/exporter/effects/plugin_editor_host.hpp"
#include "kiv/ui/application.hpp"

namespace kiv::exporter {
namespace {

using namespace std::chrono_literals;

TEST(PluginEditorHost, WithoutADisplayAnEditFailsAtOnceAndLoadsNothing) {
    // An application on the offscreen platform: graphical, but nothing a person could see.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "exporter_unit_tests";
    char* argv[] = {name, nullptr};
    auto application = std::make_unique<ui::Application>(argc, argv);
    ASSERT_FALSE(PluginEditorHost::displayAvailable());

    bool loaded = false;
    PluginEditorHost::Options options;
    options.load = [&](const EffectReference&) -> foundation::Expected<LoadedPlugin, PluginLoadError> {
        loaded = true;
        return PluginLoadError{PluginError::noAudioBus("never")};
    };
    PluginEditorHost host(options);
    std::optional<EditOutcome> outcome;
    [](PluginEditorHost& h, std::optional<EditOutcome>& out) -> ui::Task<> {
        out.emplace(co_await h.edit(EffectReference{}));
    }(host, outcome);
    // Answered without a turn of the main loop.
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(describe(outcome->error()), "No display is available to show the plugin window.");
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(host.isEditing());
}

TEST(PluginEditorHost, ErrorTexts) {
    EXPECT_EQ(EditorError::busy().description(), "Another plugin window is open.");
    EXPECT_EQ(describe(EditFailure{EditorError::noDisplay()}),
              "No display is available to show the plugin window.");
    EXPECT_EQ(describe(EditFailure{foundation::Error{"The state could not be written."}}),
              "The state could not be written.");
}

}  // namespace
}  // namespace kiv::exporter
