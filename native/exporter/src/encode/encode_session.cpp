#include "kiv/exporter/encode/encode_session.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <system_error>
#include <vector>

#include "kiv/exporter/encode/writer_settings.hpp"
#include "kiv/exporter/support/exception_barrier.hpp"
#include "kiv/exporter/support/log.hpp"
#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/foundation/progress_throttle.hpp"

namespace kiv::exporter {

namespace {

using foundation::MediaTime;

constexpr double kProgressInterval = 0.25;
constexpr int kPollTimeoutMs = 50;
constexpr int kDrainTimeoutMs = 50;
constexpr double kAppendWaitSeconds = 0.02;
constexpr double kDrainWaitSeconds = 0.05;
constexpr double kCountWaitSeconds = 0.1;
// How long the writer may hold the picture back for sound before the sound may lead further.
constexpr double kStallSeconds = 1.0;
// How often the watchdog looks at the pump's progress.
constexpr auto kWatchInterval = std::chrono::milliseconds(250);

struct FreeDeleter {
    void operator()(uint8_t* memory) const { std::free(memory); }
};
using FrameBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// The channel layout tag of channels in order with no speaker positions.
constexpr uint32_t kDiscreteInOrderTag = 147u << 16;

uint32_t bigEndian32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void putBigEndian32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(value >> (24 - 8 * i));
}

// The muxer gives a sound track of more than two channels the usual speaker layout for its count
// (six channels become 5.1), but the sound is the source's channels in order. This rewrites each
// 24-byte channel layout box ('chan': version and flags, tag, bitmap, no descriptions) in the sample
// descriptions to "discrete, in order" with the channel count, in place. Boxes are walked from the
// top (moov, trak, mdia, minf, stbl, stsd); a file that does not hold together is left as it is. The
// movie is reached through the descriptor its hidden partial file was made with, never by its name.
foundation::Status markChannelsDiscrete(const foundation::HiddenPartialFile& partial, uint32_t channels) {
    foundation::MadeFile made = partial.file();
    std::FILE* file = made ? ::fdopen(made.value().get(), "r+b") : nullptr;
    if (!file) return foundation::Error{"The movie could not be opened to mark its channel layout."};
    made.value().release();  // the stream owns it now
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{file};
    auto readHeader = [&](int64_t at, int64_t end, int64_t& size, uint32_t& type, int64_t& header) {
        uint8_t bytes[16];
        if (end - at < 8 || ::fseeko(file, at, SEEK_SET) != 0 || std::fread(bytes, 1, 8, file) != 8)
            return false;
        size = bigEndian32(bytes);
        type = bigEndian32(bytes + 4);
        header = 8;
        if (size == 1) {
            if (end - at < 16 || std::fread(bytes + 8, 1, 8, file) != 8) return false;
            size = int64_t((uint64_t(bigEndian32(bytes + 8)) << 32) | bigEndian32(bytes + 12));
            header = 16;
        } else if (size == 0) {
            size = end - at;
        }
        return size >= header && size <= end - at;
    };
    constexpr uint32_t kContainers[] = {0x6d6f6f76 /*moov*/, 0x7472616b /*trak*/, 0x6d646961 /*mdia*/,
                                        0x6d696e66 /*minf*/, 0x7374626c /*stbl*/};
    constexpr uint32_t kSampleDescriptions = 0x73747364;  // stsd
    constexpr size_t kMostDescriptionBytes = 1 << 20;
    if (::fseeko(file, 0, SEEK_END) != 0) return foundation::Error{"The movie could not be read."};
    const int64_t fileEnd = ::ftello(file);
    std::vector<std::pair<int64_t, int64_t>> ranges{{0, fileEnd}};
    bool failed = false;
    while (!ranges.empty() && !failed) {
        auto [at, end] = ranges.back();
        ranges.pop_back();
        while (at < end) {
            int64_t size = 0, header = 0;
            uint32_t type = 0;
            if (!readHeader(at, end, size, type, header)) break;
            if (std::find(std::begin(kContainers), std::end(kContainers), type) != std::end(kContainers)) {
                ranges.emplace_back(at + header, at + size);
            } else if (type == kSampleDescriptions && size - header <= int64_t(kMostDescriptionBytes)) {
                std::vector<uint8_t> body(size_t(size - header));
                if (std::fread(body.data(), 1, body.size(), file) != body.size()) break;
                bool changed = false;
                for (size_t i = 4; i + 20 <= body.size(); ++i) {
                    if (std::memcmp(body.data() + i, "chan", 4) != 0 ||
                        bigEndian32(body.data() + i - 4) != 24)
                        continue;
                    uint8_t* box = body.data() + i + 4;  // version and flags, then the layout
                    if (bigEndian32(box) != 0 || bigEndian32(box + 12) != 0) continue;
                    putBigEndian32(box + 4, kDiscreteInOrderTag | channels);
                    putBigEndian32(box + 8, 0);
                    changed = true;
                }
                if (changed && (::fseeko(file, at + header, SEEK_SET) != 0 ||
                                std::fwrite(body.data(), 1, body.size(), file) != body.size())) {
                    failed = true;
                    break;
                }
            }
            at += size;
        }
    }
    if (failed || std::fflush(file) != 0)
        return foundation::Error{"The movie's channel layout could not be written."};
    return {};
}

// One frame's memory, aligned to 64 bytes for the vectorised channel permutation.
FrameBuffer allocateFrame(size_t bytes) {
    constexpr size_t kAlignment = 64;
    const size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    return FrameBuffer(static_cast<uint8_t*>(std::aligned_alloc(kAlignment, rounded)));
}

// A decimal with at least one fraction digit: 3.0, 4.5.
std::string leadText(double seconds) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, seconds).ptr;
    std::string result(text, end);
    if (result.find_first_of(".e") == std::string::npos) result += ".0";
    return result;
}

}  // namespace

