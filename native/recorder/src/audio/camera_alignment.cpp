/*
 * Works out by how many seconds a segment's camera picture starts after its screen recording. The
 * screen file is tied to the host clock through an anchor, a place in the file whose host time is
 * known, taken from the microphone's copy if it can be placed and otherwise from the first
 * picture. The camera's own start, corrected by its file's edit list, is then compared with the
 * host time of the screen file's zero. A last step weighs this measured lead against the one from
 * the start callbacks and logs which was used.
 */
#include "kiv/recorder/audio/camera_alignment.hpp"

#include <cmath>
#include <cstdio>

#include "kiv/foundation/log.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/recorder/audio/copy_placement.hpp"
#include "kiv/recorder/audio/recording_file_anchor.hpp"

namespace kiv::recorder {

namespace {

const foundation::CategoryLog& alignmentLog() {
    static const foundation::CategoryLog log("works.kiv.video.recorder", "sync");
    return log;
}

// Leads further apart than this are not trusted to the capture times.
constexpr double kWidestGap = 1.5;

// The camera's first samples looked at for the earliest time.
constexpr int kFirstSamples = 8;

// A place on the screen file's timeline and the host-clock time of that same moment.
struct Anchor {
    double position = 0;
    double host = 0;
    CopyPlacement::Method method = CopyPlacement::Method::firstPicture;
};

}  // namespace

// Converts a capture time to host-clock seconds, or gives nothing if the clock is missing or the
// time is not a finite number before or after the conversion.
std::optional<double> CameraAlignment::hostSeconds(const foundation::MediaTime& time,
                                                   const capture::CaptureClock* clock) {
    if (clock == nullptr || !time.isNumeric()) return std::nullopt;
    const foundation::MediaTime host = capture::convertTime(time, *clock, *capture::CaptureClock::host());
    if (!host.isNumeric()) return std::nullopt;
    const double seconds = host.seconds();
    if (!std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

// Tells how far the movie's time zero lies from the camera's earliest sample. If the first edit
// shows media time 0.10 at movie time 0 and the earliest sample is at 0.04, the answer is 0.06. A
// movie with no video track, or no usable sample time, gives 0.
foundation::Result<double> CameraAlignment::firstBufferToPictureZero(const std::filesystem::path& camera) {
    auto movie = media::MovieReader::open(camera);
    if (!movie) return movie.error();
    const auto videos = movie->tracks(media::MediaType::video);
    if (videos.empty()) return 0.0;
    const auto& track = videos.front();

    double pictureZero = 0;
    // Empty edits are skipped, since they map no media; the first real edit alone sets the shift
    // between media time and movie time.
    for (const auto& edit : track.segments()) {
        if (edit.isEmpty) continue;
        const auto& mapping = edit.timeMapping;
        if (mapping.source.start.isNumeric() && mapping.target.start.isNumeric())
            pictureZero = mapping.source.start.seconds() - mapping.target.start.seconds();
        break;
    }

    if (auto loaded = track.loadSamples(); !loaded) return loaded.error();
    media::SampleIterator samples(track);
    std::optional<double> earliest;
    // Samples need not come in the order they are shown, so the smallest time among the first few
    // is taken, not the time of the first.
    for (int i = 0; i < kFirstSamples; ++i) {
        auto sample = samples.next();
        if (!sample) return sample.error();
        if (!*sample) break;
        const auto& time = (*sample)->presentationTime;
        if (!time.isNumeric()) continue;
        const double seconds = time.seconds();
        if (std::isfinite(seconds) && (!earliest || seconds < *earliest)) earliest = seconds;
    }
    samples.cancel();
    if (!earliest) return 0.0;
    return pictureZero - *earliest;
}

std::optional<double> CameraAlignment::measuredLead(const std::filesystem::path& screen,
                                                    const std::filesystem::path& camera,
                                                    std::optional<double> cameraStart,
                                                    const std::optional<AudioCopies>& copies,
                                                    const StaticAudioRepair::FirstPicture& firstPicture,
                                                    long index) {
    if (!cameraStart) return std::nullopt;

    std::optional<double> screenPicture;
    // A failure here is not yet the end: the microphone's copy can still be placed by its sound.
    if (auto picture = RecordingFileAnchor::firstPicture(screen)) screenPicture = *picture;

    std::optional<Anchor> anchor;
    if (copies && copies->microphone) {
        const auto& copy = *copies->microphone;
        std::optional<double> byClock;
        // Where the clock says the copy begins in the screen file. A copy starting at 12.3 on the
        // stream, with the first picture at 12.5 and shown at 0.1 in the file, begins at -0.1.
        if (screenPicture && firstPicture.stream) byClock = copy.streamStart - *firstPicture.stream + *screenPicture;
        const auto placed = CopyPlacement::copyPosition(copy.url, screen, byClock);
        // The copy's start is in stream time, so without the offset to the host clock the
        // placement is of no use and the first picture is tried.
        if (placed && copies->streamToHost)
            anchor = Anchor{placed->seconds, copy.streamStart + *copies->streamToHost, placed->method};
    }
    if (!anchor) {
        if (!screenPicture) return std::nullopt;
        // The picture's own host time comes first; its stream time plus the offset stands in when
        // that is absent.
        std::optional<double> host = firstPicture.host;
        if (!host && copies && copies->streamToHost && firstPicture.stream)
            host = *copies->streamToHost + *firstPicture.stream;
        if (!host) return std::nullopt;
        anchor = Anchor{*screenPicture, *host, CopyPlacement::Method::firstPicture};
    }

    double cameraOffset = 0;
    // If the camera file cannot be read the offset stays 0, which takes the first buffer as the
    // movie's zero.
    if (auto offset = firstBufferToPictureZero(camera)) cameraOffset = *offset;

    const std::string line =
        "Segment " + std::to_string(index) + " aligned using " + std::string(CopyPlacement::label(anchor->method));
    alignmentLog().info(line);
    // The host time less the position is the host time of the screen file's zero. With an anchor
    // at 0.5 s and host time 100.5 that is 100.0; a camera started at 100.3 with an offset of 0.05
    // has a lead of 0.35.
    return *cameraStart + cameraOffset - (anchor->host - anchor->position);
}

// Picks the measured lead when it lies within kWidestGap of the callbacks' lead. Against callbacks
// of 0.9, a measured 0.4 is used, while 2.6 is 1.7 away and gives 0.9. A missing or non-finite
// measurement also falls back to the callbacks.
double CameraAlignment::chosen(long index, double byCallbacks, std::optional<double> measured) {
    char line[256];
    if (!measured || !std::isfinite(*measured)) {
        std::snprintf(line, sizeof line,
                      "Segment %ld camera placed by start callbacks: capture timestamps unavailable", index);
        alignmentLog().info(line);
        return byCallbacks;
    }
    const double gap = *measured - byCallbacks;
    // The bound is strict: a gap of exactly 1.5 s is already too wide.
    const bool close = std::fabs(gap) < kWidestGap;
    std::snprintf(line, sizeof line,
                  "Segment %ld camera lead %.*f s by capture times, %.*f s by start callbacks (%.*f ms apart); %s used",
                  index, 3, *measured, 3, byCallbacks, 0, gap * 1000,
                  close ? "capture times" : "callbacks, the gap is too wide");
    alignmentLog().info(line);
    if (!close) return byCallbacks;
    // A measured lead below zero is used as 0; the callbacks' lead is returned as given.
    return *measured < 0 ? 0 : *measured;
}

}  // namespace kiv::recorder
