#include "kiv/media/decoder_session.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "decoder_session_output.hpp"
#include "ffmpeg.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/fourcc.hpp"

namespace kiv::media {
using foundation::fourCharCode;
using foundation::MediaTime;

// ---- Injected faults ------------------------------------------------------------------------

namespace {

std::mutex& faultsLock() {
    static std::mutex lock;
    return lock;
}

DecoderSessionFaults& installedFaults() {
    static DecoderSessionFaults faults;
    return faults;
}

}  // namespace

void setDecoderSessionFaults(DecoderSessionFaults faults) {
    std::lock_guard lock(faultsLock());
    installedFaults() = std::move(faults);
}

DecoderSessionFaults decoderSessionFaults() {
    std::lock_guard lock(faultsLock());
    return installedFaults();
}

ScopedDecoderSessionFaults::ScopedDecoderSessionFaults(DecoderSessionFaults faults)
    : previous_(decoderSessionFaults()) {
    setDecoderSessionFaults(std::move(faults));
}

ScopedDecoderSessionFaults::~ScopedDecoderSessionFaults() {
    setDecoderSessionFaults(std::move(previous_));
}

namespace {

DecoderHoldingLimits& installedLimits() {
    static DecoderHoldingLimits limits;
    return limits;
}

}  // namespace

void setDecoderHoldingLimits(DecoderHoldingLimits limits) {
    std::lock_guard lock(faultsLock());
    installedLimits() = limits;
}

DecoderHoldingLimits decoderHoldingLimits() {
    std::lock_guard lock(faultsLock());
    return installedLimits();
}

namespace {

// One field of the installed faults, read without copying the rest.
template <class T>
T currentFault(T DecoderSessionFaults::*field) {
    std::lock_guard lock(faultsLock());
    return installedFaults().*field;
}

AVCodecID codecID(uint32_t codec) {
    switch (codec) {
        case fourCharCode("avc1"):
        case fourCharCode("avc3"):
            return AV_CODEC_ID_H264;
        case fourCharCode("hvc1"):
        case fourCharCode("hev1"):
            return AV_CODEC_ID_HEVC;
        case fourCharCode("apco"):
        case fourCharCode("apcs"):
        case fourCharCode("apcn"):
        case fourCharCode("apch"):
        case fourCharCode("ap4h"):
        case fourCharCode("ap4x"):
            return AV_CODEC_ID_PRORES;
        default:
            return AV_CODEC_ID_NONE;
    }
}

constexpr size_t kMaximumReplayBytes = size_t(64) << 20;
// A decoder that keeps failing is not asked again within one take.
constexpr int kMaximumFailuresPerTake = 64;

// Data the decoder cannot parse is bad data; every other failure is the decoder's own.
DecoderStatus decodeStatus(int averror) {
    return averror == AVERROR_INVALIDDATA ? DecoderStatus::badData : DecoderStatus::malfunction;
}

// Frame threads of the decoders the process holds, live or kept: a decoder reserves its threads
// from a share of twice the cores and gives them back when it is freed, so that however many
// sessions are open the process never runs more frame threads than that. A decoder that finds
// too little left decodes on the thread that runs its jobs.
class FrameThreadShare {
  public:
    FrameThreadShare() = default;
    // Threads for a new decoder: at most `wanted`, and none (1, the decoder's own) when fewer than
    // two are left.
    static FrameThreadShare reserve(int wanted) {
        const int budget = 2 * int(foundation::allowedProcessorCount());
        int used = reserved().load();
        for (;;) {
            const int granted = std::min(wanted, budget - used);
            if (granted < 2) return {};
            if (reserved().compare_exchange_weak(used, used + granted)) return FrameThreadShare(granted);
        }
    }
    FrameThreadShare(FrameThreadShare&& other) noexcept : threads_(std::exchange(other.threads_, 0)) {}
    FrameThreadShare& operator=(FrameThreadShare&& other) noexcept {
        if (this != &other) {
            release();
            threads_ = std::exchange(other.threads_, 0);
        }
        return *this;
    }
    FrameThreadShare(const FrameThreadShare&) = delete;
    FrameThreadShare& operator=(const FrameThreadShare&) = delete;
    ~FrameThreadShare() { release(); }

    // The decoder's thread count: 1 decodes on the calling thread.
    int threads() const { return std::max(1, threads_); }