WorkWatch::WorkWatch(const Seen& first, std::chrono::steady_clock::time_point now)
    : done_(first.done), cpuAtWork_(first.cpuNanoseconds), lastWork_(now) {}

bool WorkWatch::stalled(const Seen& seen, bool inHand, std::chrono::steady_clock::time_point now) {
    const int64_t sinceWork = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastWork_).count();
    const int64_t cpu = seen.cpuNanoseconds - cpuAtWork_;
    if (!inHand || seen.done != done_ || seen.underWay ||
        (cpu >= kWorkingCpuNanoseconds && cpu >= sinceWork / kWorkingCpuShare)) {
        cpuAtWork_ = seen.cpuNanoseconds;
        lastWork_ = now;
    }
    done_ = seen.done;
    return now - lastWork_ >= kLimit;
}

template <class F>
auto EncodeSession::working(F&& step) {
    working_.store(true, std::memory_order_relaxed);
    struct Idle {
        std::atomic<bool>& working;
        ~Idle() { working.store(false, std::memory_order_relaxed); }
    } idle{working_};
    return step();
}

foundation::Expected<std::shared_ptr<EncodeSession>, EncodeError> EncodeSession::make(
    std::string id, EncodeSettings settings, std::shared_ptr<FramePipe> pipe, double idleTimeout,
    std::unique_ptr<AudioSource> audioSource, ProgressCallback onProgress,
    const media::MovieWriterOptions& writerOptions) {
    // An encoder the memory left cannot open is refused before anything is made, as running out of
    // memory: the software H.264 encoder would keep what it took on the way, and every later
    // request would have that much less.
    if (!media::hasRoomForVideoEncoder(videoEncodingSettings(settings.video.outputSettings()), writerOptions))
        throw std::bad_alloc();
    foundation::HiddenPartialFile partial(settings.output, "output file");
    std::shared_ptr<EncodeSession> session(new EncodeSession(std::move(id), std::move(settings),
                                                             std::move(pipe), idleTimeout,
                                                             std::move(onProgress), std::move(partial)));
    const EncodeSettings& request = session->settings_;
    const VideoSettings& video = request.video;

    // The hidden name means nothing to the host: the writer's errors name the output.
    media::MovieWriterOptions options = writerOptions;
    options.namedAs = request.output;
    options.activity = session->activity_;
    auto created = media::MovieWriter::create(session->partial_.file(), session->partial_.path(),
                                              movieFileType(request.container), options);
    if (!created) return EncodeError::writer(created.error().message);
    session->writer_ = std::move(created).value();
    media::MovieWriter& writer = *session->writer_;
    writer.setShouldOptimizeForNetworkUse(
        request.container == Container::mp4 &&
        (video.codec == VideoCodec::h264 || video.codec == VideoCodec::hevc));

    const std::string codecName(rawValue(video.codec));
    const std::string containerName(rawValue(request.container));
    const media::VideoEncodingSettings output = videoEncodingSettings(video.outputSettings());
    if (!writer.canApply(output)) {
        return EncodeError::unsupported("This Mac cannot write " + codecName + " at " +
                                        std::to_string(video.width) + "x" + std::to_string(video.height) +
                                        " into " + containerName + ".");
    }
    if (!writer.canAddVideoInput()) {
        return EncodeError::unsupported("The " + containerName + " writer would not take a " + codecName +
                                        " track.");
    }
    std::optional<foundation::Error> refused;
    const foundation::Status barrier = KIVExceptionBarrier::perform([&] {
        auto added = writer.addVideoInput(output, {.mediaTimeScale = video.frameRate.trackTimeScale()});
        if (added) {
            session->video_ = *added;
        } else {
            refused = added.error();
        }
    });
    if (!barrier)
        return EncodeError::unsupported("The video settings were refused: " + barrier.error().message);
    if (refused && refused->message == foundation::kRequestOutOfMemory) return EncodeError::outOfMemory();
    if (refused) return EncodeError::unsupported("The video settings were refused: " + refused->message);

    if (request.audio && audioSource) {
        auto track = AudioTrackWriter::make(writer, *request.audio, std::move(audioSource));
        if (!track) return track.error();
        session->audio_ = std::move(track).value();
    }
    return session;
}

