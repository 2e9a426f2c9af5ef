// KIVRecorder as the host runs it, on a display of the test's own with the synthetic devices: what
// the host hears when its commands do not fit the recorder's phase, and cancel while idle.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "hosted_recorder.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using testing::HostedRecorder;
using testing::Json;
using testing::RecorderFolders;
using testing::TestDisplay;

TEST(RecorderHost, LeavesCommandsThatDoNotFitTheIdlePhaseUnanswered) {
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    RecorderFolders folders;
    HostedRecorder recorder(display, folders);
    const auto ready = recorder.nextEvent(30s);
    ASSERT_TRUE(ready.has_value()) << "no \"ready\"";
    EXPECT_EQ(*ready, Json({{"type", "ready"}}));

    for (const char* name : {"stop", "pause", "resume", "restart"}) recorder.command(name);
    // Lines that are no command are skipped as quietly.
    recorder.process().send("stop");
    recorder.process().send(R"({"command":"record"})");
    recorder.process().send(R"({"command":7})");
    EXPECT_EQ(recorder.nextEvent(1500ms), std::nullopt);
    EXPECT_EQ(recorder.process().waitFor(0ms), std::nullopt) << "the recorder ended";
    EXPECT_TRUE(recorder.takeFolders().empty());

    // "cancel" fits every phase: while idle it ends the recorder, and the host hears nothing more.
    recorder.command("cancel");
    recorder.expectQuietExit();
}

}  // namespace
}  // namespace kiv::recorder
