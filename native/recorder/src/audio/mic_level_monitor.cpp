/*
 * Listens to one microphone, turns its buffers into level readings and hands the same buffers to
 * the copy being written. Requests to listen or to copy are recorded as holds on a session queue,
 * where one step compares them with the open microphone and opens, keeps or closes the session.
 * Buffers run on a second queue, so opening a microphone does not hold up the metering. A runtime
 * error, a new connection or a stall reopens the microphone in use. The session underneath wraps
 * the capture module and guards its handlers and source with a lock, as events may reach it from
 * other threads.
 */
#include "kiv/recorder/audio/mic_level_monitor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "kiv/capture/microphone.hpp"
#include "kiv/capture/microphone_events.hpp"
#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/recorder/audio/pcm_sample_layout.hpp"

namespace kiv::recorder {

// The copy's microphone goes before the hint's. With hint "a" open and a copy asking for "b", the
// answer is to open "b"; once the copy lets go, it is to open "a" again. The right microphone is
// also opened anew if its session no longer runs.
ListeningHolds::Action ListeningHolds::action(const std::optional<std::string>& current, bool running) const {
    const std::optional<std::string>& wanted = copy ? copy : hint;
    if (!wanted) return Close{};
    if (current && *current == *wanted && running) return Keep{};
    return Open{*wanted};
}

// Measures each channel in decibels relative to 1.0: a peak of 0.5 is about -6 dB, and pure
// silence is minus infinity. Samples that cannot be read as floats give an empty list.
std::vector<ListeningSession::ChannelMeter> ListeningSession::channelMeters(
    const media::AudioSampleBuffer& buffer) const {
    const auto samples = media::interleavedFloats(buffer);
    const uint32_t channels = buffer.format.channelsPerFrame;
    if (!samples || channels == 0 || samples->empty()) return {};
    const auto decibels = [](double linear) {
        return linear > 0 ? static_cast<float>(20 * std::log10(linear))
                          : -std::numeric_limits<float>::infinity();
    };
    const std::size_t frames = samples->size() / channels;
    std::vector<ChannelMeter> meters;
    for (uint32_t channel = 0; channel < channels; ++channel) {
        double peak = 0;
        double sumOfSquares = 0;
        for (std::size_t frame = 0; frame < frames; ++frame) {
            const double value = std::fabs((*samples)[frame * channels + channel]);
            // A non-finite sample adds nothing, though its frame still counts in the mean below.
            if (!std::isfinite(value)) continue;
            peak = std::max(peak, value);
            sumOfSquares += value * value;
        }
        const double meanSquare = frames > 0 ? sumOfSquares / static_cast<double>(frames) : 0;
        meters.push_back({decibels(peak), decibels(std::sqrt(meanSquare))});
    }
    return meters;
}

namespace {

// The listening session's levels are measured from the samples, or read from its channel meters.
class ListeningMonitor final : public MicLevelMonitor {
  public:
    ListeningMonitor(std::unique_ptr<ListeningSession> session, std::shared_ptr<foundation::LogSink> sink)
        : session_(std::move(session)), copy_(MicrophoneCopySlot::make(bufferQueue_, std::move(sink))) {
        ListeningSession::Handlers handlers;
        // The handlers hold a bare pointer to this object, so the destructor has to clear them
        // first. Each buffer moves to the buffer queue, so the thread that delivers it does no
        // metering.
        handlers.buffer = [this](media::AudioSampleBuffer buffer) {
            bufferQueue_.async([this, buffer = std::move(buffer)] { didOutput(buffer); });
        };
        handlers.runtimeError = [this] { reopen(std::nullopt); };
        handlers.connected = [this](const std::string& id) { reopen(id); };
        session_->setHandlers(std::move(handlers));
    }

    ~ListeningMonitor() override {
        // No more events, then the session closed after whatever they queued, then the buffers
        // already handed over.
        session_->setHandlers({});
        sessionQueue_.sync([this] { session_->close(); });
        bufferQueue_.sync([] {});
    }

    // The stall watch starts afresh, so time that passed before this call cannot count as a stall.
    void start(const std::string& microphoneID) override {
        {
            std::lock_guard guard(stallLock_);
            stall_ = StallWatch{};
        }
        sessionQueue_.async([this, microphoneID] {
            holds_.hint = microphoneID;
            settle();
        });
    }

    // Only the hint is dropped: a copy in progress keeps its microphone open.
    void stop() override {
        sessionQueue_.async([this] {
            holds_.hint.reset();
            settle();
        });
    }