EncodeSession::EncodeSession(std::string id, EncodeSettings settings, std::shared_ptr<FramePipe> pipe,
                             double idleTimeout, ProgressCallback onProgress,
                             foundation::HiddenPartialFile partial)
    : id_(std::move(id)),
      settings_(std::move(settings)),
      pipe_(std::move(pipe)),
      idleTimeout_(idleTimeout),
      onProgress_(std::move(onProgress)),
      partial_(std::move(partial)),
      converter_{settings_.video.width, settings_.video.height} {}

// The pump holds the session while it runs, so the last owner may be the pump itself: its Worker
// then lets it finish by itself rather than wait for its own end.
EncodeSession::~EncodeSession() = default;

EncodeStatus EncodeSession::begin() {
    // The inputs' readiness changes wake the pump's timed waits early.
    writer_->setReadinessHandler([this] { broadcastReadiness(); });
    if (!writer_->startWriting()) {
        partial_.discard();
        writer_->setReadinessHandler({});
        return writerError("the writer would not start.");
    }
    writer_->startSession(MediaTime::zero());
    const auto stopWriting = [this] {
        writer_->cancelWriting();
        partial_.discard();
        writer_->setReadinessHandler({});
    };
    try {
        thread_ =
            foundation::Worker(std::string(kPumpThreadName), [self = shared_from_this()] { self->pump(); });
    } catch (...) {
        // Out of memory, or no room for the pump's thread (std::system_error): no pump runs, so
        // nothing else would stop the writer. The request fails for want of memory.
        stopWriting();
        throw;
    }
    try {
        watchdog_ = foundation::Worker("kiv.encode.watch", [self = shared_from_this()] { self->watch(); });
    } catch (...) {
        // An encode nothing watches could hang for ever: the pump stops, removing its partial file,
        // and the request fails for want of memory all the same.
        requestCancel();
        waitUntilEnded();
        throw;
    }
    return {};
}