  private:
    explicit FrameThreadShare(int threads) : threads_(threads) {}
    static std::atomic<int>& reserved() {
        static std::atomic<int> count{0};
        return count;
    }
    void release() {
        if (threads_ > 0) reserved().fetch_sub(threads_);
        threads_ = 0;
    }
    int threads_ = 0;
};

// Decoders of ended sessions, flushed and kept for the next session of the same format with their
// frame threads, picture pools and converter: a reader that jumps
// ends a session and starts another at every jump, and a fresh decoder touches tens of megabytes of
// new memory before its first picture. The newest few are kept; the oldest go first.
class WarmDecoders {
  public:
    static constexpr size_t kMaximumKept = 3;

    struct Kept {
        FormatDescription format;
        PixelFormat pixelFormat = PixelFormat::bgra;
        // Given back after the codec (and its threads) has gone.
        FrameThreadShare threads;
        ffmpeg::CodecContextPtr codec;
        std::optional<detail::PictureConverter> converter;
        std::optional<detail::PictureConverter> compactConverter;
    };

    static WarmDecoders& shared() {
        // Never destroyed: sessions may end while the process exits.
        static auto* const kShared = new WarmDecoders;
        return *kShared;
    }

    void keep(Kept kept) {
        avcodec_flush_buffers(kept.codec.get());
        std::vector<Kept> dropped;
        {
            std::lock_guard lock(lock_);
            kept_.push_back(std::move(kept));
            while (kept_.size() > kMaximumKept) {
                dropped.push_back(std::move(kept_.front()));
                kept_.pop_front();
            }
        }
        // Freed outside the lock: ending frame threads takes a while.
    }

    // Frees the oldest kept decoder (and gives back its frame threads); false when none is kept.
    bool dropOldest() {
        std::optional<Kept> dropped;
        {
            std::lock_guard lock(lock_);
            if (kept_.empty()) return false;
            dropped.emplace(std::move(kept_.front()));
            kept_.pop_front();
        }
        return true;
    }

    std::optional<Kept> take(const FormatDescription& format, PixelFormat pixelFormat) {
        std::lock_guard lock(lock_);
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
            if (it->pixelFormat == pixelFormat && it->format == format) {
                Kept taken = std::move(*it);
                kept_.erase(std::next(it).base());
                return taken;
            }
        }
        return std::nullopt;
    }

  private:
    std::mutex lock_;
    std::deque<Kept> kept_;
};

// The threads that run the sessions' queued jobs, shared by every session of the process: no more
// than one a core, started as work comes, so dozens of open sessions do not keep a thread each.
class SessionRunners {
  public:
    static SessionRunners& shared() {
        // Never destroyed: its threads live as long as the process.
        static auto* const kShared = new SessionRunners;
        return *kShared;
    }

    // False when there is no thread to run the task and none can be started.
    bool post(std::function<void()> task) {
        std::lock_guard lock(lock_);
        if (idle_ == 0 && threads_ < maximum_) {
            try {
                std::thread(&SessionRunners::work, this).detach();
                ++threads_;
            } catch (const std::system_error&) {
                if (threads_ == 0) return false;  // otherwise the threads there are take it
            }
        }
        tasks_.push_back(std::move(task));
        ready_.notify_one();
        return true;
    }