    // Returns once the session is closed, and must not be called on the session queue, which would
    // wait for itself. The holds stay as they are, so a later settle can open the microphone
    // again.
    void stopNow() override {
        sessionQueue_.sync([this] { closeSession(); });
    }

    // To be called repeatedly with a rising uptime. If the last sign was at 10 and retrySeconds
    // were 2, a call at 12 with no buffer would reopen the microphone.
    void restartIfStalled(double uptime) override {
        const bool buffered = levels.takeBuffered();
        bool reopening = false;
        {
            std::lock_guard guard(stallLock_);
            if (buffered) stall_.lastSign = uptime;
            if (!stall_.lastSign) {
                // The first call without a sign only starts the timing.
                stall_.lastSign = uptime;
            } else if (uptime - *stall_.lastSign >= stall_.retrySeconds) {
                // Counted as a sign, so the new attempt gets a full retrySeconds before the next
                // one.
                stall_.lastSign = uptime;
                reopening = true;
            }
        }
        if (reopening) reopen(std::nullopt);
    }

    void waitForSession() override {
        // The session queue is drained first and the buffer queue after it, so buffers handed over
        // during the session's work are waited for too.
        sessionQueue_.sync([] {});
        bufferQueue_.sync([] {});
    }

    void startCopy(const std::filesystem::path& url, const std::string& microphoneID) override {
        // The slot is started before the microphone is asked for, so it is ready when the first
        // buffers of a newly opened session arrive.
        copy_->start(url);
        sessionQueue_.async([this, microphoneID] {
            holds_.copy = microphoneID;
            settle();
        });
    }

    MicrophoneCopySlot& copy() override { return *copy_; }

    // Gives up the copy's claim; settling then returns to the hint's microphone, or closes the
    // session if there is none.
    void releaseCopy() override {
        sessionQueue_.async([this] {
            holds_.copy.reset();
            settle();
        });
    }

  private:
    // On the session queue from here on, but for didOutput (on the buffer queue).
    void settle() {
        // Asking whether the session runs, and not only which microphone is set, is what brings
        // back one that stopped on its own.
        const ListeningHolds::Action action = holds_.action(microphoneID_, session_->running());
        if (std::holds_alternative<ListeningHolds::Close>(action)) {
            microphoneID_.reset();
            closeSession();
        } else if (const auto* open = std::get_if<ListeningHolds::Open>(&action)) {
            // Set before opening and kept if opening fails, as reopen does nothing without it.
            microphoneID_ = open->microphoneID;
            openSession(open->microphoneID);
        }
    }

    void openSession(const std::string& id) {
        closeSession();
        // Between the old session and the new one, the slot is told of the break and the old
        // readings are dropped, so they do not pass for the new microphone's.
        copy_->sessionRestarting();
        levels.clearReadings();
        // A microphone that cannot be opened leaves the session closed; the stall watch, a
        // connection or the next settle tries again.
        (void)session_->open(id);
    }

    void closeSession() { session_->close(); }

    // Without an id the microphone in use is reopened whatever it is; with one, only if it is that
    // microphone. After a settle that closed the session none is in use, so a late event does
    // nothing.
    void reopen(std::optional<std::string> id) {
        sessionQueue_.async([this, id = std::move(id)] {
            if (!microphoneID_) return;
            if (!id || *id == *microphoneID_) openSession(*microphoneID_);
        });
    }

    void didOutput(const media::AudioSampleBuffer& buffer) {
        // The copy gets the buffer before the metering, so one the meter cannot read is still
        // offered to it.
        copy_->append(buffer, [this] { return session_->clock(); });
        if (const auto level = PCMSampleLayout::levelDecibels(buffer)) {
            levels.record(level->peak, level->rms);
            return;
        }
        // Samples the meter cannot read still count as a buffer: the connection's channel meters
        // give the levels, the loudest channel for each.
        float peak = -std::numeric_limits<float>::infinity();
        float rms = -std::numeric_limits<float>::infinity();
        for (const auto& meter : session_->channelMeters(buffer)) {
            peak = std::max(peak, meter.peakHold);
            rms = std::max(rms, meter.averagePower);
        }
        levels.record(peak, rms);
    }

