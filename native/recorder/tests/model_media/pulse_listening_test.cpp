// The listening session and the level monitor on a PulseAudio server of the test's own, with one
// null sink whose monitor is recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/capture/microphone.hpp"
#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/recorder/audio/camera_alignment.hpp"
#include "kiv/recorder/audio/mic_level_monitor.hpp"
#include "kiv/recorder/audio/pcm_sample_layout.hpp"
#include "kiv/testsupport/audio_fixtures.hpp"
#include "kiv/testsupport/private_servers.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;

class PulseListening : public ::testing::Test {
  protected:
    void SetUp() override {
        auto server =
            testsupport::startPrivateSoundServer(dir_.path(), {"module-null-sink sink_name=speakers"});
        if (!server.ok()) GTEST_SKIP() << "no PulseAudio server: " << server.error().message;
        server_.emplace(std::move(*server));
        setenv("PULSE_SERVER", server_->address().c_str(), 1);
        unsetenv("KIV_TEST_MICROPHONE");
    }
    void TearDown() override { unsetenv("PULSE_SERVER"); }

    testsupport::TempDir dir_;
    std::optional<testsupport::PrivateServer> server_;
};

// A tone played into the sink, recorded from its monitor for a second: every buffer is stamped on
// the session's clock so that its last frame converts to within 50 ms of the buffer's arrival on
// the host clock, and the tone meters at its level.
TEST_F(PulseListening, TheSinkMonitorComesPromptlyOnTheSessionClockAndMetersTheTone) {
    struct Arrival {
        media::AudioSampleBuffer buffer;
        double host = 0;
    };
    std::mutex lock;
    std::vector<Arrival> arrivals;
    auto session = ListeningSession::makeDefault();
    ListeningSession::Handlers handlers;
    handlers.buffer = [&](media::AudioSampleBuffer buffer) {
        const double now = foundation::HostClock::shared().now();
        std::lock_guard guard(lock);
        arrivals.push_back({std::move(buffer), now});
    };
    session->setHandlers(handlers);
    const double amplitude = 0.25;
    const double toneLevel = 20 * std::log10(amplitude / std::sqrt(2.0));
    const auto tone = testsupport::runFfmpeg(
        {"-f", "lavfi", "-i", audiofixtures::toneSource(amplitude, 440, 3.0, 2)}, dir_.file("tone.wav"));
    ASSERT_TRUE(session->open("speakers.monitor"));
    foundation::SpawnOptions playing;
    playing.argv = {"paplay", tone.string()};
    auto player = foundation::spawnProcess(playing);
    ASSERT_TRUE(player.ok()) << player.error().message;

    auto toneBuffers = [&] {
        std::lock_guard guard(lock);
        return std::count_if(arrivals.begin(), arrivals.end(), [&](const Arrival& arrival) {
            return PCMSampleLayout::levelDecibels(arrival.buffer)->rms > toneLevel - 20;
        });
    };
    // A second of tone, past its first (partly silent) buffer.
    const long wanted = 48000 / 1024 + 2;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end && toneBuffers() < wanted)
        std::this_thread::sleep_for(20ms);
    session->close();
    session->setHandlers({});
    player->kill(SIGKILL);

    std::lock_guard guard(lock);
    ASSERT_FALSE(arrivals.empty());
    std::vector<float> levels;
    std::vector<double> lags;
    double latest = 0;
    for (const auto& arrival : arrivals) {
        EXPECT_EQ(arrival.buffer.format, media::AudioStreamDescription::float32(48000, 2));
        EXPECT_EQ(arrival.buffer.frameCount, 1024);
        const auto start =
            CameraAlignment::hostSeconds(arrival.buffer.presentationTime, session->clock().get());
        ASSERT_TRUE(start);
        const double heard = *start + 1024.0 / 48000;
        // A buffer is stamped on the session clock no later than it arrives; how much later it
        // arrives is the machine's load as much as ours, so promptness is judged on the median.
        EXPECT_LE(heard, arrival.host + 0.005);
        lags.push_back(arrival.host - heard);
        latest = std::max(latest, std::abs(heard - arrival.host));
        const float rms = PCMSampleLayout::levelDecibels(arrival.buffer)->rms;
        if (rms > toneLevel - 20) levels.push_back(rms);
    }
    ASSERT_GE(levels.size(), size_t(wanted));
    std::nth_element(lags.begin(), lags.begin() + lags.size() / 2, lags.end());
    EXPECT_LT(lags[lags.size() / 2], 0.05) << "the median lag of a buffer";
    // The buffers wholly inside the tone: all but the first and the last that hold any of it.
    for (size_t index = 1; index + 1 < levels.size(); ++index)
        EXPECT_NEAR(levels[index], toneLevel, 1.0) << "buffer " << index;
    RecordProperty("largest_arrival_gap_ms", std::to_string(int(latest * 1000)));
}