  private:
    void work() {
        pthread_setname_np(pthread_self(), "kiv-decoder");
        std::unique_lock lock(lock_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [&] { return !tasks_.empty(); });
            --idle_;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    int threads_ = 0;
    int idle_ = 0;
    const int maximum_ = int(foundation::allowedProcessorCount());
};

// Sessions alive in the process; a new decoder gets a share of the cores by it.
std::atomic<int> liveSessions{0};

// Frame threads for a new decoder: every core while few sessions run, fewer as more run, so that
// dozens of sessions do not start a thread per core each.
int decoderThreads() {
    const int cores = int(foundation::allowedProcessorCount());
    const int live = liveSessions.load(std::memory_order_relaxed);
    return std::clamp(cores / std::max(1, live), 1, cores);
}

// A fresh decoder for samples of `format`, with its share of frame threads; a session status.
DecoderStatus openDecoder(const FormatDescription& format, ffmpeg::CodecContextPtr& codec,
                          FrameThreadShare& threads) {
    const AVCodec* decoder = avcodec_find_decoder(codecID(format.codec));
    if (!decoder) return DecoderStatus::decoderNotFound;
    ffmpeg::CodecContextPtr context(avcodec_alloc_context3(decoder));
    if (!context) return DecoderStatus::allocationFailed;
    if (!format.configuration.empty()) {
        // The configuration record as stored ('avcC', 'hvcC' payload) is what the decoder expects
        // for length-prefixed samples; the context frees the copy.
        const size_t size = format.configuration.size();
        context->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!context->extradata) return DecoderStatus::allocationFailed;
        std::memcpy(context->extradata, format.configuration.data(), size);
        context->extradata_size = int(size);
    }
    // Some decoders (ProRes) learn the stream's profile only from the sample entry's code.
    context->codec_tag = foundation::littleEndianCodecTag(format.codec);
    context->width = format.width;
    context->height = format.height;
    // Kept decoders of other formats give their threads up to a live one.
    const int wanted = decoderThreads();
    FrameThreadShare share = FrameThreadShare::reserve(wanted);
    while (share.threads() < wanted && WarmDecoders::shared().dropOldest()) {
        share = FrameThreadShare();
        share = FrameThreadShare::reserve(wanted);
    }
    context->thread_count = share.threads();
    context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (int opened = ffmpeg::openCodec(context.get(), decoder, nullptr, ffmpeg::kDecodeWorkerName);
        opened < 0) {
        return ffmpeg::isOutOfMemory(opened) ? DecoderStatus::allocationFailed : decodeStatus(opened);
    }
    threads = std::move(share);
    codec = std::move(context);
    return DecoderStatus::ok;
}

using SteadyClock = std::chrono::steady_clock;

// The sessions whose decoders hold pictures (reference pictures, pictures held back for reordering,
// the pools behind them: tens of megabytes for HD video). A host asking dozens of videos for a
// picture at once would otherwise hold them all; past the limit, idle sessions give their decoders
// up to busy ones.
class HoldingDecoders {
  public:
    static HoldingDecoders& shared() {
        // Never destroyed: sessions may end while the process exits.
        static auto* const kShared = new HoldingDecoders;
        return *kShared;
    }

    // Before a session queues a sample: counts it among the holders, waiting for a place while
    // the limit is reached and another session may give its decoder up.
    void acquire(DecoderSession::State& session);
    // A session that decodes without having asked (a finish after giving its decoder up, or one
    // that lost its decoder while queueing): counted at once.
    void enter(DecoderSession::State& session);
    // An ended session.
    void forget(DecoderSession::State& session);
    size_t count() {
        std::lock_guard lock(lock_);
        return holders_.size();
    }

  private:
    DecoderSession::State* claimIdlest(const DecoderHoldingLimits& limits, SteadyClock::time_point now);
    void add(DecoderSession::State& session);

    std::mutex lock_;
    std::condition_variable freed_;
    std::vector<DecoderSession::State*> holders_;
    SteadyClock::time_point lastFreed_{};
};

}  // namespace

size_t decodersHoldingPictures() {
    return HoldingDecoders::shared().count();
}

// ---- The session --------------------------------------------------------------------------

struct DecoderSession::State {
    // What one submitted sample turns into when its picture comes out.
    struct Pending {
        MediaTime presentationTime;
        MediaTime duration;
        bool output = true;
        // Already answered (a failure, or a sample fed again after a flush): nothing more is said.
        bool silent = false;
        bool compact = false;  // delivered as a compact copy where the picture allows
    };

    struct Job {
        enum class Kind : uint8_t { sample, finish } kind = Kind::sample;
        ffmpeg::PacketPtr packet;
        Pending pending;
        bool isFullSync = false;
        std::optional<DecoderStatus> injectedStatus;
    };

    DecoderOutputCallback output;
    // Given back after the codec (and its threads) has gone.
    FrameThreadShare threads;
    ffmpeg::CodecContextPtr codec;
    std::optional<detail::PictureConverter> converter;
    std::optional<detail::PictureConverter> compactConverter;  // made on first use
    FormatDescription format;
    PixelFormat pixelFormat;

