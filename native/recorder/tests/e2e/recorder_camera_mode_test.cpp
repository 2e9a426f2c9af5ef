// KIVRecorder's one-shot camera mode as the host runs it, without a display, on the synthetic
// cameras "pattern" and "black".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/recorder_process.hpp"
#include "kiv/recorder/session/single_instance_lock.hpp"

namespace kiv::recorder {
namespace {

using testing::RecorderFolders;
using testing::RecorderProcess;

// The names hold ")", so the raw strings take a delimiter.
constexpr const char* kPattern =
    R"json({"id":"kiv-test-camera-1-pattern","name":"Test Camera (moving pattern)"})json";
constexpr const char* kBlack =
    R"json({"id":"kiv-test-camera-2-black","name":"Test Camera (black picture)"})json";

// Builds the exact text the mode must print, newline included; the tests compare it as text, so
// key order and spacing count. The arguments are finished JSON objects and go in unquoted. With no
// preferred camera the key is left out rather than set to null: line({kPattern}, kBlack) lists one
// camera and then carries the whole black camera object under "preferredCamera".
std::string line(const std::vector<std::string>& cameras, const std::string& preferred = {}) {
    std::string text = R"({"cameras":[)";
    for (size_t i = 0; i < cameras.size(); ++i) text += (i ? "," : "") + cameras[i];
    text += "]";
    if (!preferred.empty()) text += R"(,"preferredCamera":)" + preferred;
    return text + "}\n";
}

struct Answer {
    foundation::ExitStatus status;
    std::string output;
    std::string errors;
};

// Runs one process to its end. What --set-camera stores outlives it, so calls that share `folders`
// see each other's choice, while `cameras` sets which synthetic cameras are connected for this run
// alone.
Answer run(const RecorderFolders& folders, std::vector<std::string> arguments,
           const std::string& cameras = "pattern,black") {
    RecorderProcess recorder(folders, std::move(arguments),
                             {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"KIV_TEST_CAMERA", cameras}});
    // No command is ever sent, so the mode has to answer from its arguments alone.
    recorder.closeInput();
    auto status = recorder.waitFor(std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value()) << "the camera mode did not end";
    // A run that timed out is killed before the joins, so they do not wait on a live process; the
    // default status below then only fills the answer of a test that has already failed.
    if (!status) recorder.child().kill(SIGKILL);
    recorder.output.join();
    recorder.errors.join();
    return {status.value_or(foundation::ExitStatus{}), recorder.output.text(), recorder.errors.text()};
}

TEST(RecorderCameraMode, PrintsStoresAndClearsThePreferredCamera) {
    RecorderFolders folders;
    struct Step {
        std::vector<std::string> arguments;
        std::string line;
    };
    // The order matters, as each step starts from what the last one stored. The third reads in a
    // new process what the second set, the fourth shows that the first of two IDs wins, and the
    // last clears the choice with an empty ID.
    const Step steps[] = {
        {{"--camera-settings"}, line({kPattern, kBlack})},
        {{"--set-camera", "kiv-test-camera-2-black"}, line({kPattern, kBlack}, kBlack)},
        {{"--camera-settings"}, line({kPattern, kBlack}, kBlack)},
        {{"--set-camera", "kiv-test-camera-1-pattern", "--set-camera", "kiv-test-camera-2-black"},
         line({kPattern, kBlack}, kPattern)},
        {{"--set-camera", ""}, line({kPattern, kBlack})},
    };
    for (const auto& step : steps) {
        const Answer answer = run(folders, step.arguments);
        EXPECT_TRUE(answer.status.success()) << step.arguments.front();
        EXPECT_EQ(answer.output, step.line);
        EXPECT_EQ(answer.errors, "");
    }
}

TEST(RecorderCameraMode, RefusesAMissingOrUnknownCameraAndKeepsTheStoredOne) {
    RecorderFolders folders;
    // Gives the refusals below a stored choice that they could wrongly change.
    ASSERT_TRUE(run(folders, {"--set-camera", "kiv-test-camera-2-black"}).status.success());
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // A bad --set-camera decides the outcome whether --camera-settings stands before or after it.
    const Case cases[] = {
        {{"--set-camera"}, "A camera ID is required.\n"},
        {{"--camera-settings", "--set-camera"}, "A camera ID is required.\n"},
        {{"--set-camera", "kiv-test-camera-9-none", "--camera-settings"},
         "The selected camera is unavailable.\n"},
    };
    for (const auto& c : cases) {
        const Answer answer = run(folders, c.arguments);
        EXPECT_TRUE(answer.status.exited);
        EXPECT_EQ(answer.status.code, 1);
        EXPECT_EQ(answer.output, "");
        EXPECT_EQ(answer.errors, c.message);
    }
    EXPECT_EQ(run(folders, {"--camera-settings"}).output, line({kPattern, kBlack}, kBlack));
    // A stored camera that is not connected now is printed as stored.
    EXPECT_EQ(run(folders, {"--camera-settings"}, "pattern").output, line({kPattern}, kBlack));
}

TEST(RecorderCameraMode, AnswersWhileARecorderHoldsTheLockThatTurnsARecorderAway) {
    RecorderFolders folders;
    // `held` stays in scope through both runs, so each meets a taken lock.
    auto held = SingleInstanceLock::acquire(folders.runtime / SingleInstanceLock::kFileName);
    ASSERT_TRUE(held.ok()) << held.error().message();
    Answer answer = run(folders, {"--camera-settings"});
    EXPECT_TRUE(answer.status.success());
    EXPECT_EQ(answer.output, line({kPattern, kBlack}));

    // Without a camera option the same lock applies: the process leaves with status 0 and prints
    // nothing.
    answer = run(folders, {"--output-directory", "takes"});
    EXPECT_TRUE(answer.status.success());
    EXPECT_EQ(answer.output, "");
    EXPECT_EQ(answer.errors, "");
}

}  // namespace
}  // namespace kiv::recorder