void EncodeSession::setTarget(int64_t frames) {
    {
        std::lock_guard lock(controlMutex_);
        control_.target = frames;
    }
    broadcastReadiness();
}

void EncodeSession::askToFinish(int64_t frames) {
    {
        std::lock_guard lock(controlMutex_);
        control_.target = frames;
        control_.finishAsked = true;
    }
    broadcastReadiness();
}

void EncodeSession::requestCancel() {
    {
        std::lock_guard lock(controlMutex_);
        control_.cancelled = true;
    }
    broadcastReadiness();
}

bool EncodeSession::requestCancelUnlessFinishing() {
    bool cancelled = false;
    {
        std::lock_guard lock(controlMutex_);
        if (control_.finishing) return false;
        if (control_.finishAsked) {
            control_.closing = true;
        } else {
            control_.cancelled = cancelled = true;
        }
    }
    broadcastReadiness();
    return cancelled;
}

void EncodeSession::handOverPipe() {
    {
        std::lock_guard lock(controlMutex_);
        control_.pipeHandedOver = true;
    }
    broadcastReadiness();
    std::unique_lock lock(controlMutex_);
    ended_.wait(lock, [this] { return !control_.draining; });
}

void EncodeSession::outcome(OutcomeWaiter waiter) {
    std::optional<EncodeOutcome> ended;
    {
        std::lock_guard lock(controlMutex_);
        if (control_.outcome) {
            ended = control_.outcome;
        } else {
            control_.waiters.push_back(std::move(waiter));
            return;
        }
    }
    waiter(*ended);
}

void EncodeSession::waitUntilEnded() {
    std::unique_lock lock(controlMutex_);
    ended_.wait(lock, [this] { return control_.outcome.has_value(); });
}

void EncodeSession::waitUntilTold() {
    std::unique_lock lock(controlMutex_);
    ended_.wait(lock, [this] { return control_.told; });
}

bool EncodeSession::waitUntilEnded(std::chrono::milliseconds limit) {
    std::unique_lock lock(controlMutex_);
    return ended_.wait_for(lock, limit, [this] { return control_.outcome.has_value(); });
}

EncodeOutcome EncodeSession::outcome() {
    waitUntilEnded();
    // Set once, never changed afterwards.
    return *control_.outcome;
}

void EncodeSession::pump() {
    EncodeOutcome result = [&]() -> EncodeOutcome {
        try {
            return encodeAll();
        } catch (const std::bad_alloc&) {
            return EncodeError::outOfMemory();
        } catch (const std::system_error& error) {
            if (error.code() == std::errc::resource_unavailable_try_again) return EncodeError::outOfMemory();
            return EncodeError::writer(error.what());
        } catch (const std::exception& error) {
            return EncodeError::writer(error.what());
        } catch (...) {
            return EncodeError::writer("an unknown error stopped the encode.");
        }
    }();
    const bool givenUp = [&] {
        std::lock_guard lock(controlMutex_);
        return control_.givenUp;
    }();
    if (givenUp && result) result = EncodeError::outOfMemory();
    if (!result) {
        if (writer_->status() == media::MovieWriter::Status::writing) writer_->cancelWriting();
        partial_.discard();
    }
    writer_->setReadinessHandler({});
    try {
        // Should the encoder never let go of its threads below, the watchdog tells this outcome.
        std::lock_guard lock(controlMutex_);
        control_.settled.emplace(result);
    } catch (const std::bad_alloc&) {
        // Without the memory for a copy the pump alone tells it.
    }
    // The encoder's threads and buffers go before the outcome is told, so that an encode.start sent
    // as soon as the answer arrives finds their memory free (a failed ProRes 4K encode held hundreds
    // of megabytes for seconds after its answer otherwise). The tracks belong to the writer.
    // An encoder that waits for a thread that never started may spin as it does (HEVC's pool sleeps
    // and looks again): its processor time is no work here.
    lettingGo_.store(true, std::memory_order_relaxed);
    working([&] {
        audio_.reset();
        video_ = nullptr;
        writer_.reset();
    });
    // The host's frame writer must not block on a full pipe while it has not yet asked how the
    // encode went.
    if (!result && result.error().kind != EncodeError::Kind::cancelled && !givenUp) drainUntilAnswered();

    std::vector<OutcomeWaiter> waiters;
    {
        std::lock_guard lock(controlMutex_);
        // Given up by the watchdog, which told the waiters already.
        if (control_.outcome) return;
        // Moved, not copied: the outcome is there for every later waiter even when memory has run
        // out. It never changes once set.
        control_.outcome.emplace(std::move(result));
        waiters.swap(control_.waiters);
        ended_.notify_all();
    }
    tell(waiters);
}

