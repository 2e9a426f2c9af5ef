// The synthetic microphones and system sound that stand in for PulseAudio's in tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "kiv/capture/microphone.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::capture {
namespace {

using testsupport::ScopedEnvironment;

struct Collected {
    std::mutex lock;
    std::vector<media::AudioSampleBuffer> blocks;
};

// The RMS level and the blocks of about `seconds` of a source.
double levelOf(Collected& collected) {
    std::lock_guard guard(collected.lock);
    double sum = 0;
    size_t count = 0;
    for (const auto& block : collected.blocks) {
        const auto samples = media::interleavedFloats(block);
        for (float value : *samples) sum += double(value) * value;
        count += samples->size();
    }
    return count ? std::sqrt(sum / double(count)) : -1;
}

TEST(SyntheticMicrophones, ListedInOrderWithStableIdsAndTheFirstAsDefault) {
    ScopedEnvironment microphones("KIV_TEST_MICROPHONE", "silent, noisy,tone,hum");
    auto list = listMicrophones();
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->microphones,
              (std::vector<Microphone>{{"synthetic-microphone-1", "Synthetic Silent Microphone 1"},
                                       {"synthetic-microphone-2", "Synthetic Noisy Microphone 2"},
                                       {"synthetic-microphone-3", "Synthetic Tone Microphone 3"}}));
    EXPECT_EQ(list->defaultID, "synthetic-microphone-1");

    auto clock = CaptureClock::stream(-5);
    for (const char* id : {"synthetic-microphone-4", "synthetic-microphone-0", "alsa_input.usb", ""}) {
        auto opened = openMicrophone(id, clock, [](media::AudioSampleBuffer) {});
        ASSERT_FALSE(opened.ok()) << id;
        EXPECT_EQ(opened.error().message, "The microphone \"" + std::string(id) +
                                              "\" could not be opened because it is not connected.");
    }
}

