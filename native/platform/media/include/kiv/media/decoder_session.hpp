#pragma once
// The video decoder session: compressed samples of one format description in, decoded pictures out
// as pixel buffers ('BGRA' or 'x420', or compact copies of the decoder's own pictures on request),
// delivered through an output callback on one of the threads the process's sessions share (or on a
// thread that waits for the session while no other runs it). Ended sessions leave their decoder
// flushed for the next session of the same format. It stands for the machine's hardware decoder and
// answers as one; behind it is libavcodec (H.264, HEVC, ProRes) with libswscale converting into our
// pixel buffers.
//
// Calls answer with a DecoderStatus rather than an error: callers turn a status into the text of
// the stage that failed. Every refusal can be injected through DecoderSessionFaults, so tests reach
// each error path without a damaged file or a missing decoder.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kiv/foundation/media_time.hpp"
#include "kiv/media/decoder_status.hpp"
#include "kiv/media/format_description.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/media/pixel_buffer.hpp"

namespace kiv::media {

enum class DecodeFlags : uint32_t {
    none = 0,
    // Return once the sample is queued; its picture arrives later, on a shared runner or with the next wait.
    asynchronous = 1,
    // Decode the sample (later pictures may refer to it) but deliver no picture for it.
    doNotOutput = 2,
    // For a session delivering 'BGRA': deliver the picture as a plain copy of what the decoder made
    // when that is 8-bit 4:2:0 ('y420', or 'f420' for full range), less than half the memory, for
    // a picture kept a while before it is shown (a CompactPictureConverter turns it into the
    // 'BGRA' the session would have delivered); any other picture comes in 'BGRA'.
    compact = 4,
};
constexpr DecodeFlags operator|(DecodeFlags a, DecodeFlags b) {
    return DecodeFlags(uint32_t(a) | uint32_t(b));
}
constexpr bool hasFlag(DecodeFlags flags, DecodeFlags flag) {
    return (uint32_t(flags) & uint32_t(flag)) != 0;
}

// Called for every submitted sample, one call at a time (and for a picture or failure that belongs
// to no sample, with the times it carries or invalid ones): with status ok and the picture,
// with status ok and no picture (not to be output, or dropped by the decoder), or with a failure
// status and no picture. The times are those of the sample the picture belongs to (pictures are
// matched to samples by presentation time). The buffer is borrowed: copy it to keep it.
using DecoderOutputCallback =
    std::function<void(DecoderStatus status, const PixelBuffer* buffer,
                       const foundation::MediaTime& presentationTime, const foundation::MediaTime& duration)>;

// What a session says when asked whether it decodes in hardware.
enum class HardwareReport : uint8_t { accelerated, notAccelerated, unanswered };

// Refusals and failures injected into the decoder sessions of this process (for tests). Each field
// is read when the call it affects is made, so a change reaches sessions that already exist.
struct DecoderSessionFaults {
    std::vector<uint32_t> unsupportedCodecs{};      // the capability query answers "no" for these
    std::optional<DecoderStatus> creationStatus{};  // create() fails with it
    HardwareReport hardwareReport = HardwareReport::accelerated;
    bool invalidatesOnCreation = false;           // sessions come back already invalidated (decoder gone)
    std::optional<DecoderStatus> submitStatus{};  // decode() refuses the sample with it
    std::optional<DecoderStatus> outputStatus{};  // samples submitted meanwhile report it to the callback
    // Samples submitted meanwhile are decoded but their pictures are never delivered, as by a
    // decoder that keeps holding its pictures back.
    bool withholdsPictures = false;
    std::optional<DecoderStatus> waitStatus{};    // waitForAsynchronousFrames() answers it
    std::optional<DecoderStatus> finishStatus{};  // finishDelayedFrames() answers it
};

void setDecoderSessionFaults(DecoderSessionFaults faults);
DecoderSessionFaults decoderSessionFaults();

// Installs faults for its own lifetime and puts back the ones it replaced.
class ScopedDecoderSessionFaults {
  public:
    explicit ScopedDecoderSessionFaults(DecoderSessionFaults faults);
    ~ScopedDecoderSessionFaults();
    ScopedDecoderSessionFaults(const ScopedDecoderSessionFaults&) = delete;
    ScopedDecoderSessionFaults& operator=(const ScopedDecoderSessionFaults&) = delete;

