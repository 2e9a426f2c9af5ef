// The machine's silent-microphone watch, as the model makes it, on synthetic microphones: it listens
// through its own session, judges silence, static and sound in real time, shows its hint on the
// display and feeds the live meter.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <memory>
#include <string>

#include "../support/fake_recorder_model.hpp"
#include "kiv/recorder/panel/silent_mic_hint.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<capture::CaptureDevice> synthetic(int number, const std::string& name) {
    return std::make_shared<capture::FakeCaptureDevice>(capture::FakeCaptureDevice::Description{
        "synthetic-microphone-" + std::to_string(number), name, "synthetic", {}, {}, {}});
}

TEST(SilentMicWatchX11, JudgesSyntheticMicrophonesAndShowsItsHint) {
    const testsupport::ScopedEnvironment microphones("KIV_TEST_MICROPHONE", "silent,noisy,tone");
    FakeRecorderModel model;
    model.state.selectedMicrophone = synthetic(1, "Silent Mic");
    auto watch = makeDesktopSilentMicWatch();
    watch->watch(model);

    // Digital zeros: silent after 3 s, with the hint at the top of the main screen.
    ui::processEventsFor(2500ms);
    EXPECT_EQ(model.state.microphoneSignal, MicrophoneSignal::checking());
    ASSERT_TRUE(ui::processEventsUntil(
        [&] { return model.state.microphoneSignal == MicrophoneSignal::problem(MicProblem::silent); }, 3s));
    QWidget* hint = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->windowTitle() == QStringLiteral("Microphone Hint")) hint = window;
    }
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(ui::processEventsUntil([&] { return hint->isVisible(); }));
    EXPECT_EQ(hint->accessibleName(), QStringLiteral("No sound from Silent Mic. Check it isn't muted."));

    // A tone at -30 dBFS is sound: ready at once, the hint goes, the meter reads its peak.
    model.setSelectedMicrophone(synthetic(3, "Tone Mic"));
    ASSERT_TRUE(ui::processEventsUntil(
        [&] { return model.state.microphoneSignal == MicrophoneSignal::ready(); }, 3s));
    EXPECT_TRUE(ui::processEventsUntil([&] { return !hint->isVisible(); }));
    ui::processEventsFor(100ms);
    const auto peak = watch->meterLevel();
    ASSERT_TRUE(peak.has_value());
    EXPECT_NEAR(*peak, -27, 1.5);

    // White noise at -10 dBFS is steady static.
    model.setSelectedMicrophone(synthetic(2, "Noisy Mic"));
    ASSERT_TRUE(ui::processEventsUntil(
        [&] { return model.state.microphoneSignal == MicrophoneSignal::problem(MicProblem::noisy); }, 4s));
    EXPECT_TRUE(ui::processEventsUntil([&] { return hint->isVisible(); }));
    EXPECT_EQ(hint->accessibleName(),
              QStringLiteral("Static from Noisy Mic. Replug it, straight into your Mac."));

    model.setSelectedMicrophone(nullptr);
    EXPECT_EQ(watch->meterLevel(), std::nullopt);
    watch->monitor().stopNow();
}

}  // namespace
}  // namespace kiv::recorder