void EncodeSession::tell(std::vector<OutcomeWaiter>& waiters) {
    const EncodeOutcome& ended = *control_.outcome;
    for (OutcomeWaiter& waiter : waiters) {
        // Each waiter is told, whatever an earlier one threw.
        try {
            waiter(ended);
        } catch (const std::exception& error) {
            Log::info({"an encode's outcome could not be handed on: ", error.what()});
        }
    }
    {
        std::lock_guard lock(controlMutex_);
        control_.told = true;
    }
    ended_.notify_all();
}

WorkWatch::Seen EncodeSession::lookAtWork() {
    const foundation::ThreadsWork threads =
        foundation::workOfThreadsNamed({kPumpThreadName, kEncoderThreadName});
    WorkWatch::Seen seen;
    seen.done = steps_.load(std::memory_order_relaxed) + activity_->packets.load(std::memory_order_relaxed) +
                activity_->fileCallsEnded.load(std::memory_order_relaxed);
    seen.cpuNanoseconds = lettingGo_.load(std::memory_order_relaxed) ? 0 : threads.cpuNanoseconds;
    seen.underWay =
        threads.waitingForDisk || activity_->fileCallsUnderWay.load(std::memory_order_relaxed) > 0;
    return seen;
}

void EncodeSession::watch() {
    WorkWatch work(lookAtWork(), std::chrono::steady_clock::now());
    for (;;) {
        {
            std::unique_lock lock(controlMutex_);
            if (ended_.wait_for(lock, kWatchInterval, [this] { return control_.outcome.has_value(); }))
                return;
        }
        // Waiting for frames or for the count is no stall: the host may take its time.
        if (work.stalled(lookAtWork(), working_.load(std::memory_order_relaxed),
                         std::chrono::steady_clock::now())) {
            if (giveUp()) {
                // The host may still be writing the pictures of this encode: they are taken and
                // dropped, so that it never blocks on a full pipe, until a cancel, the end of the
                // pipe or the next encode.
                drain([this] { return control_.cancelled; });
                return;
            }
            work = WorkWatch(lookAtWork(), std::chrono::steady_clock::now());
        }
    }
}

bool EncodeSession::giveUp() {
    std::vector<OutcomeWaiter> waiters;
    bool settled = false;
    {
        std::lock_guard lock(controlMutex_);
        // A movie moved into place is the pump's to tell, once it has settled its outcome.
        if (control_.outcome || (control_.committed && !control_.settled)) return false;
        // Should the pump ever come back, it stops at its next look.
        control_.givenUp = true;
        // The encoder hangs as it lets go of its threads: the encode's own outcome stands. Moved,
        // not copied: nothing here may run out of memory, or the waiters would never be told.
        settled = control_.settled.has_value();
        if (settled) {
            control_.outcome.emplace(std::move(*control_.settled));
        } else {
            control_.outcome.emplace(EncodeError::outOfMemory());
        }
        waiters.swap(control_.waiters);
        ended_.notify_all();
    }
    static_assert(kStallLimit == std::chrono::seconds(8), "the line below says 8 s");
    Log::info(
        {"the encoder made no progress for 8 s; ",
         settled ? "its threads are left behind" : "the encode is given up and its partial file removed"});
    if (!settled) {
        try {
            // The pump still holds the partial file; it goes by its name.
            foundation::HiddenPartialFile::discardAllOf(settings_.output);
        } catch (const std::exception&) {
            // Out of memory: the answer goes out all the same.
        }
    }
    tell(waiters);
    return true;
}