    // The order of these members matters: the copy slot is built on the buffer queue, so the queue
    // comes first, and both queues are destroyed after the session and the slot.
    foundation::SerialQueue sessionQueue_{"works.kiv.video.recorder.mic-level.session"};
    foundation::SerialQueue bufferQueue_{"works.kiv.video.recorder.mic-level.buffers"};
    std::unique_ptr<ListeningSession> session_;
    std::unique_ptr<MicrophoneCopySlot> copy_;
    ListeningHolds holds_;                     // session queue
    std::optional<std::string> microphoneID_;  // session queue
    std::mutex stallLock_;
    StallWatch stall_;  // under stallLock_
};

// The machine's microphones through the capture module, stamped on the session's clock, with the
// sound server's connections.
class CaptureListeningSession final : public ListeningSession {
  public:
    // The event callback uses the lock and the handlers, so the watch ends while both still exist.
    ~CaptureListeningSession() override { events_.reset(); }

    void setHandlers(Handlers handlers) override {
        // Read before the handlers are moved from.
        const bool watching = bool(handlers.connected);
        {
            std::lock_guard guard(lock_);
            handlers_ = std::move(handlers);
        }
        // Synthetic microphones are never connected anew.
        if (!watching || std::getenv("KIV_TEST_MICROPHONE")) {
            events_.reset();
            return;
        }
        // A running watch is kept: its callback looks up the current handler at each event, so new
        // handlers need no new watch.
        if (events_) return;
        auto events = capture::MicrophoneEvents::watch(
            [this](const std::string& id) {
                // The handler is copied under the lock and called outside it, so it may call back
                // into this session without a deadlock. The buffer and error callbacks below do
                // the same.
                std::function<void(const std::string&)> connected;
                {
                    std::lock_guard guard(lock_);
                    connected = handlers_.connected;
                }
                if (connected) connected(id);
            },
            nullptr);
        // Without the server's events, a stall still brings a replugged microphone back.
        if (events.ok()) events_ = std::move(*events);
    }
    bool open(const std::string& microphoneID) override {
        // The old source goes first, which also clears its stopped mark; if opening then fails,
        // the session simply stays closed.
        close();
        auto source = capture::openMicrophone(
            microphoneID, clock_,
            [this](media::AudioSampleBuffer buffer) {
                std::function<void(media::AudioSampleBuffer)> deliver;
                {
                    std::lock_guard guard(lock_);
                    deliver = handlers_.buffer;
                }
                if (deliver) deliver(std::move(buffer));
            },
            [this] {
                std::function<void()> failed;
                {
                    std::lock_guard guard(lock_);
                    // Makes running() false although the source is still held, so the next settle
                    // opens the microphone again.
                    stopped_ = true;
                    failed = handlers_.runtimeError;
                }
                if (failed) failed();
            });
        if (!source.ok()) return false;
        std::lock_guard guard(lock_);
        source_ = std::move(*source);
        return true;
    }
    void close() override {
        std::unique_ptr<capture::SoundSource> source;
        {
            std::lock_guard guard(lock_);
            source = std::move(source_);
        }
        source.reset();  // outside the lock: the last delivery may still be taking it
        std::lock_guard guard(lock_);
        // Cleared only once the source is gone, since its last callback could still set the mark.
        stopped_ = false;
    }
    bool running() const override {
        std::lock_guard guard(lock_);
        return source_ != nullptr && !stopped_;
    }
    std::shared_ptr<const capture::CaptureClock> clock() const override { return clock_; }

  private:
    mutable std::mutex lock_;
    Handlers handlers_;
    std::unique_ptr<capture::SoundSource> source_;
    bool stopped_ = false;  // the source stopped on its own
    std::unique_ptr<capture::MicrophoneEvents> events_;
    // The session's own clock, from zero when the session was made; every stream it opens is put
    // on it through the offset the backend measures between that stream and the host clock.
    std::shared_ptr<const capture::CaptureClock> clock_ =
        capture::CaptureClock::stream(-foundation::HostClock::shared().now());
};

}  // namespace

std::unique_ptr<ListeningSession> ListeningSession::makeDefault() {
    return std::make_unique<CaptureListeningSession>();
}

// The monitor takes over the session and sets its own handlers on it at once, replacing earlier
// ones.
std::unique_ptr<MicLevelMonitor> MicLevelMonitor::make(std::unique_ptr<ListeningSession> session,
                                                       std::shared_ptr<foundation::LogSink> sink) {
    return std::make_unique<ListeningMonitor>(std::move(session), std::move(sink));
}

}  // namespace kiv::recorder
