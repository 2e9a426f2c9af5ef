/*
 * Finds the second at which a movie's first visible picture appears on its timeline, by decoding
 * the video from its start. Samples go from the iterator into the decoder, whose callback queues
 * picture times in a shared Pictures. The reading loop drains that queue after each decoded sample
 * and stops at the first time that an edit shows. If the samples run out first, the decoder is
 * flushed and the queue looked at once more.
 */
#include "kiv/recorder/audio/recording_file_anchor.hpp"

#include <cmath>
#include <deque>
#include <mutex>
#include <string>

#include "kiv/media/decoder_session.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/recorder/audio/shared_reads.hpp"
#include "kiv/recorder/session/media_probe.hpp"

namespace kiv::recorder {

namespace {

foundation::Error invalidVideo() {
    return MediaProbe::error(MediaProbe::ProbeError::invalidVideo);
}

foundation::Error decoderFailure(media::DecoderStatus status) {
    return {"The video of the recording could not be decoded (status " +
            std::to_string(media::statusNumber(status)) + ")."};
}

// Pictures as the decoder hands them out, on its own thread, until the reading side takes them.
struct Pictures {
    std::mutex mutex;
    std::deque<foundation::MediaTime> times;
    // The first failure is kept; later ones do not replace it.
    std::optional<media::DecoderStatus> failure;
};

// A skipped picture lets the search go on to the next one, while notFinite ends it with an error.
enum class Verdict { skip, shown, notFinite };

// The picture's time on the movie's timeline through the first non-empty edit that shows it.
Verdict place(const foundation::MediaTime& time, const std::vector<media::EditSegment>& edits,
              double& seconds) {
    if (!time.isNumeric()) return Verdict::skip;
    for (const auto& edit : edits) {
        if (edit.isEmpty || !edit.timeMapping.source.contains(time)) continue;
        // With an edit that shows source seconds 2 to 10 at target seconds 0 to 8, a picture at
        // 2.5 lands at 0.5, and one at 1.5 is outside the source and never gets here.
        seconds = foundation::mapTime(time, edit.timeMapping.source, edit.timeMapping.target).seconds();
        return std::isfinite(seconds) ? Verdict::shown : Verdict::notFinite;
    }
    return Verdict::skip;
}

// Reads the first video track only. The answer is the first shown picture in the order the decoder
// hands them out; later times are not compared with it.
foundation::Result<double> decodeFirstPicture(const std::filesystem::path& movie) {
    auto reader = media::MovieReader::open(movie);
    if (!reader) return reader.error();
    const auto videoTracks = reader->tracks(media::MediaType::video);
    if (videoTracks.empty()) return invalidVideo();
    const media::Track& track = videoTracks.front();
    const auto& edits = track.segments();
    if (track.formatDescriptions().empty()) return invalidVideo();

    // Shared with the callback, which holds its own reference, so the queue lives as long as
    // either side can still use it.
    auto pictures = std::make_shared<Pictures>();
    auto created = media::DecoderSession::create(
        *track.formatDescriptions().front(), media::PixelFormat::bgra,
        [pictures](media::DecoderStatus status, const media::PixelBuffer* buffer,
                   const foundation::MediaTime& time, const foundation::MediaTime&) {
            std::lock_guard lock(pictures->mutex);
            if (status != media::DecoderStatus::ok) {
                if (!pictures->failure) pictures->failure = status;
            } else if (buffer != nullptr) {
                pictures->times.push_back(time);
            }
        });
    if (created.status != media::DecoderStatus::ok || !created.session) return decoderFailure(created.status);
    auto& session = *created.session;
    media::SampleIterator samples(track);

    // Looks at the pictures decoded so far in the order they came out; the answer once one is shown.
    const auto examine = [&]() -> std::optional<foundation::Result<double>> {
        std::lock_guard lock(pictures->mutex);
        while (!pictures->times.empty()) {
            const auto time = pictures->times.front();
            pictures->times.pop_front();
            double seconds = 0;
            switch (place(time, edits, seconds)) {
                case Verdict::skip:
                    // Goes on with the while loop, to the next queued picture.
                    continue;
                case Verdict::shown:
                    return foundation::Result<double>(seconds);
                case Verdict::notFinite:
                    return foundation::Result<double>(invalidVideo());
            }
        }
        // Looked at only once the queue is empty, so a shown picture that came out before the
        // failure still gives the answer.
        if (pictures->failure) return foundation::Result<double>(decoderFailure(*pictures->failure));
        return std::nullopt;
    };
    // Every return after the session exists goes through here, so the iterator is cancelled and
    // the decoder shut down on success and failure alike.
    const auto finish = [&](foundation::Result<double> result) {
        samples.cancel();
        session.invalidate();
        return result;
    };

    for (;;) {
        auto sample = samples.next();
        if (!sample) return finish(sample.error());
        if (!*sample) break;
        if ((*sample)->data.empty()) continue;
        if (const media::DecoderStatus status = session.decode(**sample, media::DecodeFlags::none);
            status != media::DecoderStatus::ok)
            return finish(decoderFailure(status));
        // Pictures may come out some samples after the one that holds them, so no answer here just
        // means feeding the next sample.
        if (auto answer = examine()) return finish(std::move(*answer));
    }
    // The pictures the decoder still holds back for reordering.
    if (const media::DecoderStatus status = session.finishDelayedFrames(); status != media::DecoderStatus::ok)
        return finish(decoderFailure(status));
    // Pictures arrive on the decoder's thread; without this wait the last look at the queue could
    // miss some.
    if (const media::DecoderStatus status = session.waitForAsynchronousFrames();
        status != media::DecoderStatus::ok)
        return finish(decoderFailure(status));
    if (auto answer = examine()) return finish(std::move(*answer));
    return finish(invalidVideo());
}

}  // namespace

foundation::Result<double> RecordingFileAnchor::firstPicture(const std::filesystem::path& movie) {
    // The lambda holds the path by reference, so it must run before this call returns.
    if (SharedReads* shared = SharedReads::current())
        return shared->firstPicture(movie, [&movie] { return decodeFirstPicture(movie); });
    return decodeFirstPicture(movie);
}

}  // namespace kiv::recorder
