// Microphones and the system sound on a private PulseAudio server of the test's own: a null sink
// (whose monitor is the system sound) and a null source (the one microphone).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/capture/microphone.hpp"
#include "kiv/capture/microphone_events.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/private_servers.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::capture {
namespace {

using namespace std::chrono_literals;

// Gives each test a fresh server and points PulseAudio clients at it through the environment. The
// variable holds for the whole process, so these tests cannot share a process with others running
// at the same time.
class PulseServer : public ::testing::Test {
  protected:
    void SetUp() override {
        auto server = testsupport::startPrivateSoundServer(
            dir_.path(),
            {"module-null-sink sink_name=speakers", "module-null-source source_name=desk description=Desk"});
        // Skipping here leaves SetUp at once: the test body does not run, TearDown still does, and
        // server_ stays empty.
        if (!server.ok()) GTEST_SKIP() << "no PulseAudio server: " << server.error().message;
        server_.emplace(std::move(*server));
        // PulseAudio clients read their server's address from this variable. The paplay and pactl
        // children need it as much as the code under test, or they would talk to the user's own
        // server.
        setenv("PULSE_SERVER", server_->address().c_str(), 1);
        unsetenv("KIV_TEST_MICROPHONE");
        unsetenv("KIV_TEST_SYSTEM_SOUND");
    }
    void TearDown() override { unsetenv("PULSE_SERVER"); }

    // Declared before server_ and so destroyed after it: the folder the server was started in
    // outlives the server.
    testsupport::TempDir dir_;
    std::optional<testsupport::PrivateServer> server_;
};

// Collects what a sound source delivers. The callback holds a pointer to this object, so the
// object must stay in place and outlive the source it was given to.
struct PulseBlocks {
    std::mutex lock;
    std::vector<media::AudioSampleBuffer> blocks;
    SoundSource::Deliver deliver() {
        return [this](media::AudioSampleBuffer block) {
            std::lock_guard guard(lock);
            blocks.push_back(std::move(block));
        };
    }
    // The largest absolute sample over all blocks and channels, or 0 when no block has come. It
    // takes the lock itself, so a caller must not hold it already.
    double peak() {
        std::lock_guard guard(lock);
        double peak = 0;
        for (const auto& block : blocks) {
            const auto samples = media::interleavedFloats(block);
            for (float value : *samples) peak = std::max(peak, double(std::abs(value)));
        }
        return peak;
    }
};

TEST_F(PulseServer, ListsSourcesOtherThanMonitorsWithTheDefault) {
    auto list = listMicrophones();
    ASSERT_TRUE(list.ok()) << list.error().message;
    // The null sink's monitor is a source to PulseAudio too. An exact comparison with one entry
    // shows that it was left out.
    EXPECT_EQ(list->microphones, (std::vector<Microphone>{{"desk", "Desk"}}));
    EXPECT_EQ(list->defaultID, "desk");
}

TEST_F(PulseServer, CapturesTheMicrophoneAndTheSinkMonitor) {
    // The shift of -100 s sets this clock well apart from the host's, so a block stamped with
    // plain host time would miss the 2 s tolerance below by far.
    auto clock = CaptureClock::stream(-100);
    PulseBlocks microphone, system;
    {
        // Both sources live only within these braces, so they are closed before the peaks are
        // read.
        auto mic = openMicrophone("desk", clock, microphone.deliver());
        ASSERT_TRUE(mic.ok()) << mic.error().message;
        auto sink = openSystemSound(clock, system.deliver());
        ASSERT_TRUE(sink.ok()) << sink.error().message;
        const auto tone = testsupport::makeTone(dir_.file("tone.wav"), 1.0);
        // Returns once paplay has ended, with both sources open all the while, so the whole tone
        // passes through the sink during capture.
        auto played = foundation::runProcess({"paplay", tone.string()});
        EXPECT_TRUE(played.ok() && played->status.success());
        // Gives the last of the tone time to come through the monitor before the sources close.
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(microphone.peak(), 0.0);  // the null source is silent
    EXPECT_GT(system.peak(), 0.05);     // the tone played into the sink
    // Taken only after the peak() calls, which lock the same mutex. A std::mutex locked twice by
    // one thread would hang or worse.
    std::lock_guard guard(system.lock);
    ASSERT_FALSE(system.blocks.empty());
    const auto& block = system.blocks.back();
    EXPECT_EQ(block.format, media::AudioStreamDescription::float32(48000, 2));
    EXPECT_EQ(block.frameCount, kCapturedSoundBlockFrames);
    EXPECT_NEAR(block.presentationTime.seconds(), clock->now().seconds(), 2.0);
}

TEST_F(PulseServer, TellsOfMicrophonesConnectedAndDisconnected) {
    std::mutex lock;
    std::vector<std::string> told;
    // Makes a callback that records its sign and the microphone's id, such as "+headset". The
    // sign's pointer is copied because the parameter is gone once this returns, while the list and
    // its lock are shared by reference.
    auto note = [&](const char* what) {
        return [&lock, &told, what](const std::string& id) {
            std::lock_guard guard(lock);
            told.push_back(what + id);
        };
    };
    auto events = MicrophoneEvents::watch(note("+"), note("-"));
    ASSERT_TRUE(events.ok()) << events.error().message;
    // Waits until that many notices have come, or 5 s at most. Running out of time is no failure
    // here; the comparison at the end shows what is lacking. The lock is let go before each sleep
    // so that callbacks can add to the list.
    auto waitFor = [&](size_t count) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard guard(lock);
                if (told.size() >= count) return;
            }
            std::this_thread::sleep_for(20ms);
        }
    };

    auto loaded =
        foundation::runProcess({"pactl", "load-module", "module-null-source", "source_name=headset"});
    ASSERT_TRUE(loaded.ok() && loaded->status.success());
    // The connection must have been told before the source is unloaded, or the two changes could
    // run together.
    waitFor(1);
    // A new sink brings its monitor, which is no microphone.
    auto sink = foundation::runProcess({"pactl", "load-module", "module-null-sink", "sink_name=headphones"});
    ASSERT_TRUE(sink.ok() && sink->status.success());
    // pactl prints the new module's index and a line break. Unloading wants the index alone, so
    // the text is cut at the break.
    const std::string module(loaded->standardOutput.begin(), loaded->standardOutput.end());
    auto unloaded = foundation::runProcess({"pactl", "unload-module", module.substr(0, module.find('\n'))});
    ASSERT_TRUE(unloaded.ok() && unloaded->status.success());
    // A notice about the new sink's monitor would also count here, but would then show up in the
    // exact comparison below.
    waitFor(2);
    // Watching ends before the lock is taken, as a callback still under way needs that lock to
    // finish.
    events->reset();
    std::lock_guard guard(lock);
    EXPECT_EQ(told, (std::vector<std::string>{"+headset", "-headset"}));
}