EncodeOutcome EncodeSession::encodeAll() {
    const int64_t frameBytes = settings_.video.frameByteCount();
    const FrameBuffer frame = allocateFrame(size_t(frameBytes));
    if (!frame)
        return EncodeError::writer("no memory for a frame of " + std::to_string(frameBytes) + " bytes.");
    foundation::ProgressThrottle throttle(kProgressInterval);
    FrameReader reader(*pipe_, {frame.get(), size_t(frameBytes)});

    ControlSnapshot control = readControl();
    if (control.cancelled) return EncodeError::cancelled();
    int64_t appended = 0;

    for (;;) {
        if (control.target) {
            if (*control.target < appended) return EncodeError::tooManyFrames(*control.target);
            if (*control.target == appended) return finishing(appended);
        }

        FrameReader::Step step = reader.read(kPollTimeoutMs);
        for (; step.kind == FrameReader::Kind::idle; step = reader.read(kPollTimeoutMs)) {
            if (auto ended = afterSilence(reader, appended)) return std::move(*ended);
        }
        if (step.kind == FrameReader::Kind::end) return afterPipeEnd(reader, appended);
        if (step.kind == FrameReader::Kind::error) return EncodeError::pipe(std::strerror(step.error));

        const EncodeStatus added = working([&] {
            return append(appended, {frame.get(), size_t(frameBytes)});
        });
        if (!added) return added.error();
        appended += 1;
        steps_.fetch_add(1, std::memory_order_relaxed);
        if (throttle.shouldSend(foundation::continuousSeconds())) onProgress_(appended);

        control = readControl();
        if (control.cancelled) return EncodeError::cancelled();
    }
}

std::optional<EncodeOutcome> EncodeSession::afterSilence(const FrameReader& reader, int64_t appended) {
    const double idle = reader.idleSeconds();
    ControlSnapshot control = readControl();
    // Without a count the host may take as long as it likes; once the count is known, silence while
    // frames are missing ends the encode.
    // A quit after encode.finish waits for no more than what the host has sent.
    if (!control.cancelled &&
        (!control.target || (appended < *control.target && idle < idleTimeout_ && !control.closing)))
        return std::nullopt;
    control = readControl();
    if (control.cancelled) return EncodeError::cancelled();
    if (appended < *control.target) return EncodeError::tooFewFrames(*control.target, appended);
    if (appended == *control.target && reader.received() == 0) return finishing(appended);
    return EncodeError::tooManyFrames(*control.target);
}

EncodeOutcome EncodeSession::afterPipeEnd(const FrameReader& reader, int64_t appended) {
    // The host closed the pipe: only its count can tell whether that was the end.
    auto announced = waitForCount();
    if (!announced) return announced.error();
    const int64_t expected = *announced;
    const bool betweenFrames = reader.received() == 0;
    if (betweenFrames && expected == appended) return finishing(appended);
    if (expected <= appended) return EncodeError::tooManyFrames(expected);
    if (betweenFrames) return EncodeError::tooFewFrames(expected, appended);
    return EncodeError::truncatedFrame(appended);
}

EncodeOutcome EncodeSession::finishing(int64_t frames) {
    int waiting = 0;
    if (::ioctl(pipe_->descriptor(), FIONREAD, &waiting) == 0 && waiting > 0) {
        return EncodeError::tooManyFrames(frames);
    }
    {
        // From here on the shutdown lets the movie be written out; encode.cancel still stops it.
        std::lock_guard lock(controlMutex_);
        if (control_.cancelled || control_.givenUp) return EncodeError::cancelled();
        control_.finishing = true;
    }
    // The last event always carries the final count, even when it repeats the one before.
    onProgress_(frames);
    return working([&] { return finalize(frames); });
}