  private:
    DecoderSessionFaults previous_;
};

// How many sessions' decoders hold pictures at once (reference pictures and their pools: tens of
// megabytes for HD video). Past the limit, a session about to decode waits for the session idle the
// longest (at least `idleBeforeRelease`) to give its decoder up: that one hands out what its
// decoder held back, as a finish would, and decodes again from its last sync sample when it is next
// used, delivering the same pictures. When no place has come free for `longestWait`, the holders
// are all at work and the session goes past the limit. A session that has given its decoder up once
// keeps the next one while it is used again within `keptWhileUsedWithin` (two sessions taking turns
// past the limit would otherwise decode every group twice). Sessions, their count and their answers
// look the same to every caller either way.
struct DecoderHoldingLimits {
    size_t maximumHolding = 0;  // 0: twice the cores, at least 16
    std::chrono::milliseconds idleBeforeRelease{100};
    std::chrono::milliseconds longestWait{3000};
    std::chrono::milliseconds keptWhileUsedWithin{2000};
};

// For tests: limits for sessions that decode from now on.
void setDecoderHoldingLimits(DecoderHoldingLimits limits);
DecoderHoldingLimits decoderHoldingLimits();
// For tests and diagnostics: how many sessions' decoders hold pictures now.
size_t decodersHoldingPictures();

class DecoderSession;

struct DecoderSessionCreation {
    DecoderStatus status = DecoderStatus::ok;
    std::unique_ptr<DecoderSession> session;  // none unless status is ok
};

class DecoderSession {
  public:
    // Whether the machine has a decoder for the codec ('avc1', 'hvc1', 'apcn', ...).
    static bool isHardwareDecodeSupported(uint32_t codec);

    // A session for samples of `format` delivering pictures in `pixelFormat` to `output`.
    static DecoderSessionCreation create(const FormatDescription& format, PixelFormat pixelFormat,
                                         DecoderOutputCallback output);

    ~DecoderSession();  // invalidates
    DecoderSession(const DecoderSession&) = delete;
    DecoderSession& operator=(const DecoderSession&) = delete;

    // Submits one sample. Without `asynchronous` it returns once the sample has been decoded and
    // its output (if any came out yet) delivered. Failures of the decode itself reach the callback.
    DecoderStatus decode(const CompressedSample& sample, DecodeFlags flags);
    // Waits until every submitted sample has been decoded and all pictures that came out delivered.
    // Pictures the decoder still holds back for reordering come with later samples or a finish.
    DecoderStatus waitForAsynchronousFrames();
    // Asks for the pictures held back for reordering; they are delivered by the time a following
    // wait returns. Decoding goes on working afterwards.
    DecoderStatus finishDelayedFrames();
    // Ends the session: queued samples are dropped, the callback is not called again, and every
    // later call answers invalidSession. Waits for a callback in progress to return, so it must not
    // be called from inside the callback.
    void invalidate();
    bool isValid() const;

    // Whether the session decodes in hardware; nothing when it gives no answer.
    std::optional<bool> usingHardwareAcceleratedDecoder() const;

    struct State;

  private:
    explicit DecoderSession(std::unique_ptr<State> state);
    static DecoderSessionCreation start(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Turns the compact pictures sessions deliver ('y420', 'f420') into the 'BGRA' buffers the session
// would have delivered for them, with the same colour tags; other buffers come back as they are.
// One converter serves one thread at a time.
class CompactPictureConverter {
  public:
    CompactPictureConverter();
    ~CompactPictureConverter();
    CompactPictureConverter(const CompactPictureConverter&) = delete;
    CompactPictureConverter& operator=(const CompactPictureConverter&) = delete;

    foundation::Result<PixelBuffer> toBGRA(const PixelBuffer& buffer);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kiv::media