// A server that stops answering (stopped, not gone: its socket still takes connections) holds
// no call up for longer than the 2 s wait, and a running source still closes at once.
TEST_F(PulseServer, AServerThatHangsHoldsNoCallUpPastTheWait) {
    PulseBlocks system;
    // Opened while the server still answers, so that closing a running source can be timed during
    // the hang.
    auto running = openSystemSound(CaptureClock::host(), system.deliver());
    ASSERT_TRUE(running.ok()) << running.error().message;
    server_->signal(SIGSTOP);
    // Times one call on the steady clock. A failed ASSERT inside a timed lambda leaves that lambda
    // alone, so the test still gets to the SIGCONT below.
    auto secondsOf = [](auto&& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const std::string late = "PulseAudio did not answer within 2 s.";

    const double listing = secondsOf([&] {
        auto list = listMicrophones();
        ASSERT_FALSE(list.ok());
        EXPECT_EQ(list.error().message, "The microphones cannot be listed because " + late);
    });
    const double opening = secondsOf([&] {
        auto opened = openMicrophone("desk", CaptureClock::host(), [](media::AudioSampleBuffer) {});
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message, "The microphone \"desk\" could not be opened: " + late);
    });
    const double watching = secondsOf([&] { EXPECT_FALSE(MicrophoneEvents::watch(nullptr, nullptr).ok()); });
    // Timed before the server is continued, so a close that waits for an answer would show.
    const double closing = secondsOf([&] { running->reset(); });
    server_->signal(SIGCONT);
    for (double waited : {listing, opening, watching}) {
        // The lower bound shows that the calls really waited rather than failing at once; the
        // upper one leaves a second for a busy machine.
        EXPECT_GE(waited, 1.9);
        EXPECT_LT(waited, 3.0);
    }
    EXPECT_LT(closing, 0.5);
}

TEST_F(PulseServer, MissingMicrophoneAndMissingServerAreSentences) {
    // Needs the live server, so that the missing name is the cause of the failure. It therefore
    // comes before the address is changed.
    auto missing = openMicrophone("nowhere", CaptureClock::host(), [](media::AudioSampleBuffer) {});
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().message.starts_with("The microphone \"nowhere\" could not be opened: "))
        << missing.error().message;

    // Names a socket that was never created, so each later call finds no server. TearDown clears
    // the variable again.
    setenv("PULSE_SERVER", ("unix:" + dir_.file("absent").string()).c_str(), 1);
    auto list = listMicrophones();
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message, "The microphones cannot be listed because PulseAudio cannot be reached.");
    auto events = MicrophoneEvents::watch(nullptr, nullptr);
    ASSERT_FALSE(events.ok());
    EXPECT_EQ(events.error().message, "Microphones cannot be watched because PulseAudio cannot be reached.");
    auto system = openSystemSound(CaptureClock::host(), [](media::AudioSampleBuffer) {});
    ASSERT_FALSE(system.ok());
    EXPECT_TRUE(system.error().message.starts_with("The system sound could not be opened: "))
        << system.error().message;
}

}  // namespace
}  // namespace kiv::capture
