// The level monitor's listening decisions, driven through a scripted listening session and a
// virtual uptime: which microphone it opens, when it keeps, closes or reopens the session, and
// what that does to a copy in progress and to the readings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kiv/recorder/audio/mic_level_monitor.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

namespace fs = std::filesystem;
using foundation::MediaTime;
using Action = ListeningHolds::Action;
using Open = ListeningHolds::Open;
using Keep = ListeningHolds::Keep;
using Close = ListeningHolds::Close;

// With 1024 frames a buffer, one buffer lasts about 21.3 ms at this rate.
constexpr int kRate = 48000;
constexpr int64_t kFrames = 1024;

// Checks the decision alone, without a session. The copy's microphone is wanted if there is one,
// otherwise the hint. Neither gives Close, a running session on the wanted microphone gives Keep,
// and anything else gives Open: hint "A" with copy "B" while "A" runs must open "B".
TEST(ListeningHolds, CopyHoldWinsAndARunningSessionOnTheWantedMicrophoneIsKept) {
    struct Case {
        ListeningHolds holds;
        std::optional<std::string> current;
        bool running;
        Action action;
    };
    const std::vector<Case> cases = {
        {{std::nullopt, std::nullopt}, "A", true, Close{}},
        {{"A", std::nullopt}, std::nullopt, false, Open{"A"}},
        {{"A", std::nullopt}, "A", true, Keep{}},
        {{"A", std::nullopt}, "A", false, Open{"A"}},
        {{"A", std::nullopt}, "B", true, Open{"A"}},
        {{"A", "B"}, "A", true, Open{"B"}},
        {{"A", "B"}, "B", true, Keep{}},
        {{std::nullopt, "B"}, std::nullopt, false, Open{"B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.holds.hint.value_or("-") << "/" << c.holds.copy.value_or("-") << " on "
                     << c.current.value_or("-") << (c.running ? " running" : ""));
        EXPECT_EQ(c.holds.action(c.current, c.running), c.action);
    }
}

// A listening session whose microphones a test plugs, unplugs and feeds. Buffers are stamped on
// a clock 1000 s behind the host clock.
class ScriptedSession : public ListeningSession {
  public:
    // State the test and the session both reach. The monitor takes ownership of the session, so
    // the test keeps this part through its own shared pointer and steers the session from outside.
    // `lock` guards the fields because the monitor may use the session from another thread than
    // the test's.
    struct Shared {
        std::mutex lock;
        Handlers handlers;
        std::set<std::string> plugged;
        std::set<std::string> unopenable;
        std::optional<std::string> open;  // the microphone attached and running
        // Microphones asked for, in order and including failed openings, so a test can tell a
        // session that was kept from one that was reopened on the same microphone.
        std::vector<std::string> attempts;
        std::function<void()> onClose;
    };

    explicit ScriptedSession(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void setHandlers(Handlers handlers) override {
        std::lock_guard guard(shared_->lock);
        shared_->handlers = std::move(handlers);
    }
    bool open(const std::string& id) override {
        std::lock_guard guard(shared_->lock);
        // Noted before the check below, so that an attempt on a missing microphone counts too. A
        // refused opening leaves `open` as it was.
        shared_->attempts.push_back(id);
        if (!shared_->plugged.count(id) || shared_->unopenable.count(id)) return false;
        shared_->open = id;
        return true;
    }
    void close() override {
        std::function<void()> onClose;
        {
            std::lock_guard guard(shared_->lock);
            shared_->open.reset();
            // Copied under the lock and called after it is released. The hook may call deliver(),
            // which takes the same mutex, and a std::mutex locked twice by one thread is undefined
            // behaviour.
            onClose = shared_->onClose;
        }
        if (onClose) onClose();
    }
    bool running() const override {
        std::lock_guard guard(shared_->lock);
        return shared_->open.has_value();
    }
    std::shared_ptr<const capture::CaptureClock> clock() const override { return clock_; }

  private:
    std::shared_ptr<Shared> shared_;
    // The offset leads from the host clock to the stream clock: a buffer stamped 10.0 s here
    // belongs to host second 1010.0.
    std::shared_ptr<const capture::CaptureClock> clock_ = capture::CaptureClock::stream(-1000);
};

// Owns a monitor over a scripted session with microphones "A" and "B" plugged in. The helpers act
// as the hardware and call the handlers the monitor has set, while listening() and attempts() read
// the outcome.
struct MonitorFixture {
    MonitorFixture() {
        shared->plugged = {"A", "B"};
        monitor = MicLevelMonitor::make(std::make_unique<ScriptedSession>(shared), log);
    }
    // Ends the monitor while the shared state and the log it was given still exist.
    ~MonitorFixture() { monitor.reset(); }

    // Delivers one tone buffer of `amplitude` at `seconds` on the session clock, as the microphone
    // that is open would; nothing when none is.
    void deliver(double seconds, float amplitude = 0.5f) {
        // Two interleaved samples for each frame, the same tone in both channels.
        std::vector<float> samples(size_t(kFrames) * 2);
        for (int64_t i = 0; i < kFrames; ++i)
            samples[size_t(i) * 2] = samples[size_t(i) * 2 + 1] =
                amplitude * float(std::sin(2 * M_PI * 440.0 * double(i) / kRate));
        // The time is rounded to a whole frame at 48000 a second, so 20.0 s becomes 960000/48000
        // and the buffer after it starts at 961024/48000.
        auto buffer = media::AudioSampleBuffer::fromFloats(
            samples, 2, kRate, MediaTime::make(std::llround(seconds * kRate), kRate),
            media::SampleClock::host);
        // The handler is taken under the lock and called without it, so that code reached from the
        // handler may use the session again. The call does not depend on `open`, which lets an
        // onClose hook deliver a last buffer after close() has cleared that field.
        std::function<void(media::AudioSampleBuffer)> handler;
        {
            std::lock_guard guard(shared->lock);
            handler = shared->handlers.buffer;
        }
        handler(std::move(buffer));
    }
    // Delivers `buffer` as the open microphone would.
    void deliverBuffer(media::AudioSampleBuffer buffer) {
        std::function<void(media::AudioSampleBuffer)> handler;
        {
            std::lock_guard guard(shared->lock);
            handler = shared->handlers.buffer;
        }
        handler(std::move(buffer));
    }
    // Clears `open` before reporting the error, so the monitor finds a session that no longer runs
    // and has to open it again even though the wanted microphone is the same.
    void runtimeError() {
        std::function<void()> handler;
        {
            std::lock_guard guard(shared->lock);
            shared->open.reset();
            handler = shared->handlers.runtimeError;
        }
        handler();
    }
    // Sends no notice. The monitor can learn of the loss from running(), from a later stall check
    // or from the next connection.
    void unplug(const std::string& id) {
        std::lock_guard guard(shared->lock);
        shared->plugged.erase(id);
        if (shared->open == id) shared->open.reset();
    }
    // The microphone is added to the plugged set before the handler runs, otherwise an opening
    // made in answer to the connection would still be refused.
    void plug(const std::string& id) {
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard guard(shared->lock);
            shared->plugged.insert(id);
            handler = shared->handlers.connected;
        }
        handler(id);
    }
    std::optional<std::string> listening() {
        // Session work may still be under way when start() or startCopy() returns, so the helper
        // waits for it before reading the shared state.
        monitor->waitForSession();
        std::lock_guard guard(shared->lock);
        return shared->open;
    }
    std::vector<std::string> attempts() {
        monitor->waitForSession();
        std::lock_guard guard(shared->lock);
        return shared->attempts;
    }

    std::shared_ptr<ScriptedSession::Shared> shared = std::make_shared<ScriptedSession::Shared>();
    std::shared_ptr<foundation::MemoryLogSink> log = std::make_shared<foundation::MemoryLogSink>();
    std::unique_ptr<MicLevelMonitor> monitor;
};

using Attempts = std::vector<std::string>;

// Walks through the holds on one monitor. Three openings are expected in all: "A" for the first
// hint, "B" when the first copy is released, and "A" again for the second copy.
TEST(MicLevelMonitor, HoldsDecideWhichMicrophoneIsListenedTo) {
    testsupport::TempDir dir;
    MonitorFixture f;
    f.monitor->start("A");
    EXPECT_EQ(f.listening(), "A");

    f.monitor->startCopy(dir.path() / "1.m4a", "A");
    EXPECT_EQ(f.attempts(), Attempts{"A"}) << "a copy on the microphone listened to keeps the session";

    f.monitor->start("B");
    EXPECT_EQ(f.listening(), "A") << "the copy hold wins over the hint";
    f.monitor->releaseCopy();
    EXPECT_EQ(f.listening(), "B");

    f.monitor->startCopy(dir.path() / "2.m4a", "A");
    EXPECT_EQ(f.listening(), "A");
    f.monitor->stop();
    EXPECT_EQ(f.listening(), "A") << "stop() with a copy held keeps listening";
    f.monitor->releaseCopy();
    EXPECT_EQ(f.listening(), std::nullopt) << "releasing the copy with no hint closes";
    EXPECT_EQ(f.attempts(), (Attempts{"A", "B", "A"}));
    // Releasing the hold does not finish the copy itself, so the second one is thrown away here,
    // before the temporary directory goes.
    f.monitor->copy().discard();
}

// stopNow() must not leave the monitor believing that "A" is still open: the second start() has to
// show up as a second attempt, not as a session that was kept.
TEST(MicLevelMonitor, StopNowThenStartOnTheSameMicrophoneListensAgain) {
    MonitorFixture f;
    f.monitor->start("A");
    EXPECT_EQ(f.listening(), "A");
    f.monitor->stopNow();
    EXPECT_EQ(f.listening(), std::nullopt);
    f.monitor->start("A");
    EXPECT_EQ(f.listening(), "A");
    EXPECT_EQ(f.attempts(), (Attempts{"A", "A"}));
}

// The copy wants "B" while "A" is open. If it took nothing from "A" it goes on with "B" and starts
// at 20.0 + 1000 = 1020 s on the host clock. If it already holds a buffer of "A" it ends there, is
// marked as ended early and starts at 1010 s.
TEST(MicLevelMonitor, SwitchingForACopyKeepsOnlyACopyThatTookNoBufferYet) {
    for (const bool tookA : {false, true}) {
        SCOPED_TRACE(tookA ? "copy took a buffer of A" : "copy took nothing of A");
        testsupport::TempDir dir;
        MonitorFixture f;
        f.monitor->start("A");
        EXPECT_EQ(f.listening(), "A");
        // A's last buffer arrives as the session closes for the switch: after the copy started,
        // before the switch reached the copy.
        if (tookA) f.shared->onClose = [&f] { f.deliver(10.0); };
        f.monitor->startCopy(dir.path() / "copy.m4a", "B");
        EXPECT_EQ(f.listening(), "B");
        // Removed so that a later close, such as the one at the monitor's end, does not deliver
        // the buffer of second 10 again.
        f.shared->onClose = nullptr;
        // Twenty buffers follow one another without a gap, about 0.43 s of sound from "B".
        for (int i = 0; i < 20; ++i) f.deliver(20.0 + double(i * kFrames) / kRate);
        f.monitor->waitForSession();

        const auto copy = f.monitor->copy().finish();
        f.monitor->releaseCopy();
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->endedEarly, tookA);
        EXPECT_NEAR(copy->hostStart, tookA ? 1010.0 : 1020.0, 1e-6);
    }
}

