// The level monitor on a PulseAudio server of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "kiv/capture/microphone.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/recorder/Audio/mic_level_monitor.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;

class PulseListening : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto socket = dir_.file("native");
        foundation::SpawnOptions options;
        // With -n the server skips its default script and loads just the socket module, so it
        // starts without the machine's microphones. The idle time of -1 keeps it alive while no
        // client is connected, and auth-anonymous lets clients in without a cookie.
        options.argv = {"pulseaudio",
                        "-n",
                        "--daemonize=no",
                        "--exit-idle-time=-1",
                        "--use-pid-file=no",
                        "-L",
                        "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()};
        options.stdinMode = foundation::StdioMode::null;
        options.stdoutMode = foundation::StdioMode::null;
        options.stderrMode = foundation::StdioMode::null;
        // Home and runtime directory lie in the temporary folder, which keeps this server's files
        // apart from those of a server the user already runs.
        options.extraEnvironment = {{"HOME", dir_.path().string()},
                                    {"XDG_RUNTIME_DIR", dir_.path().string()}};
        auto spawned = foundation::spawnProcess(options);
        if (!spawned.ok()) GTEST_SKIP() << "no PulseAudio server: " << spawned.error().message;
        server_ = std::move(*spawned);
        // PulseAudio clients read this variable to find their server, so the monitor and pactl
        // both reach the private socket.
        setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
        unsetenv("KIV_TEST_MICROPHONE");
        const auto end = std::chrono::steady_clock::now() + 10s;
        // The socket appears some time after the spawn, so a successful listing serves as the sign
        // that the server answers.
        while (std::chrono::steady_clock::now() < end && !capture::listMicrophones().ok())
            std::this_thread::sleep_for(50ms);
        // The loop ends on success or on the deadline, and this last call tells the two apart. A
        // machine that cannot run the server skips the test.
        if (!capture::listMicrophones().ok()) GTEST_SKIP() << "the PulseAudio server did not start";
    }
    void TearDown() override { unsetenv("PULSE_SERVER"); }

    testsupport::TempDir dir_;
    // Declared after dir_ and therefore destroyed before it, while the folder with the server's
    // socket still exists.
    foundation::ChildProcess server_;
};

TEST_F(PulseListening, AMicrophoneConnectedLaterIsListenedToAtOnce) {
    auto monitor = MicLevelMonitor::make(ListeningSession::makeDefault());
    monitor->start("headset");  // not there yet: the session stays closed
    // Without this wait the next check could run before the start was worked on and would prove
    // nothing.
    monitor->waitForSession();
    EXPECT_FALSE(monitor->levels.measured());

    // The new source carries the name given to start above. start is not called again, so any
    // level measured from here on comes from the monitor's own reaction to the new device.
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
    // The monitor takes ownership of the session, so the count lives in a shared atomic that the
    // test can still read while the monitor works.
    explicit CountingSession(std::shared_ptr<std::atomic<int>> opens)
        : inner_(ListeningSession::makeDefault()), opens_(std::move(opens)) {}
    void setHandlers(Handlers handlers) override { inner_->setHandlers(std::move(handlers)); }
    bool open(const std::string& id) override {
        // Counted before the call is passed on, so an open that fails counts too. The second test
        // needs this, because its reopen comes after the server has died.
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
    // Here the source exists before start, so the first open can succeed and the count stands at 1
    // once levels arrive.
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

    // SIGKILL cannot be caught, so the server has no chance to close its streams in order and the
    // client sees the connection break.
    server_.kill(SIGKILL);
    end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end && opens->load() < 2) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(opens->load(), 2) << "the failed stream reopened the session once";
    monitor->stopNow();
}

}  // namespace
}  // namespace kiv::recorder