    // Guarded by mutex. Jobs run on a shared runner, or on a thread that waits for them and
    // finds no runner at work (which saves two thread switches a sample when the owner
    // waits for each one). `busy` says a job is running; only its runner touches the decoder.
    std::mutex mutex;
    std::condition_variable drained;
    std::deque<Job> jobs;
    bool busy = false;
    bool scheduled = false;  // a shared runner is on its way to the queue
    bool stopping = false;
    bool valid = true;
    // The packets' time base: the timescale of the first sample's presentation time.
    int32_t timescale = 0;

    // The runner's own.
    std::multimap<int64_t, Pending> pending;
    // The packets since the last full-sync sample, to feed again after a flush: draining the
    // decoder drops its reference pictures, which samples after the flush may still need.
    // Kept only while they stay under kMaximumReplayBytes; a stream too long between sync samples
    // resumes after a flush at its next sync sample instead.
    std::vector<ffmpeg::PacketPtr> sinceSync;
    size_t sinceSyncBytes = 0;
    bool sinceSyncComplete = false;
    bool flushed = false;
    ffmpeg::FramePtr picture = ffmpeg::makeFrame();

    // Guarded by mutex: when the last queued job ended.
    SteadyClock::time_point idleSince = SteadyClock::now();
    // Guarded by the holders' lock.
    bool holding = false;
    bool gaveUp = false;  // has given its decoder up before
    SteadyClock::time_point lastAcquired{};

    State(DecoderOutputCallback callback, FrameThreadShare share, ffmpeg::CodecContextPtr context,
          std::optional<detail::PictureConverter> warmConverter,
          std::optional<detail::PictureConverter> warmCompactConverter, PixelFormat targetFormat,
          const FormatDescription& description)
        : output(std::move(callback)),
          threads(std::move(share)),
          codec(std::move(context)),
          converter(std::move(warmConverter)),
          compactConverter(std::move(warmCompactConverter)),
          format(description),
          pixelFormat(targetFormat) {
        if (!converter) converter.emplace(targetFormat, description);
        liveSessions.fetch_add(1, std::memory_order_relaxed);
    }
    ~State() { liveSessions.fetch_sub(1, std::memory_order_relaxed); }

    void schedule();
    void runQueued();
    void runNext(std::unique_lock<std::mutex>& lock);
    void drain(std::unique_lock<std::mutex>& lock);
    void process(Job& job);
    void decodeSample(Job& job);
    void finish();
    int send(const AVPacket* packet);
    int receiveAll();
    void deliver(AVFrame& frame);
    void answerDropped(int64_t before);
    void replayAfterFlush(bool fullSync);
    bool reopen(const Job& job);
    bool canGiveUp(SteadyClock::time_point now, SteadyClock::duration idle) const;
    void giveUpDecoder();
};

// ---- Sessions holding decoders ---------------------------------------------------------------

