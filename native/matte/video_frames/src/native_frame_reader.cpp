#include "kiv/video_frames/native_frame_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "kiv/foundation/identity.hpp"
#include "kiv/media/edit_time.hpp"
#include "kiv/media/h264_reference_plan.hpp"
#include "kiv/media/sync_samples.hpp"

namespace kiv::video_frames {
using foundation::MediaTime;
using media::mapEditDuration;
using media::mapEditTime;
using media::SampleCursor;
using media::TimeMapping;
using video_core::CutoutError;
using video_core::CutoutResult;
using video_core::DecodedFrame;

namespace {

const char* const kNoSamples = "The video source has no addressable video samples.";
const char* const kCannotLocate = "The requested video frame cannot be located.";

// An edit that holds one picture: its media range has no length (media rate 0).
bool isDwell(const TimeMapping& edit) {
    return edit.source.duration.isNumeric() && edit.source.duration.value == 0;
}

// A picture's time on the presentation timeline, in seconds.
double shownSeconds(const SampleCursor& cursor, const TimeMapping* edit) {
    MediaTime time = cursor.presentationTimeStamp();
    if (edit) time = mapEditTime(time, edit->source, edit->target);
    return time.seconds();
}

}  // namespace

bool isSessionLost(const FramesError& error) {
    const CutoutError* cutout = error.cutout();
    if (!cutout) return false;
    using media::DecoderStatus;
    return cutout->hasStatus(DecoderStatus::notAvailableNow) ||
           cutout->hasStatus(DecoderStatus::malfunction) || cutout->hasStatus(DecoderStatus::invalidSession);
}

TimeMapping snappedToSample(const TimeMapping& mapping, const media::Track& track) {
    const MediaTime start = mapping.source.start;
    auto cursor = track.makeCursor(start);
    if (!cursor) return mapping;
    std::vector<MediaTime> candidates{cursor->presentationTimeStamp()};
    SampleCursor before = *cursor;
    if (before.stepInPresentationOrder(-1) == -1) candidates.push_back(before.presentationTimeStamp());
    SampleCursor after = *cursor;
    if (after.stepInPresentationOrder(1) == 1) candidates.push_back(after.presentationTimeStamp());
    // Ties go to the earlier candidate.
    MediaTime best = candidates.front();
    MediaTime bestDifference = foundation::absTime(best - start);
    for (size_t i = 1; i < candidates.size(); ++i) {
        const MediaTime difference = foundation::absTime(candidates[i] - start);
        if (difference < bestDifference) {
            best = candidates[i];
            bestDifference = difference;
        }
    }
    if (bestDifference > kEditRoundingTolerance) return mapping;
    TimeMapping snapped = mapping;
    snapped.source.start = best;
    return snapped;
}

NativeFrameReader::NativeFrameReader(media::MovieReader movie, media::Track track, SampleCursor first,
                                     std::vector<TimeMapping> edits, NativeFrameReaderEnvironment environment)
    : movie_(std::move(movie)),
      track_(std::move(track)),
      timeScale_(track_.naturalTimeScale()),
      edits_(std::move(edits)),
      budget_(environment.budget ? environment.budget : &DecoderSessionBudget::shared()),
      cache_(environment.cache ? environment.cache : &DecodedFrameCache::shared()),
      makeDecoder_(environment.makeDecoder ? std::move(environment.makeDecoder) : hardwareDecoderFactory()),
      cursor_(std::move(first)),
      lastRequested_(-std::numeric_limits<double>::infinity()),
      cacheOwner_(foundation::makeUuid()) {}

NativeFrameReader::~NativeFrameReader() {
    cache_->remove(cacheOwner_);
    budget_->forget(this);
}

FramesResult<std::shared_ptr<NativeFrameReader>> NativeFrameReader::open(
    const std::filesystem::path& path, NativeFrameReaderEnvironment environment) {
    // A movie without pictures is told so from its header, before any of its fragments is read.
    if (media::movieHoldsTrack(path, media::MediaType::video) == false) return NativeFrameError{kNoSamples};
    auto movie = media::MovieReader::open(path);
    if (!movie) return movie.error();
    const auto tracks = movie->tracks(media::MediaType::video);
    if (tracks.empty()) return NativeFrameError{kNoSamples};
    const media::Track& track = tracks.front();
    auto first = track.makeCursorAtFirstSampleInDecodeOrder();
    if (!first) return NativeFrameError{kNoSamples};
    const std::shared_ptr<const media::FormatDescription> format = first->formatDescription();
    if (!format) return NativeFrameError{kNoSamples};

    std::vector<TimeMapping> edits = media::pictureEdits(track);
    for (TimeMapping& edit : edits) edit = snappedToSample(edit, track);

    const FrameOrienterFaults orienterFaults = environment.orienterFaults;
    std::shared_ptr<NativeFrameReader> reader(
        new NativeFrameReader(*movie, track, *first, std::move(edits), std::move(environment)));
    reader->highDynamicRange_ = isHighDynamicRange(*format);
    auto orienter = FrameOrienter::create(track.preferredTransform(), reader->highDynamicRange_,
                                          format->colorAttachments(), orienterFaults);
    if (!orienter) return orienter.error();
    reader->orienter_ = std::move(*orienter);

    std::lock_guard guard(reader->access_);
    auto session = reader->makeSession(format);
    if (!session) return session.error();
    reader->decoder_ = std::move(*session);
    return reader;
}

CutoutResult<std::unique_ptr<FrameDecoder>> NativeFrameReader::makeSession(
    std::shared_ptr<const media::FormatDescription> format) {
    const auto pixelFormat = highDynamicRange_ ? video_core::DecodedPixelFormat::sourceHDR
                                               : video_core::DecodedPixelFormat::alphaBGRA;
    return budget_->makeSession(shared_from_this(), [&] { return makeDecoder_(format, pixelFormat); });
}

FramesResult<DecodedFrame> NativeFrameReader::frame(double seconds) {
    auto outcome = [&]() -> FramesResult<DecodedFrame> {
        std::lock_guard guard(access_);
        auto result = orientedFrame(seconds);
        if (!result.ok() && isSessionLost(result.error())) {
            dropSession();
            return orientedFrame(seconds);
        }
        return result;
    }();
    budget_->touch(this);
    return outcome;
}

bool NativeFrameReader::releaseSessionIfIdle() {
    std::unique_lock guard(access_, std::try_to_lock);
    if (!guard.owns_lock() || !decoder_) return false;
    dropSession();
    return true;
}

bool NativeFrameReader::hasSession() const {
    std::lock_guard guard(access_);
    return decoder_ != nullptr;
}

bool NativeFrameReader::cachesReverseFrames() const {
    std::lock_guard guard(access_);
    return cachesReverseFrames_;
}

void NativeFrameReader::dropSession() {
    if (!decoder_) return;
    decoder_.reset();
    buffered_.clear();
    lastRequested_ = -std::numeric_limits<double>::infinity();
    budget_->closed(this);
}

FramesResult<DecodedFrame> NativeFrameReader::orientedFrame(double seconds) {
    // No edit shows a picture of the media.
    if (edits_.empty()) return NativeFrameError{kCannotLocate};
    // The last edit starting at or before the time; a time before every edit (in an empty edit that
    // opens the track) gets the first picture the first edit shows, one in an empty edit after an
    // edit or past the last the last picture that edit shows.
    const media::EditPlace place = media::placeAmongEdits(
        edits_, seconds, [](const TimeMapping& mapping) { return mapping.target.start.seconds(); },
        [](const TimeMapping& mapping) { return mapping.target.end().seconds(); });
    const TimeMapping* edit = &edits_[place.index];
    if (place.side == media::EditSide::before) seconds = edit->target.start.seconds();
    // Its end belongs to what follows it.
    if (place.side == media::EditSide::after)
        seconds = std::nextafter(edit->target.end().seconds(), -std::numeric_limits<double>::infinity());
    if (isDwell(*edit)) {
        // An edit at media rate 0 shows the picture at its media start for the whole edit.
        auto cursor = presentationCursor(edit->source.start, edit->source.start.seconds(), nullptr);
        if (!cursor) return cursor.error();
        auto decoded = decodeFrame(*cursor);
        if (!decoded) return decoded.error();
        auto shown = shownFrame(*decoded);
        if (!shown) return shown.error();
        auto oriented = orienter_->apply(*shown);
        if (!oriented) return oriented.error();
        oriented->presentationTime = edit->target.start;
        oriented->duration = edit->target.duration;
        return oriented;
    }
    const MediaTime trackTime = MediaTime::fromSeconds(seconds, timeScale_);
    const MediaTime mediaTime = mapEditTime(trackTime, edit->target, edit->source);

    auto cursor = presentationCursor(mediaTime, seconds, edit);
    if (!cursor) return cursor.error();
    auto decoded = decodeFrame(*cursor);
    if (!decoded) return decoded.error();
    auto shown = shownFrame(*decoded);
    if (!shown) return shown.error();
    auto oriented = orienter_->apply(*shown);
    if (!oriented) return oriented.error();
    oriented->presentationTime = media::shownTime(oriented->presentationTime, *edit);
    oriented->duration = mapEditDuration(oriented->duration, edit->source, edit->target);
    return oriented;
}

FramesResult<SampleCursor> NativeFrameReader::presentationCursor(const MediaTime& mediaTime, double seconds,
                                                                 const TimeMapping* edit) const {
    auto found = track_.makeCursor(mediaTime);
    if (!found) return NativeFrameError{kCannotLocate};
    SampleCursor cursor = *found;
    while (seconds < shownSeconds(cursor, edit)) {
        if (cursor.stepInPresentationOrder(-1) == 0) break;
    }
    while (true) {
        SampleCursor next = cursor;
        if (next.stepInPresentationOrder(1) == 0) break;
        if (seconds < shownSeconds(next, edit)) break;
        cursor = next;
    }
    return cursor;
}

FramesResult<SampleCursor> NativeFrameReader::refreshCursor(const SampleCursor& target) const {
    auto refresh = media::refreshPoint(target);
    if (refresh) return *refresh;
    if (refresh.error() == media::RefreshFailure::missingRefreshSamples)
        return NativeFrameError{"The video does not contain every decoder refresh sample."};
    return NativeFrameError{"The video has no full-sync sample before the requested frame."};
}

FramesResult<bool> NativeFrameReader::restart(const SampleCursor& refresh) {
    dropSession();
    auto session = makeSession(refresh.formatDescription());
    if (!session) return session.error();
    decoder_ = std::move(*session);
    rewind(refresh);
    return true;
}

void NativeFrameReader::rewind(const SampleCursor& refresh) {
    cursor_ = refresh;
    moreSamples_ = true;
    drained_ = false;
    buffered_.clear();
    // Started at an open group's sync sample: its leading pictures come out damaged or not at all,
    // so none of them is handed out or cached.
    if (media::syncKind(refresh) == media::SyncKind::partial) {
        shownFrom_ = refresh.presentationTimeStamp();
    } else {
        shownFrom_.reset();
    }
}

FramesResult<DecodedFrame> NativeFrameReader::shownFrame(const DecodedFrame& frame) {
    const media::PixelFormat format = frame.buffer.pixelFormat();
    if (format != media::PixelFormat::y420 && format != media::PixelFormat::f420) return frame;
    auto converted = compact_.toBGRA(frame.buffer);
    // What the session answers when it cannot convert a picture it decoded.
    if (!converted) return CutoutError::status("Hardware video decode", media::DecoderStatus::malfunction);
    return DecodedFrame{std::move(*converted), frame.presentationTime, frame.duration};
}

bool NativeFrameReader::isShortGroup(const SampleCursor& refresh) {
    SampleCursor next = refresh;
    for (int32_t samples = 0; samples < kShortGroupSamples; ++samples) {
        if (next.stepInDecodeOrder(1) != 1 || next.isFullSync()) return true;
    }
    return false;
}

void NativeFrameReader::planStandIns(const SampleCursor& refresh, const SampleCursor& target,
                                     const MediaTime& windowStart) {
    standIns_.clear();
    const auto& format = refresh.formatDescription();
    if (!format) return;
    if (planFormat_ != format) {
        planFormat_ = format;
        planStream_ = media::H264Stream::fromFormat(*format);
        pictures_.clear();
    }
    const int64_t first = refresh.decodeIndex();
    if (!planStream_ || target.decodeIndex() - first < 2 || target.decodeIndex() - first > kLongestPlannedRun)
        return;
    if (pictures_.size() > kPlannedPicturesKept) pictures_.clear();

    std::vector<media::PlannedPicture> run;
    SampleCursor at = refresh;
    for (;;) {
        auto known = pictures_.find(at.decodeIndex());
        if (known == pictures_.end()) {
            std::optional<media::H264Picture> parsed;
            if (at.formatDescription() == format) {
                if (auto data = at.readData()) parsed = planStream_->parse(*data);
            }
            known = pictures_.emplace(at.decodeIndex(), std::move(parsed)).first;
        }
        // What the decoding below does with each sample: pictures before the window that no
        // other picture refers to are left out, the rest go to the decoder.
        const bool wanted = at.presentationTimeStamp() >= windowStart;
        const bool reference = known->second && known->second->isReference();
        run.push_back({known->second, wanted || !known->second || reference, !wanted && reference});
        if (at.decodeIndex() == target.decodeIndex() || at.stepInDecodeOrder(1) != 1) break;
    }
    const std::vector<bool> plan = media::planStandIns(*planStream_, run);
    for (size_t i = 0; i < plan.size(); ++i)
        if (plan[i]) standIns_.insert(first + int64_t(i));
}

FramesResult<DecodedFrame> NativeFrameReader::decodeFrame(const SampleCursor& targetCursor) {
    const MediaTime target = targetCursor.presentationTimeStamp();
    const double targetSeconds = target.seconds();
    if (auto hit = cache_->frame(cacheOwner_, target)) return *hit;
    if (targetSeconds < lastRequested_) cachesReverseFrames_ = true;

    auto refresh = refreshCursor(targetCursor);
    if (!refresh) return refresh.error();
    // Before a restart forgets it.
    const double previous = lastRequested_;
    // Playing forward: the request follows the last one closely on the same session, so the
    // pictures after the target are likely the next ones asked for.
    bool playing = targetSeconds > lastRequested_ && targetSeconds - lastRequested_ <= kPlaybackStep;
    auto isTarget = [&](const DecodedFrame& frame) { return frame.presentationTime == target; };
    if (!decoder_ || lastRequested_ > targetSeconds || refresh->comparePositionInDecodeOrder(cursor_) == 1) {
        auto restarted = restart(*refresh);
        if (!restarted) return restarted.error();
        playing = false;
    } else if (drained_ && std::none_of(buffered_.begin(), buffered_.end(), isTarget)) {
        // A drained decoder has let go of its reference pictures: the same session starts again
        // at the refresh point.
        rewind(*refresh);
    }
    lastRequested_ = targetSeconds;
    // With reverse caching on, the quarter second before the target is kept for the following
    // steps back; samples before the window are decoded without output.
    const MediaTime windowStart =
        cachesReverseFrames_ ? target - MediaTime::fromSeconds(0.25, timeScale_) : target;
    if (cursor_ == *refresh) {
        planStandIns(*refresh, targetCursor, windowStart);
    } else {
        standIns_.clear();
    }
    std::erase_if(buffered_, [&](const DecodedFrame& frame) { return frame.presentationTime < target; });

    // Pictures that came out: the window up to the target goes to the cache, the target and later
    // ones wait to be handed out.
    auto take = [&](std::vector<DecodedFrame>& frames) {
        if (cachesReverseFrames_) {
            std::stable_sort(frames.begin(), frames.end(), [](const DecodedFrame& a, const DecodedFrame& b) {
                return a.presentationTime < b.presentationTime;
            });
            for (const DecodedFrame& frame : frames)
                if (frame.presentationTime <= target) cache_->insert(frame, cacheOwner_);
        }
        for (DecodedFrame& frame : frames)
            if (frame.presentationTime >= target) buffered_.push_back(std::move(frame));
    };
    bool targetSubmitted = false;
    // Not on the first request: what follows it is often playback from there. Nor in a long group
    // of pictures: a later request further into it would decode the group again from its start.
    bool drains = !playing && std::isfinite(previous) && isShortGroup(*refresh);
    while (true) {
        auto found = std::find_if(buffered_.begin(), buffered_.end(), isTarget);
        if (found != buffered_.end()) return *found;

        if (moreSamples_) {
            auto sample = cursor_.readSample();
            if (!sample) return sample.error();
            const bool emit = sample->presentationTime >= windowStart &&
                              !(shownFrom_ && sample->presentationTime < *shownFrom_);
            // A picture that is not wanted and that no other picture refers to is not decoded.
            if (!emit && sample->format && media::isNonReferencePicture(*sample->format, sample->data)) {
                moreSamples_ = cursor_.stepInDecodeOrder(1) == 1;
                continue;
            }
            if (!emit && standIns_.contains(sample->decodeIndex)) {
                if (auto standIn = planStream_->standIn(*pictures_.at(sample->decodeIndex)); !standIn.empty())
                    sample->data = std::move(standIn);
            }
            FrameOutput output = FrameOutput::none;
            if (emit) {
                // While playing, the target and the pictures after it are the ones shown next. After
                // a jump even the target is kept compact: the reader holds it after handing out a
                // copy, and a host with dozens of readers holds that many.
                output =
                    playing && sample->presentationTime >= target ? FrameOutput::shown : FrameOutput::kept;
            }
            auto frames = decoder_->decode(*sample, output, emit);
            if (!frames) return frames.error();
            take(*frames);
            if (sample->presentationTime == target) targetSubmitted = true;
            moreSamples_ = cursor_.stepInDecodeOrder(1) == 1;
            // After a jump the target is drained out of the decoder once every sample the request
            // wants is in, instead of feeding samples for as long as frame threads and reordering
            // hold it back: decoding them is work nobody asked for. While playing forward those
            // samples are the next requests' and the decoder keeps its pace.
            const bool wantsMore =
                cachesReverseFrames_ && moreSamples_ && cursor_.presentationTimeStamp() < target;
            // A session started at the sync sample of an open group is not drained: the decoder
            // gives out nothing of it until it has seen more.
            if (drains && !shownFrom_ && targetSubmitted && !drained_ && moreSamples_ && !wantsMore &&
                std::none_of(buffered_.begin(), buffered_.end(), isTarget)) {
                drained_ = true;
                auto out = decoder_->drain();
                if (!out) return out.error();
                take(*out);
                if (std::none_of(buffered_.begin(), buffered_.end(), isTarget)) {
                    // The decoder held the target back for a reason of its own (it had not
                    // recovered from the refresh point yet): decode again, without draining.
                    drains = false;
                    rewind(*refresh);
                }
            }
        } else {
            auto flushed = decoder_->finish();
            if (!flushed) return flushed.error();
            for (DecodedFrame& frame : *flushed) buffered_.push_back(std::move(frame));
            if (std::none_of(buffered_.begin(), buffered_.end(), isTarget))
                return NativeFrameError{"The hardware decoder did not return the requested video frame."};
        }
        if (buffered_.size() >= kReorderLimit)
            return NativeFrameError{"The video exceeds the supported hardware frame reorder buffer."};
    }
}

}  // namespace kiv::video_frames
