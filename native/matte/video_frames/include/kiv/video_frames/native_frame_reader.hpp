#pragma once
// One open video of the video-frames library. It answers, over and over, which picture the file's
// first video track shows at a time (seconds on the track's presentation timeline, after its edit
// list): it maps the time through the edit list, finds the sample shown then and the refresh point
// decoding must start from, decodes forward on a hardware session from the session budget, keeps
// the pictures ahead of the request for the next requests, and turns the result upright. Requests
// that go backwards make it park short stretches of decoded pictures in the process-wide cache.
//
// One lock (`access`) serialises everything a reader does; inside it the cache lock and the budget
// lock are taken one at a time, for bookkeeping only.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kiv/foundation/media_time.hpp"
#include "kiv/media/decoder_session.hpp"
#include "kiv/media/h264_reference_plan.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/video_core/decoded_frame.hpp"
#include "kiv/video_frames/decoded_frame_cache.hpp"
#include "kiv/video_frames/decoder_session_budget.hpp"
#include "kiv/video_frames/frame_decoder.hpp"
#include "kiv/video_frames/frame_orienter.hpp"
#include "kiv/video_frames/native_frame_error.hpp"

namespace kiv::video_frames {

// An edit's source start within this of a sample time is moved onto it.
inline constexpr foundation::MediaTime kEditRoundingTolerance = foundation::MediaTime::make(1, 1000);

// Where a reader gets its sessions, cache and compute device; tests replace parts.
struct NativeFrameReaderEnvironment {
    DecoderSessionBudget* budget = nullptr;  // nothing: the process-wide budget
    DecodedFrameCache* cache = nullptr;      // nothing: the process-wide cache
    FrameDecoderFactory makeDecoder;         // empty: hardware sessions
    FrameOrienterFaults orienterFaults;
};

class NativeFrameReader final : public DecoderSessionHolder,
                                public std::enable_shared_from_this<NativeFrameReader> {
  public:
    static constexpr size_t kReorderLimit = 33;
    // Requests at most this many seconds after the last one count as playback forward.
    static constexpr double kPlaybackStep = 0.25;
    // Groups of pictures of at most this many samples are short enough to decode again cheaply.
    static constexpr int32_t kShortGroupSamples = 150;
    // Reference pictures before a jump's target are planned for stand-ins over at most this many
    // samples from the refresh point; the headers of at most this many samples are kept.
    static constexpr int64_t kLongestPlannedRun = 4096;
    static constexpr size_t kPlannedPicturesKept = 16384;

    // Opens the file's first video track and its first hardware session.
    static FramesResult<std::shared_ptr<NativeFrameReader>> open(
        const std::filesystem::path& path, NativeFrameReaderEnvironment environment = {});
    // Leaves the cache and the budget; a remaining session ends with the decoder.
    ~NativeFrameReader() override;
    NativeFrameReader(const NativeFrameReader&) = delete;
    NativeFrameReader& operator=(const NativeFrameReader&) = delete;

    // The picture shown at `seconds`, upright BGRA, with its presentation time and duration on the
    // track's presentation timeline. A lost session is replaced once per request.
    FramesResult<video_core::DecodedFrame> frame(double seconds);

    bool releaseSessionIfIdle() override;

    // For tests and diagnostics.
    bool hasSession() const;
    bool cachesReverseFrames() const;
    const std::string& cacheOwner() const { return cacheOwner_; }
    const std::vector<media::TimeMapping>& edits() const { return edits_; }

  private:
    NativeFrameReader(media::MovieReader movie, media::Track track, media::SampleCursor first,
                      std::vector<media::TimeMapping> edits, NativeFrameReaderEnvironment environment);

    FramesResult<video_core::DecodedFrame> orientedFrame(double seconds);
    FramesResult<media::SampleCursor> presentationCursor(const foundation::MediaTime& mediaTime,
                                                         double seconds,
                                                         const media::TimeMapping* edit) const;
    FramesResult<video_core::DecodedFrame> decodeFrame(const media::SampleCursor& target);
    // The frame in 'BGRA' when the session delivered it compact.
    FramesResult<video_core::DecodedFrame> shownFrame(const video_core::DecodedFrame& frame);
    FramesResult<media::SampleCursor> refreshCursor(const media::SampleCursor& target) const;
    FramesResult<bool> restart(const media::SampleCursor& refresh);
    // Whether the next sync sample after `refresh` (or the end) is within kShortGroupSamples.
    static bool isShortGroup(const media::SampleCursor& refresh);
    // Decoding starts again at `refresh` on the present session.
    void rewind(const media::SampleCursor& refresh);
    video_core::CutoutResult<std::unique_ptr<FrameDecoder>> makeSession(
        std::shared_ptr<const media::FormatDescription> format);
    // With `access` held.
    void dropSession();
    // Which reference pictures between `refresh` (where the session starts) and `target` no decoded
    // picture reads from: they go to the decoder as stand-ins (standIns_).
    void planStandIns(const media::SampleCursor& refresh, const media::SampleCursor& target,
                      const foundation::MediaTime& windowStart);

    media::MovieReader movie_;
    media::Track track_;
    std::unique_ptr<FrameOrienter> orienter_;
    int32_t timeScale_ = 0;
    std::vector<media::TimeMapping> edits_;
    std::unique_ptr<FrameDecoder> decoder_;
    DecoderSessionBudget* budget_;
    DecodedFrameCache* cache_;
    FrameDecoderFactory makeDecoder_;
    mutable std::mutex access_;
    media::SampleCursor cursor_;
    bool moreSamples_ = true;
    // The target of a jump was drained out of the decoder, which holds no reference pictures now.
    bool drained_ = false;
    // Pictures shown before this time are not handed out from the present session (it started at
    // the sync sample of an open group of pictures, which they lead).
    std::optional<foundation::MediaTime> shownFrom_;
    // Decoded pictures waiting to be handed out, and the reader's cached ones, are kept as the
    // session's compact copies unless they are shown next while playing forward: they become
    // 'BGRA' when handed out.
    std::vector<video_core::DecodedFrame> buffered_;
    media::CompactPictureConverter compact_;
    double lastRequested_;
    std::string cacheOwner_;
    bool cachesReverseFrames_ = false;
    bool highDynamicRange_ = false;
    // The stand-in plan of the present run, by decode index, and what it is made from.
    std::unordered_set<int64_t> standIns_;
    std::shared_ptr<const media::FormatDescription> planFormat_;
    std::optional<media::H264Stream> planStream_;
    std::unordered_map<int64_t, std::optional<media::H264Picture>> pictures_;
};

// The mapping with its source start moved onto the nearest sample time (the sample found there or
// its neighbours in presentation order) when that is within kEditRoundingTolerance.
media::TimeMapping snappedToSample(const media::TimeMapping& mapping, const media::Track& track);

// Whether the error says the hardware session was lost (not available now, malfunction, invalid
// session), which one new session may cure.
bool isSessionLost(const FramesError& error);

}  // namespace kiv::video_frames