EncodeStatus EncodeSession::append(int64_t index, std::span<const uint8_t> rgba) {
    auto picture = converter_.pixelBuffer(rgba, &video_->pixelBufferPool());
    if (!picture) return picture.error();
    const MediaTime time = settings_.video.frameRate.timeOfFrame(index);
    // Negative: not stalled. (An optional here trips a false may-be-uninitialised warning at -O2.)
    double stalledSince = -1;
    if (isCancelled()) return EncodeError::cancelled();

    for (;;) {
        if (writer_->status() == media::MovieWriter::Status::failed)
            return writerError("the writer stopped.");
        auto feed = feedAudio(index + 1);
        if (!feed) return feed.error();

        if (*feed == AudioFeed::fed) {
            stalledSince = -1;
        } else {
            bool leadRaised = false;
            if (*feed == AudioFeed::ahead && !video_->isReadyForMoreMediaData()) {
                // The writer wants sound that the lead does not allow yet. Held back for long
                // enough, the sound may run further ahead; the lead never shrinks again.
                const double now = foundation::hostSeconds();
                if (stalledSince >= 0 && now - stalledSince > kStallSeconds) {
                    audioLeadSeconds_ += 1;
                    Log::info({"the writer held the picture for sound; letting sound lead by ",
                               leadText(audioLeadSeconds_), " s"});
                    stalledSince = -1;
                    leadRaised = true;
                } else if (stalledSince < 0) {
                    stalledSince = now;
                }
            }
            if (!leadRaised) {
                if (video_->isReadyForMoreMediaData()) {
                    bool accepted = false;
                    const foundation::Status barrier =
                        KIVExceptionBarrier::perform([&] { accepted = video_->append(*picture, time); });
                    if (!barrier) return EncodeError::writer(barrier.error().message);
                    if (!accepted) return writerError("the writer stopped.");
                    return {};
                }
                waitForReadiness(kAppendWaitSeconds);
            }
        }
        if (isCancelled()) return EncodeError::cancelled();
    }
}

foundation::Expected<EncodeSession::AudioFeed, EncodeError> EncodeSession::feedAudio(int64_t framesRead) {
    if (!audio_ || audio_->isFinished()) return AudioFeed::idle;
    const std::optional<int64_t> target = readControl().target;
    const int64_t rate = audio_->sampleRate();
    const FrameRate& frameRate = settings_.video.frameRate;
    int64_t limit = 0;
    if (!target) {
        limit = frameRate.samplesInFrames(framesRead, rate) + int64_t(audioLeadSeconds_ * double(rate));
        if (audio_->appended() >= limit) return AudioFeed::ahead;
    } else {
        // Once the length is known the sound may run to the movie's end; the writer paces it.
        limit = frameRate.samplesInFrames(*target, rate);
        if (audio_->appended() >= limit) {
            audio_->markAsFinished();
            return AudioFeed::idle;
        }
    }
    if (!audio_->input().isReadyForMoreMediaData()) return AudioFeed::idle;
    const EncodeStatus chunk = audio_->appendChunk(limit);
    if (!chunk) return chunk.error();
    steps_.fetch_add(1, std::memory_order_relaxed);
    return AudioFeed::fed;
}

