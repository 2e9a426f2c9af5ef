/*
 * Opens a movie, picks its first video track and hands out that track's stored samples one at a
 * time. open() turns each obstacle into a CutoutError before any State exists, so a constructed
 * source has a reader and a format. The position lives in the shared State, which is why
 * nextSample() is const and why reading from one copy advances the others.
 */
#include "kiv/video_core/video_source.hpp"

namespace kiv::video_core {

static constexpr const char* kNoVideoTrack = "The input has no video track.";

VideoSource::VideoSource(std::shared_ptr<State> state) : state_(std::move(state)) {
    width_ = state_->format->width;
    height_ = state_->format->height;
    codec_ = state_->format->codec;
}

CutoutResult<VideoSource> VideoSource::open(const std::filesystem::path& url,
                                            const VideoSourceFaults& faults) {
    // A movie without pictures is told so from its header, before any of its fragments is read.
    if (media::movieHoldsTrack(url, media::MediaType::video) == false)
        return CutoutError::failed(kNoVideoTrack);
    auto movie = media::MovieReader::open(url);
    if (!movie) return CutoutError::from(movie.error());
    auto videoTracks = movie->tracks(media::MediaType::video);
    if (videoTracks.empty()) return CutoutError::failed(kNoVideoTrack);
    const media::Track& track = videoTracks.front();
    if (track.formatDescriptions().empty()) return CutoutError::failed(kNoVideoTrack);
    if (faults.refuseTrackOutput) return CutoutError::failed("The compressed video track cannot be read.");
    if (faults.failStart)
        return CutoutError::failed(faults.readerError.value_or("The video reader did not start."));

    // track refers into the local videoTracks list, not into movie, so moving movie away leaves it
    // usable.
    return VideoSource(std::make_shared<State>(std::move(*movie), track, track.formatDescriptions().front(),
                                               std::make_unique<media::SampleIterator>(track), faults));
}

CutoutResult<std::optional<media::CompressedSample>> VideoSource::nextSample() const {
    for (;;) {
        // Tested before reading: a limit of 3 lets three samples through and fails the fourth
        // call, and a limit of 0 fails the first.
        if (state_->faults.failReadingAfter) {
            std::lock_guard lock(state_->deliveredLock);
            if (state_->delivered >= *state_->faults.failReadingAfter) {
                return CutoutError::failed(
                    state_->faults.readerError.value_or("The compressed video reader failed."));
            }
        }
        auto next = state_->reader->next();
        if (!next) return CutoutError::from(next.error());
        // An empty optional inside a successful result means the end of the track, as distinct
        // from an error.
        if (!*next) return std::optional<media::CompressedSample>{};
        // A sample without bytes marks a position but carries nothing to decode.
        if ((*next)->data.empty()) continue;
        {
            // Only samples that hold data reach this count; skipped ones do not use up the
            // injected limit.
            std::lock_guard lock(state_->deliveredLock);
            ++state_->delivered;
        }
        return std::move(*next);
    }
}

}  // namespace kiv::video_core