namespace {

size_t maximumHolding(const DecoderHoldingLimits& limits) {
    if (limits.maximumHolding > 0) return limits.maximumHolding;
    return std::max<size_t>(16, 2 * size_t(foundation::allowedProcessorCount()));
}

void HoldingDecoders::add(DecoderSession::State& session) {
    holders_.push_back(&session);
    session.holding = true;
    session.lastAcquired = SteadyClock::now();
}

void HoldingDecoders::acquire(DecoderSession::State& session) {
    std::unique_lock lock(lock_);
    // Every sample of a session that holds its decoder passes here: it only notes the time.
    if (session.holding) {
        session.lastAcquired = SteadyClock::now();
        return;
    }
    lock.unlock();
    const DecoderHoldingLimits limits = decoderHoldingLimits();
    const size_t maximum = maximumHolding(limits);
    lock.lock();
    const auto waitingSince = SteadyClock::now();
    for (;;) {
        if (session.holding) {
            session.lastAcquired = SteadyClock::now();
            return;
        }
        // Places come free as sessions end their requests; only when none has for a while are the
        // holders all at work, and waiting longer would stall this session for good.
        const auto now = SteadyClock::now();
        if (holders_.size() < maximum || now - std::max(waitingSince, lastFreed_) >= limits.longestWait)
            break;
        if (DecoderSession::State* idlest = claimIdlest(limits, now)) {
            std::erase(holders_, idlest);
            lastFreed_ = now;
            idlest->holding = false;
            idlest->gaveUp = true;
            lock.unlock();
            idlest->giveUpDecoder();
            lock.lock();
            continue;
        }
        freed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    add(session);
}

void HoldingDecoders::enter(DecoderSession::State& session) {
    std::lock_guard lock(lock_);
    if (!session.holding) add(session);
}

void HoldingDecoders::forget(DecoderSession::State& session) {
    std::lock_guard lock(lock_);
    if (!session.holding) return;
    std::erase(holders_, &session);
    session.holding = false;
    lastFreed_ = SteadyClock::now();
    freed_.notify_all();
}

// Called with the holders' lock held: the session idle the longest that may give its decoder up,
// marked busy so that nothing runs it meanwhile; none when no session can. Sessions are only tried:
// one whose lock is taken is at work.
DecoderSession::State* HoldingDecoders::claimIdlest(const DecoderHoldingLimits& limits,
                                                    SteadyClock::time_point now) {
    DecoderSession::State* idlest = nullptr;
    SteadyClock::time_point idleSince{};
    for (DecoderSession::State* holder : holders_) {
        if (holder->gaveUp && now - holder->lastAcquired < limits.keptWhileUsedWithin) continue;
        std::unique_lock sessionLock(holder->mutex, std::try_to_lock);
        if (!sessionLock.owns_lock() || !holder->canGiveUp(now, limits.idleBeforeRelease)) continue;
        if (!idlest || holder->idleSince < idleSince) {
            idlest = holder;
            idleSince = holder->idleSince;
        }
    }
    if (!idlest) return nullptr;
    std::unique_lock sessionLock(idlest->mutex, std::try_to_lock);
    if (!sessionLock.owns_lock() || !idlest->canGiveUp(now, limits.idleBeforeRelease)) return nullptr;
    idlest->busy = true;
    return idlest;
}

}  // namespace

DecoderSession::DecoderSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

DecoderSession::~DecoderSession() {
    invalidate();
}

bool DecoderSession::isHardwareDecodeSupported(uint32_t codec) {
    const auto unsupported = currentFault(&DecoderSessionFaults::unsupportedCodecs);
    if (std::find(unsupported.begin(), unsupported.end(), codec) != unsupported.end()) return false;
    const AVCodecID id = codecID(codec);
    return id != AV_CODEC_ID_NONE && avcodec_find_decoder(id) != nullptr;
}

DecoderSessionCreation DecoderSession::create(const FormatDescription& format, PixelFormat pixelFormat,
                                              DecoderOutputCallback output) {
    if (auto injected = currentFault(&DecoderSessionFaults::creationStatus)) return {*injected, nullptr};
    if (!output || format.mediaType != MediaType::video ||
        (pixelFormat != PixelFormat::bgra && pixelFormat != PixelFormat::x420)) {
        return {DecoderStatus::parameterError, nullptr};
    }
    if (!isHardwareDecodeSupported(format.codec)) return {DecoderStatus::decoderNotFound, nullptr};
    if (!avcodec_find_decoder(codecID(format.codec))) return {DecoderStatus::decoderNotFound, nullptr};

    if (auto warm = WarmDecoders::shared().take(format, pixelFormat)) {
        return start(std::make_unique<State>(std::move(output), std::move(warm->threads),
                                             std::move(warm->codec), std::move(warm->converter),
                                             std::move(warm->compactConverter), pixelFormat, format));
    }
    ffmpeg::CodecContextPtr context;
    FrameThreadShare threads;
    if (const DecoderStatus opened = openDecoder(format, context, threads); opened != DecoderStatus::ok) {
        return {opened, nullptr};
    }
    return start(std::make_unique<State>(std::move(output), std::move(threads), std::move(context),
                                         std::nullopt, std::nullopt, pixelFormat, format));
}

DecoderSessionCreation DecoderSession::start(std::unique_ptr<State> state) {
    std::unique_ptr<DecoderSession> session(new DecoderSession(std::move(state)));
    if (currentFault(&DecoderSessionFaults::invalidatesOnCreation)) session->invalidate();
    return {DecoderStatus::ok, std::move(session)};
}

DecoderStatus DecoderSession::decode(const CompressedSample& sample, DecodeFlags flags) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->valid) return DecoderStatus::invalidSession;
    }
    if (auto injected = currentFault(&DecoderSessionFaults::submitStatus)) return *injected;
    if (sample.data.empty() || !sample.presentationTime.isNumeric()) return DecoderStatus::parameterError;

    State::Job job;
    job.packet = ffmpeg::makePacket();
    if (!job.packet || av_new_packet(job.packet.get(), int(sample.data.size())) < 0) {
        return DecoderStatus::allocationFailed;
    }
    std::memcpy(job.packet->data, sample.data.data(), sample.data.size());
    const bool output =
        !hasFlag(flags, DecodeFlags::doNotOutput) && !currentFault(&DecoderSessionFaults::withholdsPictures);
    job.pending = {sample.presentationTime, sample.duration, output, false,
                   hasFlag(flags, DecodeFlags::compact)};
    job.isFullSync = sample.isFullSync;
    job.injectedStatus = currentFault(&DecoderSessionFaults::outputStatus);
    if (job.isFullSync) job.packet->flags |= AV_PKT_FLAG_KEY;

    std::unique_lock lock(state_->mutex);
    if (!state_->valid) return DecoderStatus::invalidSession;
    if (state_->timescale == 0) state_->timescale = sample.presentationTime.timescale;
    auto onTimeline = [&](const MediaTime& time) {
        if (!time.isNumeric()) return int64_t(AV_NOPTS_VALUE);
        const MediaTime converted = time.convertScale(state_->timescale);
        return converted.isNumeric() ? converted.value : int64_t(AV_NOPTS_VALUE);
    };
    job.packet->pts = onTimeline(sample.presentationTime);
    job.packet->dts = onTimeline(sample.decodeTime);
    const int64_t duration = onTimeline(sample.duration);
    job.packet->duration = duration == AV_NOPTS_VALUE ? 0 : duration;
    if (job.packet->pts == AV_NOPTS_VALUE) return DecoderStatus::parameterError;
    lock.unlock();
    HoldingDecoders::shared().acquire(*state_);
    lock.lock();
    if (!state_->valid) return DecoderStatus::invalidSession;

    state_->jobs.push_back(std::move(job));
    if (hasFlag(flags, DecodeFlags::asynchronous)) {
        state_->schedule();
    } else {
        state_->drain(lock);
    }
    return DecoderStatus::ok;
}