// The uptime is passed in, so no real time has to go by. The buffer is noticed at 100.0, which
// starts the count: 102.9 is 2.9 s later and too early, 103.0 reopens. The reopening starts a new
// count, so the next one comes at 106.0 and not at 105.9.
TEST(MicLevelMonitor, SilenceForThreeSecondsReopensAndEndsABegunCopy) {
    testsupport::TempDir dir;
    MonitorFixture f;
    f.monitor->start("A");
    f.monitor->startCopy(dir.path() / "copy.m4a", "A");
    // The copy must hold a buffer before the stall, since the test above shows that a copy without
    // one survives a change of session.
    f.deliver(20.0);
    f.monitor->waitForSession();

    f.monitor->restartIfStalled(100.0);  // a buffer came: the last sign of life
    f.monitor->restartIfStalled(102.9);
    EXPECT_EQ(f.attempts(), Attempts{"A"});
    f.monitor->restartIfStalled(103.0);
    EXPECT_EQ(f.attempts(), (Attempts{"A", "A"}));
    f.monitor->restartIfStalled(105.9);
    EXPECT_EQ(f.attempts(), (Attempts{"A", "A"}));
    f.monitor->restartIfStalled(106.0);
    EXPECT_EQ(f.attempts(), (Attempts{"A", "A", "A"}));

    const auto copy = f.monitor->copy().finish();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->endedEarly);
    ASSERT_FALSE(f.log->records().empty());
    EXPECT_EQ(f.log->records()[0].message,
              "Capture microphone copy ends here: the listening session was opened afresh");
}

