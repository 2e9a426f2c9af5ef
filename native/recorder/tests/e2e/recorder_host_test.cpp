// KIVRecorder as the host runs it, on a display of the test's own with the synthetic devices: what
// the host hears when its commands do not fit the recorder's phase, and cancel while idle; what it
// reads on standard error when the recorder's settings and commands are damaged.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "hosted_recorder.hpp"
#include "kiv/recorder/session/recorder_defaults.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using testing::HostedRecorder;
using testing::Json;
using testing::RecorderFolders;
using testing::TestDisplay;

TEST(RecorderHost, LeavesUnfitCommandsUnansweredAndStandardErrorToItself) {
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    RecorderFolders folders;
    // Settings cut short in the middle of a value.
    std::ofstream(folders.settings / (std::string(kRecorderDefaultsDomain) + ".json"))
        << R"({"recorder.recordsArea": tr)";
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
    // Standard error holds the recorder's own lines only, whatever the libraries under it met.
    recorder.process().errors.join();
    for (const std::string& line : recorder.process().errors.lines())
        EXPECT_TRUE(line.starts_with("[kiv-recorder] ") || line.starts_with("Recorder error: ")) << line;
}

}  // namespace
}  // namespace kiv::recorder