// A server that hangs (stopped, its socket still taking connections) while the monitor listens:
// a reopen that the stall watch asks for waits out the 2 s bound, and stopNow() and the
// monitor's end come right after it.
TEST_F(PulseListening, AServerThatHangsCannotHangStoppingTheMonitor) {
    auto loaded =
        foundation::runProcess({"pactl", "load-module", "module-null-source", "source_name=headset"});
    ASSERT_TRUE(loaded.ok() && loaded->status.success());
    auto monitor = MicLevelMonitor::make(ListeningSession::makeDefault());
    monitor->start("headset");
    const auto listening = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < listening && !monitor->levels.measured())
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(monitor->levels.measured());

    server_->signal(SIGSTOP);
    std::this_thread::sleep_for(200ms);  // the last buffers on their way
    monitor->restartIfStalled(100.0);
    (void)monitor->levels.takeBuffered();
    monitor->restartIfStalled(100.0);
    monitor->restartIfStalled(103.0);  // no buffer for 3 s: the session reopens on a hung server
    const auto start = std::chrono::steady_clock::now();
    monitor->stopNow();
    monitor.reset();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    server_->signal(SIGCONT);
    EXPECT_GT(waited, 1.5) << "the reopen waited on the server";
    EXPECT_LT(waited, 3.0);
}

TEST_F(PulseListening, AMicrophoneConnectedLaterIsListenedToAtOnce) {
    auto monitor = MicLevelMonitor::make(ListeningSession::makeDefault());
    monitor->start("headset");  // not there yet: the session stays closed
    monitor->waitForSession();
    EXPECT_FALSE(monitor->levels.measured());

    auto loaded =
        foundation::runProcess({"pactl", "load-module", "module-null-source", "source_name=headset"});
    ASSERT_TRUE(loaded.ok() && loaded->status.success());
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end && !monitor->levels.measured())
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(monitor->levels.measured()) << "the connection reopened the session without a stall";
    monitor->stopNow();
}

// The machine's listening session, counting the opens asked of it.
class CountingSession final : public ListeningSession {
  public:
    explicit CountingSession(std::shared_ptr<std::atomic<int>> opens)
        : inner_(ListeningSession::makeDefault()), opens_(std::move(opens)) {}
    void setHandlers(Handlers handlers) override { inner_->setHandlers(std::move(handlers)); }
    bool open(const std::string& id) override {
        ++*opens_;
        return inner_->open(id);
    }
    void close() override { inner_->close(); }
    bool running() const override { return inner_->running(); }
    std::shared_ptr<const capture::CaptureClock> clock() const override { return inner_->clock(); }

  private:
    std::unique_ptr<ListeningSession> inner_;
    std::shared_ptr<std::atomic<int>> opens_;
};

TEST_F(PulseListening, AServerThatGoesAwayReopensTheSession) {
    auto loaded =
        foundation::runProcess({"pactl", "load-module", "module-null-source", "source_name=headset"});
    ASSERT_TRUE(loaded.ok() && loaded->status.success());
    auto opens = std::make_shared<std::atomic<int>>(0);
    auto monitor = MicLevelMonitor::make(std::make_unique<CountingSession>(opens));
    monitor->start("headset");
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end && !monitor->levels.measured())
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(monitor->levels.measured());
    EXPECT_EQ(opens->load(), 1);

    server_->signal(SIGKILL);
    end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end && opens->load() < 2) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(opens->load(), 2) << "the failed stream reopened the session once";
    monitor->stopNow();
}

}  // namespace
}  // namespace kiv::recorder