TEST(SyntheticMicrophones, SignalsAtTheirLevelsInBlocksOnTheStreamClock) {
    ScopedEnvironment microphones("KIV_TEST_MICROPHONE", "silent,noisy,tone");
    ScopedEnvironment system("KIV_TEST_SYSTEM_SOUND", "tone");
    auto clock = CaptureClock::stream(-1000);
    const double opened = clock->now().seconds();
    Collected silent, noisy, tone, systemSound;
    auto collect = [](Collected& into) {
        return [&into](media::AudioSampleBuffer block) {
            std::lock_guard guard(into.lock);
            into.blocks.push_back(std::move(block));
        };
    };
    {
        auto a = openMicrophone("synthetic-microphone-1", clock, collect(silent));
        auto b = openMicrophone("synthetic-microphone-2", clock, collect(noisy));
        auto c = openMicrophone("synthetic-microphone-3", clock, collect(tone));
        auto d = openSystemSound(clock, collect(systemSound));
        ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
        // A few blocks of each; a loaded machine may start a source's thread late.
        auto blocks = [](Collected& from) {
            std::lock_guard guard(from.lock);
            return from.blocks.size();
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end &&
               std::min({blocks(silent), blocks(noisy), blocks(tone), blocks(systemSound)}) < 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(levelOf(silent), 0.0);
    EXPECT_NEAR(20 * std::log10(levelOf(noisy)), -10, 1);
    EXPECT_NEAR(20 * std::log10(levelOf(tone)), -30, 1);
    EXPECT_NEAR(20 * std::log10(levelOf(systemSound)), -30, 1);

    std::lock_guard guard(tone.lock);
    ASSERT_GE(tone.blocks.size(), 4u);
    const auto& first = tone.blocks.front();
    EXPECT_EQ(first.frameCount, kCapturedSoundBlockFrames);
    EXPECT_EQ(first.format, media::AudioStreamDescription::float32(48000, 2));
    // Stamped when its thread first ran: on a loaded machine that can be a few blocks after the open.
    EXPECT_NEAR(first.presentationTime.seconds(), opened, 0.25);
    for (size_t index = 1; index < tone.blocks.size(); ++index) {  // one after another, without gaps
        EXPECT_NEAR(tone.blocks[index].presentationTime.seconds(), tone.blocks[index - 1].endTime().seconds(),
                    1e-6);
    }
}

// The RMS level in dB of one channel of a block.
double channelDecibels(const media::AudioSampleBuffer& block, int channel) {
    const auto samples = media::interleavedFloats(block);
    double sum = 0;
    for (size_t i = size_t(channel); i < samples->size(); i += kCapturedSoundChannels)
        sum += double((*samples)[i]) * (*samples)[i];
    return 10 * std::log10(sum / double(samples->size() / kCapturedSoundChannels));
}

TEST(SyntheticMicrophones, LevelsSpeechOneSidedAndStallingSignals) {
    ScopedEnvironment microphones("KIV_TEST_MICROPHONE", "tone@-20,one-sided,speech,stalling,tone@loud");
    auto list = listMicrophones();
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->microphones,
              (std::vector<Microphone>{{"synthetic-microphone-1", "Synthetic Tone Microphone 1"},
                                       {"synthetic-microphone-2", "Synthetic One-Sided Microphone 2"},
                                       {"synthetic-microphone-3", "Synthetic Speech Microphone 3"},
                                       {"synthetic-microphone-4", "Synthetic Stalling Microphone 4"}}));

    auto clock = CaptureClock::stream(-1000);
    Collected tone, oneSided, speech, stalling;
    auto collect = [](Collected& into) {
        return [&into](media::AudioSampleBuffer block) {
            std::lock_guard guard(into.lock);
            into.blocks.push_back(std::move(block));
        };
    };
    double opened = 0;
    {
        auto a = openMicrophone("synthetic-microphone-1", clock, collect(tone));
        auto b = openMicrophone("synthetic-microphone-2", clock, collect(oneSided));
        auto c = openMicrophone("synthetic-microphone-3", clock, collect(speech));
        opened = clock->now().seconds();
        auto d = openMicrophone("synthetic-microphone-4", clock, collect(stalling));
        ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    EXPECT_NEAR(20 * std::log10(levelOf(tone)), -20, 0.5);

    std::lock_guard guard(oneSided.lock);
    ASSERT_FALSE(oneSided.blocks.empty());
    EXPECT_NEAR(channelDecibels(oneSided.blocks.back(), 0), -30, 0.5);
    EXPECT_EQ(media::interleavedFloats(oneSided.blocks.back())->at(1), 0.0f);
    for (const auto& block : oneSided.blocks) EXPECT_EQ(channelDecibels(block, 1), -INFINITY);

    std::lock_guard speechGuard(speech.lock);
    double loudest = -INFINITY, quietest = INFINITY;
    for (const auto& block : speech.blocks) {
        loudest = std::max(loudest, channelDecibels(block, 0));
        quietest = std::min(quietest, channelDecibels(block, 0));
    }
    EXPECT_NEAR(loudest, -20, 1);
    EXPECT_LT(quietest, -35) << "the bursts vary in loudness";

    std::lock_guard stallingGuard(stalling.lock);
    ASSERT_FALSE(stalling.blocks.empty());
    EXPECT_LE(stalling.blocks.back().presentationTime.seconds(), opened + 1.25) << "nothing after a second";
    EXPECT_GE(stalling.blocks.size(), 40u);
}

TEST(SyntheticSystemSound, UnknownSignalCannotBeOpened) {
    ScopedEnvironment system("KIV_TEST_SYSTEM_SOUND", "music");
    auto opened = openSystemSound(CaptureClock::host(), [](media::AudioSampleBuffer) {});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message,
              "The system sound could not be opened because KIV_TEST_SYSTEM_SOUND names no signal.");
}

}  // namespace
}  // namespace kiv::capture