DecoderStatus DecoderSession::waitForAsynchronousFrames() {
    if (auto injected = currentFault(&DecoderSessionFaults::waitStatus)) return *injected;
    std::unique_lock lock(state_->mutex);
    if (!state_->valid) return DecoderStatus::invalidSession;
    state_->drain(lock);
    return DecoderStatus::ok;
}

DecoderStatus DecoderSession::finishDelayedFrames() {
    if (auto injected = currentFault(&DecoderSessionFaults::finishStatus)) return *injected;
    std::lock_guard lock(state_->mutex);
    if (!state_->valid) return DecoderStatus::invalidSession;
    State::Job job;
    job.kind = State::Job::Kind::finish;
    state_->jobs.push_back(std::move(job));
    state_->schedule();
    return DecoderStatus::ok;
}

void DecoderSession::invalidate() {
    HoldingDecoders::shared().forget(*state_);
    std::unique_lock lock(state_->mutex);
    if (!state_->valid && !state_->codec) return;
    state_->valid = false;
    state_->stopping = true;
    state_->jobs.clear();
    state_->drained.notify_all();
    // A job another thread is running finishes (and says what it has to say) first, and a runner
    // on its way finds the queue closed.
    state_->drained.wait(lock, [&] { return !state_->busy && !state_->scheduled; });
    lock.unlock();
    // What the decoder still holds goes with the session, unannounced; nothing runs the decoder
    // any more, so it waits, flushed, for the next session of its format.
    state_->pending.clear();
    state_->sinceSync.clear();
    if (state_->codec) {
        WarmDecoders::shared().keep({state_->format, state_->pixelFormat, std::move(state_->threads),
                                     std::move(state_->codec), std::move(state_->converter),
                                     std::move(state_->compactConverter)});
    }
}

bool DecoderSession::isValid() const {
    std::lock_guard lock(state_->mutex);
    return state_->valid;
}

// The answer describes how the session was made, so it holds after invalidation too.
std::optional<bool> DecoderSession::usingHardwareAcceleratedDecoder() const {
    switch (currentFault(&DecoderSessionFaults::hardwareReport)) {
        case HardwareReport::accelerated:
            return true;
        case HardwareReport::notAccelerated:
            return false;
        case HardwareReport::unanswered:
            break;
    }
    return std::nullopt;
}

