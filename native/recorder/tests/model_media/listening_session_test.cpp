// The level monitor on the machine's microphones, here the synthetic ones, in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "kiv/capture/microphone.hpp"
#include "kiv/recorder/audio/mic_level_monitor.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

using testsupport::ScopedEnvironment;

TEST(ListeningSession, MetersSyntheticMicrophonesAndReopensOneThatStalled) {
    ScopedEnvironment microphones("KIV_TEST_MICROPHONE", "tone@-20,silent,stalling");
    auto list = capture::listMicrophones();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->microphones.size(), 3u);

    std::vector<std::unique_ptr<MicLevelMonitor>> monitors;
    for (const auto& microphone : list->microphones) {
        monitors.push_back(MicLevelMonitor::make(ListeningSession::makeDefault()));
        monitors.back()->start(microphone.id);
        monitors.back()->restartIfStalled(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    for (auto& monitor : monitors) monitor->restartIfStalled(1.3);  // takes the buffers seen so far

    MicLevels& tone = monitors[0]->levels;
    const auto rms = tone.takeRmsLevels();
    ASSERT_FALSE(rms.empty());
    for (float level : rms) EXPECT_NEAR(level, -20, 0.5);
    EXPECT_NEAR(*tone.takeMeterPeak(), -17, 0.5);  // a sine's peak is 3 dB above its RMS

    MicLevels& silent = monitors[1]->levels;
    EXPECT_TRUE(silent.measured());
    EXPECT_EQ(silent.takeMeterPeak(), -INFINITY);
    EXPECT_TRUE(silent.takeRmsLevels().empty()) << "silence is below the history's floor";

    MicLevels& stalling = monitors[2]->levels;
    EXPECT_TRUE(stalling.measured());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    monitors[2]->waitForSession();
    EXPECT_FALSE(stalling.takeBuffered()) << "no buffer after its first second";

    // Three seconds of ticks without a buffer reopen the session, which sounds again.
    monitors[2]->restartIfStalled(4.3);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    monitors[2]->waitForSession();
    EXPECT_TRUE(stalling.takeBuffered());
}

}  // namespace
}  // namespace kiv::recorder