// A failed opening does not drop the wish for "B". The call at 0.0 starts the three second count
// and the one at 3.0 tries again. The later attempts come from two connections of "B" and from the
// runtime error, which makes five in all.
TEST(MicLevelMonitor, AMissingMicrophoneStaysWantedAndIsRetried) {
    MonitorFixture f;
    f.unplug("B");
    f.monitor->start("B");
    EXPECT_EQ(f.listening(), std::nullopt);
    f.monitor->restartIfStalled(0.0);
    f.monitor->restartIfStalled(3.0);
    EXPECT_EQ(f.attempts(), (Attempts{"B", "B"}));

    f.plug("B");  // the connection of the wanted microphone reopens at once
    EXPECT_EQ(f.listening(), "B");
    f.plug("A");  // another microphone's connection changes nothing
    EXPECT_EQ(f.attempts(), (Attempts{"B", "B", "B"}));

    f.unplug("B");
    EXPECT_EQ(f.listening(), std::nullopt);
    f.plug("B");
    EXPECT_EQ(f.listening(), "B");

    f.runtimeError();
    EXPECT_EQ(f.listening(), "B");
    EXPECT_EQ(f.attempts(), (Attempts{"B", "B", "B", "B", "B"}));
}

// A reopened session starts with empty peaks and history, so old levels do not pass for new ones.
// That a buffer came and that something was measured are facts about the past and outlast the
// opening. takeBuffered() still answers true here because nobody has taken that sign yet.
TEST(MicLevelMonitor, OpeningClearsTheReadingsButNotWhetherBuffersCame) {
    MonitorFixture f;
    f.monitor->start("A");
    f.deliver(1.0, 0.5f);
    f.monitor->waitForSession();
    ASSERT_TRUE(f.monitor->levels.measured());
    f.runtimeError();
    f.monitor->waitForSession();

    EXPECT_FALSE(f.monitor->levels.takeLoudest());
    EXPECT_FALSE(f.monitor->levels.takeMeterPeak());
    EXPECT_TRUE(f.monitor->levels.takeRmsLevels().empty());
    EXPECT_TRUE(f.monitor->levels.takeBuffered());
    EXPECT_TRUE(f.monitor->levels.measured());

    f.deliver(2.0, 0.5f);
    f.monitor->waitForSession();
    const auto peak = f.monitor->levels.takeMeterPeak();
    ASSERT_TRUE(peak);
    EXPECT_NEAR(*peak, 20 * std::log10(0.5), 0.1);
    EXPECT_EQ(f.monitor->levels.takeRmsLevels().size(), 1u);
}

}  // namespace
}  // namespace kiv::recorder

