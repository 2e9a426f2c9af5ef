/*
 * Lets several readers on behalf of one owner decode a file's opening once and share the result. A
 * first ask for sound opens a reader and stores it per path; each ask gets a cursor that walks the
 * kept buffers and pulls more from that reader when it runs out. First-picture values are
 * remembered per path as well. A thread finds the active instance through a scoped, thread-local
 * pointer. One lock guards the maps, another each file's buffers, and an atomic byte count bounds
 * the kept sound.
 */
#include "kiv/recorder/audio/shared_reads.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "kiv/media/audio_mix_reader.hpp"

namespace kiv::recorder {

namespace {

using foundation::Error;
using foundation::MediaTime;
using foundation::Result;

constexpr int32_t kKeptRate = media::AudioMixReader::kSampleRate;
constexpr int kKeptChannels = 2;

thread_local SharedReads* currentReads = nullptr;

// What a file's kept sound takes at most.
constexpr size_t kOpeningBytes = size_t(SharedReads::kSoundFrames) * kKeptChannels * sizeof(float);

}  // namespace

// A file's first seconds of sound as far as a step has asked for them. The reader stays open until
// the kept span, or the sound, ends, so that a longer ask goes on where a shorter one stopped.
struct SharedReads::Opening {
    // Shared ownership of the counter lets a cursor that outlives the SharedReads still settle the
    // reservation.
    std::shared_ptr<std::atomic<size_t>> reserved;
    std::mutex lock;
    std::optional<Error> openFailure;
    bool hasSound = true;
    std::unique_ptr<media::AudioMixReader> reader;
    std::vector<media::AudioSampleBuffer> buffers;
    std::optional<Error> readFailure;

    // Keeps one more buffer; false when none comes (the end, or a failure in readFailure).
    bool more() {
        // A null reader means the sound has ended or failed, so end() runs once and the
        // reservation is not given back twice.
        if (!reader) return false;
        auto buffer = reader->next();
        if (!buffer) readFailure = buffer.error();
        if (!buffer || !*buffer) {
            end();
            return false;
        }
        buffers.push_back(std::move(**buffer));
        return true;
    }

    // Lets the reader go; what the reservation held beyond the kept buffers is free again.
    void end() {
        // The full reservation shrinks to what is really kept: with 1000 bytes in the buffers, all
        // but 1000 of kOpeningBytes is returned.
        reader.reset();
        size_t kept = 0;
        for (const auto& buffer : buffers) kept += buffer.planes.front().size();
        *reserved -= kOpeningBytes - std::min(kept, kOpeningBytes);
    }
};

namespace {

class KeptSoundRead final : public SharedReads::SoundRead {
  public:
    KeptSoundRead(std::shared_ptr<SharedReads::Opening> opening, int64_t from, int64_t to)
        : opening_(std::move(opening)), from_(from), to_(to) {}

    // Kept buffers come first, so a cursor delivers the sound before a read failure and then
    // reports that failure. The lock is taken anew for each buffer, letting cursors on one file
    // interleave.
    Result<std::optional<media::AudioSampleBuffer>> next() override {
        for (;;) {
            std::lock_guard guard(opening_->lock);
            if (next_ == opening_->buffers.size() && !opening_->more()) {
                if (opening_->readFailure) return *opening_->readFailure;
                return std::optional<media::AudioSampleBuffer>{};
            }
            // This reference holds only under the lock, since another cursor's more() may grow the
            // vector and move its elements.
            const media::AudioSampleBuffer& kept = opening_->buffers[next_++];
            const int64_t start = kept.presentationTime.convertScale(kKeptRate).value;
            // Cuts the buffer to the asked span. For a buffer of 1024 frames at 1000 and a span of
            // 1500 to 1800, this skips 500 frames (1000 floats) and takes 300 (600 floats).
            const int64_t first = std::max(start, from_);
            const int64_t last = std::min(start + kept.frameCount, to_);
            if (start >= to_) {
                next_ = opening_->buffers.size();
                return std::optional<media::AudioSampleBuffer>{};
            }
            if (last <= first) continue;
            const auto* samples = reinterpret_cast<const float*>(kept.planes.front().data());
            const std::span<const float> cut(samples + size_t(first - start) * kKeptChannels,
                                             size_t(last - first) * kKeptChannels);
            return std::optional<media::AudioSampleBuffer>{media::AudioSampleBuffer::fromFloats(
                cut, kKeptChannels, double(kKeptRate), MediaTime::make(first, kKeptRate))};
        }
    }

  private:
    std::shared_ptr<SharedReads::Opening> opening_;
    int64_t from_ = 0;
    int64_t to_ = 0;
    size_t next_ = 0;
};

}  // namespace

SharedReads::SharedReads() : reserved_(std::make_shared<std::atomic<size_t>>(0)) {}
SharedReads::~SharedReads() = default;

SharedReads::Use::Use(SharedReads* reads) : previous_(currentReads) {
    // The earlier pointer is restored on destruction, so uses may nest, but they must end in
    // reverse order on the thread that began them.
    currentReads = reads;
}

SharedReads::Use::~Use() {
    currentReads = previous_;
}

SharedReads* SharedReads::current() {
    return currentReads;
}

Result<double> SharedReads::firstPicture(const std::filesystem::path& movie,
                                         const std::function<Result<double>()>& decode) {
    std::lock_guard guard(lock_);
    const auto found = pictures_.find(movie);
    if (found != pictures_.end()) return found->second;
    // The lock is held while decoding, so simultaneous asks for one movie decode it once. A
    // failure is kept too and is not retried.
    return pictures_.emplace(movie, decode()).first->second;
}

std::optional<Result<std::unique_ptr<SharedReads::SoundRead>>> SharedReads::sound(
    const std::filesystem::path& file, int64_t from, int64_t to) {
    // An empty optional means nothing is shared here, unlike a null SoundRead, which means the
    // file has no sound.
    if (from < 0 || to > kSoundFrames) return std::nullopt;
    std::shared_ptr<Opening> opening;
    {
        std::lock_guard guard(lock_);
        const auto found = sounds_.find(file);
        if (found != sounds_.end()) {
            opening = found->second;
        } else {
            // The worst case is reserved before any decoding. A refusal is not stored, so a later
            // ask can succeed once other files have returned their surplus.
            if (*reserved_ + kOpeningBytes > kSoundBudgetBytes) return std::nullopt;
            opening = std::make_shared<Opening>();
            opening->reserved = reserved_;
            media::AudioMixOptions options;
            options.channels = kKeptChannels;
            options.range =
                foundation::MediaTimeRange{MediaTime::zero(), MediaTime::make(kSoundFrames, kKeptRate)};
            auto reader = media::AudioMixReader::open(file, options);
            if (!reader)
                opening->openFailure = reader.error();
            else if (!*reader)
                opening->hasSound = false;
            else
                opening->reader = std::move(*reader);
            // Files that fail to open or have no sound reserve nothing, yet are still remembered.
            if (opening->reader) *reserved_ += kOpeningBytes;
            sounds_.emplace(file, opening);
        }
    }
    if (opening->openFailure) return Result<std::unique_ptr<SoundRead>>(*opening->openFailure);
    if (!opening->hasSound) return Result<std::unique_ptr<SoundRead>>(std::unique_ptr<SoundRead>{});
    return Result<std::unique_ptr<SoundRead>>(std::make_unique<KeptSoundRead>(opening, from, to));
}

}  // namespace kiv::recorder