// ---- Running the jobs -----------------------------------------------------------------

// Called with the lock held: a shared runner is sent for the queued jobs, unless one is on its way
// or a job is running (whose runner goes on with the queue).
void DecoderSession::State::schedule() {
    if (scheduled || busy || stopping || jobs.empty()) return;
    // Without a runner the jobs wait for the owner's next wait, which runs them itself.
    scheduled = SessionRunners::shared().post([this] { runQueued(); });
}

// On a shared runner: the queued jobs, while no other thread runs them. The session is not touched
// after `scheduled` is cleared: invalidation waits for that.
void DecoderSession::State::runQueued() {
    std::unique_lock lock(mutex);
    while (!stopping && !busy && !jobs.empty()) runNext(lock);
    scheduled = false;
    drained.notify_all();
}

// Runs the first queued job; called and returning with the lock held, and with `busy` clear.
void DecoderSession::State::runNext(std::unique_lock<std::mutex>& lock) {
    Job job = std::move(jobs.front());
    jobs.pop_front();
    busy = true;
    lock.unlock();
    process(job);
    job = {};
    lock.lock();
    busy = false;
    if (jobs.empty()) idleSince = SteadyClock::now();
    drained.notify_all();
}

// Until every queued job has run: runs them here while no runner is at work, otherwise
// waits for it.
void DecoderSession::State::drain(std::unique_lock<std::mutex>& lock) {
    while (valid && (busy || !jobs.empty())) {
        if (busy) {
            drained.wait(lock);
        } else {
            runNext(lock);
        }
    }
}

void DecoderSession::State::process(Job& job) {
    if (!codec && !reopen(job)) return;
    if (job.kind == Job::Kind::finish) {
        finish();
    } else {
        decodeSample(job);
    }
}

int DecoderSession::State::send(const AVPacket* packet) {
    for (;;) {
        const int sent = avcodec_send_packet(codec.get(), packet);
        if (sent != AVERROR(EAGAIN)) return sent;
        // The decoder is full: take out what it has finished, then offer the packet again.
        if (const int received = receiveAll(); received < 0) return received;
    }
}