namespace kiv::recorder {
namespace {

// A stereo buffer of 16-bit samples in a layout the level meter does not read itself: the left
// channel a square wave of `left`, the right one of `right` (fractions of full scale).
media::AudioSampleBuffer squareWaves(media::AudioStreamDescription format, double left, double right) {
    // The fields are filled by hand because the sample bytes have to follow the flags of `format`,
    // which may be big-endian or unsigned.
    media::AudioSampleBuffer buffer;
    buffer.format = format;
    buffer.frameCount = kFrames;
    buffer.presentationTime = MediaTime::make(kRate, kRate);
    buffer.duration = MediaTime::make(kFrames, kRate);
    buffer.clock = media::SampleClock::host;
    std::vector<std::byte> bytes;
    for (int64_t i = 0; i < kFrames; ++i) {
        for (const double level : {left, right}) {
            // The sign changes with each frame. A level of 0.5 gives 16383.5, which std::lround
            // takes away from zero to 16384 or -16384.
            const double value = (i % 2 ? -level : level) * 32767;
            uint16_t word = static_cast<uint16_t>(static_cast<int16_t>(std::lround(value)));
            // Unsigned samples have their zero at 0x8000. Adding it moves 16384 (0x4000) to 0xC000
            // and -16384 (0xC000) to 0x4000, where the cast drops the carry.
            if (!format.isSignedInteger) word = static_cast<uint16_t>(word + 0x8000);
            const std::byte high{static_cast<uint8_t>(word >> 8)};
            const std::byte low{static_cast<uint8_t>(word & 0xFF)};
            bytes.push_back(format.isBigEndian ? high : low);
            bytes.push_back(format.isBigEndian ? low : high);
        }
    }
    buffer.planes = {std::move(bytes)};
    return buffer;
}

// Linear samples in an unusual byte order or sign still give true levels. AAC data and a buffer
// marked as not valid give a peak of minus infinity and add nothing to the RMS history.
TEST(MicLevelMonitor, BuffersTheMeterCannotReadAreMeteredByTheConnectionsChannels) {
    media::AudioStreamDescription bigEndian = media::AudioStreamDescription::signedInteger(kRate, 2, 16);
    bigEndian.isBigEndian = true;
    media::AudioStreamDescription unsignedWords = media::AudioStreamDescription::signedInteger(kRate, 2, 16);
    unsignedWords.isSignedInteger = false;
    // Keeps the bytes and flags of a readable buffer and changes only the format id, so the id
    // alone must stop its bytes from being read as samples.
    media::AudioSampleBuffer compressed = squareWaves(bigEndian, 0.5, 0.5);
    compressed.format.formatId = media::kAacFormat;
    media::AudioSampleBuffer unusable = squareWaves(bigEndian, 0.5, 0.5);
    unusable.valid = false;
    const float kQuiet = -std::numeric_limits<float>::infinity();
    const float kHalf = static_cast<float>(20 * std::log10(0.5));
    const float kQuarter = static_cast<float>(20 * std::log10(0.25));
    const struct {
        const char* what;
        media::AudioSampleBuffer buffer;
        float peak;
        std::optional<float> rms;  // none: no level enters the RMS history
    } cases[] = {
        // A square wave's average power equals its peak; the louder channel counts.
        {"big-endian", squareWaves(bigEndian, 0.25, 0.5), kHalf, kHalf},
        {"unsigned", squareWaves(unsignedWords, 0.25, 0.0), kQuarter, kQuarter},
        {"compressed", compressed, kQuiet, std::nullopt},
        {"unusable", unusable, kQuiet, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new monitor for each case, so that no reading of the case before is left over.
        MonitorFixture f;
        f.monitor->start("A");
        ASSERT_EQ(f.listening(), "A");
        f.deliverBuffer(c.buffer);
        f.monitor->waitForSession();
        // Every buffer is a sign of life for the stall watch, whatever its samples.
        EXPECT_TRUE(f.monitor->levels.takeBuffered());
        const auto peak = f.monitor->levels.takeMeterPeak();
        ASSERT_TRUE(peak);
        // EXPECT_NEAR cannot compare two infinities, because their difference is not a number.
        // Exact equality does work for them.
        if (std::isinf(c.peak)) {
            EXPECT_EQ(*peak, c.peak);
        } else {
            EXPECT_NEAR(*peak, c.peak, 0.01);
        }
        const auto rms = f.monitor->levels.takeRmsLevels();
        if (c.rms) {
            ASSERT_EQ(rms.size(), 1u);
            EXPECT_NEAR(rms.front(), *c.rms, 0.01);
        } else {
            EXPECT_TRUE(rms.empty());
        }
    }
}

}  // namespace
}  // namespace kiv::recorder