EncodeOutcome EncodeSession::finalize(int64_t frames) {
    video_->markAsFinished();
    if (audio_ && !audio_->isFinished()) {
        // The sound ends exactly with the picture: cut when longer, filled with silence when shorter.
        const int64_t end = settings_.video.frameRate.samplesInFrames(frames, audio_->sampleRate());
        while (!audio_->isFinished()) {
            if (audio_->appended() >= end) {
                audio_->markAsFinished();
            } else if (isCancelled()) {
                return EncodeError::cancelled();
            } else if (writer_->status() == media::MovieWriter::Status::failed) {
                return writerError("the writer stopped.");
            } else if (audio_->input().isReadyForMoreMediaData()) {
                const EncodeStatus chunk = audio_->appendChunk(end);
                if (!chunk) return chunk.error();
                steps_.fetch_add(1, std::memory_order_relaxed);
            } else {
                waitForReadiness(kAppendWaitSeconds);
            }
        }
    }
    // From here on a cancel no longer stops the movie: it is finished and kept.
    writer_->endSession(settings_.video.frameRate.timeOfFrame(frames));
    writer_->finishWriting();
    if (writer_->status() != media::MovieWriter::Status::completed) {
        // A container that rewrites its file at the end (mp4 moves its index to the front) fails
        // there when the output's folder went away; the host hears what any container says then.
        std::filesystem::path folder = settings_.output.parent_path();
        if (folder.empty()) folder = ".";
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec)) {
            const foundation::Status moved = partial_.commit();
            if (!moved) return EncodeError::writer(moved.error().message);
        }
        return writerError("the writer stopped.");
    }

    if (audio_ && settings_.audio && settings_.audio->codec == AudioTrackCodec::pcm &&
        audio_->channels() > 2) {
        const foundation::Status marked = markChannelsDiscrete(partial_, uint32_t(audio_->channels()));
        if (!marked) {
            partial_.discard();
            return EncodeError::writer(marked.error().message);
        }
    }
    {
        // Not once the watchdog has given the encode up and told the host so.
        std::lock_guard lock(controlMutex_);
        if (control_.givenUp) return EncodeError::outOfMemory();
        const foundation::Status committed = partial_.commit();
        if (!committed) return EncodeError::writer(committed.error().message);
        control_.committed = true;
    }
    return EncodeResult{settings_.output.string(), frames,
                        settings_.video.frameRate.secondsForFrames(frames)};
}

foundation::Expected<int64_t, EncodeError> EncodeSession::waitForCount() {
    for (;;) {
        const ControlSnapshot control = readControl();
        if (control.cancelled) return EncodeError::cancelled();
        if (control.target) return *control.target;
        waitForReadiness(kCountWaitSeconds);
    }
}

void EncodeSession::drainUntilAnswered() {
    drain([this] { return control_.cancelled || control_.target.has_value(); });
}

template <class Until>
void EncodeSession::drain(Until enough) {
    {
        std::lock_guard lock(controlMutex_);
        if (control_.pipeHandedOver || enough()) return;
        control_.draining = true;
    }
    for (;;) {
        if (pipe_->discardAvailable(kDrainTimeoutMs) == 0) waitForReadiness(kDrainWaitSeconds);
        std::lock_guard lock(controlMutex_);
        if (control_.pipeHandedOver || enough()) {
            control_.draining = false;
            ended_.notify_all();
            return;
        }
    }
}

EncodeSession::ControlSnapshot EncodeSession::readControl() {
    std::lock_guard lock(controlMutex_);
    return {control_.target, control_.cancelled || control_.givenUp, control_.closing};
}

void EncodeSession::broadcastReadiness() {
    std::lock_guard lock(readinessMutex_);
    readiness_.notify_all();
}

void EncodeSession::waitForReadiness(double seconds) {
    // A broadcast only ends the wait early; every waiter reads the state again afterwards, so a
    // missed wake-up costs at most this long.
    std::unique_lock lock(readinessMutex_);
    readiness_.wait_for(lock, std::chrono::duration<double>(seconds));
}

EncodeError EncodeSession::writerError(const char* fallback) const {
    const auto failure = writer_->error();
    if (failure && (failure->message == media::kNoMemoryForVideoTrack ||
                    failure->message == foundation::kRequestOutOfMemory))
        return EncodeError::outOfMemory();
    return EncodeError::writer(failure ? failure->message : std::string(fallback));
}

}  // namespace kiv::exporter