// Takes out every picture the decoder has ready; 0, or the first failure it reported. With frame
// threads a failure belongs to a sample submitted earlier and the pictures behind it are still
// good, so taking goes on after one.
int DecoderSession::State::receiveAll() {
    int failure = 0;
    for (int failures = 0; failures < kMaximumFailuresPerTake;) {
        const int received = avcodec_receive_frame(codec.get(), picture.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
        if (received < 0) {
            if (failure == 0) failure = received;
            ++failures;
            continue;
        }
        ffmpeg::FrameUnref unref(picture.get());
        deliver(*picture);
    }
    return failure;
}

// After a flush the decoder has let go of its reference pictures: the samples since the last full
// sync are fed again, silently, unless the next one is itself a full sync.
void DecoderSession::State::replayAfterFlush(bool fullSync) {
    if (!flushed) return;
    flushed = false;
    if (fullSync || !sinceSyncComplete) return;
    for (const auto& earlier : sinceSync) {
        pending.emplace(earlier->pts,
                        Pending{MediaTime::invalid(), MediaTime::invalid(), false, true, false});
        if (send(earlier.get()) < 0) break;
    }
}

// A session that gave its decoder up takes a kept one of its format, or a new one, and goes on
// from its last sync sample; false (the job answered with the failure) when there is none.
bool DecoderSession::State::reopen(const Job& job) {
    DecoderStatus status = DecoderStatus::ok;
    if (auto warm = WarmDecoders::shared().take(format, pixelFormat)) {
        threads = std::move(warm->threads);
        codec = std::move(warm->codec);
    } else {
        status = openDecoder(format, codec, threads);
    }
    if (status != DecoderStatus::ok) {
        if (job.kind == Job::Kind::finish) {
            output(status, nullptr, MediaTime::invalid(), MediaTime::invalid());
        } else if (!job.pending.silent) {
            output(status, nullptr, job.pending.presentationTime, job.pending.duration);
        }
        return false;
    }
    HoldingDecoders::shared().enter(*this);
    return true;
}

// Called with the lock held: whether the session is idle long enough, and can start again from its
// last sync sample, to give its decoder up.
bool DecoderSession::State::canGiveUp(SteadyClock::time_point now, SteadyClock::duration idle) const {
    return valid && !stopping && !busy && !scheduled && jobs.empty() && codec && sinceSyncComplete &&
           now - idleSince >= idle;
}

// Claimed (busy) by the holders: what the decoder holds back is handed out as by a finish (the
// caller takes it with its next wait), the decoder goes to the kept ones, and the session goes on
// as after a finish once it is used again.
void DecoderSession::State::giveUpDecoder() {
    finish();
    WarmDecoders::shared().keep(
        {format, pixelFormat, std::move(threads), std::move(codec), std::nullopt, std::nullopt});
    std::lock_guard lock(mutex);
    busy = false;
    schedule();
    drained.notify_all();
}

void DecoderSession::State::decodeSample(Job& job) {
    replayAfterFlush(job.isFullSync);
    const int64_t key = job.packet->pts;
    Pending entry = job.pending;
    if (job.injectedStatus) {
        // An injected failure is answered at once and the picture, if one comes, is dropped.
        output(*job.injectedStatus, nullptr, entry.presentationTime, entry.duration);
        entry.output = false;
        entry.silent = true;
    }
    pending.emplace(key, entry);

    int result = send(job.packet.get());
    if (result >= 0) result = receiveAll();
    if (result < 0) {
        auto [first, last] = pending.equal_range(key);
        for (auto it = first; it != last; ++it) it->second.silent = true;
        output(decodeStatus(result), nullptr, entry.presentationTime, entry.duration);
    }

    if (job.isFullSync) {
        sinceSync.clear();
        sinceSyncBytes = 0;
        sinceSyncComplete = true;
    }
    if (!sinceSyncComplete) return;
    sinceSyncBytes += size_t(job.packet->size);
    if (sinceSyncBytes > kMaximumReplayBytes) {
        sinceSync.clear();
        sinceSyncComplete = false;
        return;
    }
    sinceSync.push_back(std::move(job.packet));
}

void DecoderSession::State::finish() {
    int result = send(nullptr);
    if (result >= 0) result = receiveAll();
    avcodec_flush_buffers(codec.get());
    flushed = true;
    if (result < 0) output(decodeStatus(result), nullptr, MediaTime::invalid(), MediaTime::invalid());
    // Whatever was submitted and never came out has been dropped by the decoder.
    answerDropped(INT64_MAX);
}

// Samples presented before `before` whose picture has not come out never will: pictures leave the
// decoder in presentation order. Each is answered without a picture.
void DecoderSession::State::answerDropped(int64_t before) {
    auto end = pending.lower_bound(before);
    for (auto it = pending.begin(); it != end; it = pending.erase(it)) {
        if (!it->second.silent)
            output(DecoderStatus::ok, nullptr, it->second.presentationTime, it->second.duration);
    }
}

void DecoderSession::State::deliver(AVFrame& frame) {
    const int64_t key = frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.best_effort_timestamp;
    Pending entry;
    if (auto match = key == AV_NOPTS_VALUE ? pending.end() : pending.find(key); match != pending.end()) {
        entry = match->second;
        pending.erase(match);
        answerDropped(key);
    } else {
        // A picture of no sample we know of: it is passed on with the times it carries.
        const int64_t duration = ffmpeg::frameDuration(&frame);
        entry.presentationTime =
            key == AV_NOPTS_VALUE ? MediaTime::invalid() : MediaTime::make(key, timescale);
        entry.duration = duration > 0 ? MediaTime::make(duration, timescale) : MediaTime::invalid();
    }
    if (entry.silent) return;
    if (!entry.output) {
        output(DecoderStatus::ok, nullptr, entry.presentationTime, entry.duration);
        return;
    }
    const bool compact =
        entry.compact && pixelFormat == PixelFormat::bgra && detail::PictureConverter::isCompactable(frame);
    if (compact && !compactConverter) compactConverter.emplace(PixelFormat::y420, format);
    auto buffer = compact ? compactConverter->convert(frame) : converter->convert(frame);
    if (!buffer) {
        output(DecoderStatus::malfunction, nullptr, entry.presentationTime, entry.duration);
        return;
    }
    output(DecoderStatus::ok, &*buffer, entry.presentationTime, entry.duration);
}

}  // namespace kiv::media
