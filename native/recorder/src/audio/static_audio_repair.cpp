/*
 * Finds out whether a recorded segment's sound is static and, if so, describes replacement tracks
 * taken from copies recorded alongside it. override() grades the segment and its two microphone
 * copies and picks a clean one. placements() then works out where that copy and the system sound
 * begin on the file's timeline, and placeFile() and place() cut them to the segment's length.
 * Copies carry start times on a stream clock or a host clock, so the central step is to find the
 * file's own start on the clock in question. Failures are logged and give no override.
 */
#include "kiv/recorder/audio/static_audio_repair.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/foundation/log.hpp"
#include "kiv/media/media_probe.hpp"
#include "kiv/recorder/audio/copy_placement.hpp"
#include "kiv/recorder/audio/recording_file_anchor.hpp"
#include "kiv/recorder/audio/static_signature.hpp"

namespace kiv::recorder {

namespace {

using foundation::MediaTime;
using Method = CopyPlacement::Method;

const foundation::CategoryLog& repairLog() {
    static const foundation::CategoryLog log("works.kiv.video.recorder", "microphone");
    return log;
}
const foundation::CategoryLog& placementLog() {
    static const foundation::CategoryLog log("works.kiv.video.recorder", "sync");
    return log;
}

template <typename... Args>
std::string format(const char* pattern, Args... args) {
    // Longer lines are cut to 511 characters. The arguments pass through C varargs, so strings go
    // in as c_str() and integers must match the pattern exactly, which is why counts are cast to
    // long for %ld.
    char line[512];
    std::snprintf(line, sizeof line, pattern, args...);
    return line;
}

// How much of a file is asked for when it is graded, for the segment and its copies alike.
constexpr double kGradedSeconds = 20;
// Positions in seconds are rounded to steps of 1/48000 s when they become media times.
constexpr int32_t kTimescale = 48000;
// A listening session cannot have begun further than this from the file's start.
constexpr double kFurthestStart = 3.0;

enum class CopyState { missing, silent, isStatic, clean };

const char* word(CopyState state) {
    switch (state) {
        case CopyState::missing: return "missing";
        case CopyState::silent: return "silent";
        case CopyState::isStatic: return "static";
        case CopyState::clean: return "clean";
    }
    return "missing";
}

// Static is tested before loudness, because static has plenty of audible windows and would
// otherwise pass as clean. A copy that cannot be read counts as missing.
CopyState grade(const std::filesystem::path& copy) {
    const auto levels = StaticSignature::windows(copy, kGradedSeconds);
    if (!levels) return CopyState::missing;
    if (StaticSignature::isStatic(*levels)) return CopyState::isStatic;
    // Counts windows above -150 dB; digital silence is minus infinity and drops out. Fifteen such
    // windows still make a copy silent, sixteen make it clean, the same minimum that isStatic()
    // needs for a verdict.
    int audible = 0;
    for (const float level : *levels) audible += level > -150;
    return audible < 16 ? CopyState::silent : CopyState::clean;
}

enum class Source { microphone, listeningSession };

const char* label(Source source) {
    return source == Source::microphone ? "ScreenCaptureKit's microphone copy" : "the listening session's copy";
}

// Ties one instant on a clock to the same instant in the file. With clock 105.0 and file 0.5 the
// file starts at 104.5 on that clock, and a copy that began at 104.7 belongs at 0.2 s.
struct CopyAnchor {
    double clock = 0;  // the instant on the stream or host clock
    double file = 0;   // the same instant on the file's timeline
    Method method = Method::firstPicture;
    // The file's start on the anchor's clock.
    double start() const { return clock - file; }
};

struct Placed {
    std::filesystem::path url;
    // Seconds from the file's start, negative when the copy began before the file did.
    double position = 0;
    // Marks the copy that the repair can do without: if it cannot be placed, override() skips it
    // instead of giving up.
    bool system = false;
};

// Gives the chosen microphone copy first, then the system sound if it is usable. No value means
// that the microphone copy has no anchor on its clock, which ends the repair.
std::optional<std::vector<Placed>> placements(Source source, const std::filesystem::path& segment,
                                              const AudioCopies& copies, const StaticAudioRepair::FirstPicture& picture,
                                              double fileVideo, long index) {
    const auto& mic = copies.microphone;
    std::optional<double> byClock;
    // Where the stream clock alone would put the copy. With the first picture at 0.1 s in the file
    // and 50.0 on the stream, a copy that began at 50.3 lands at 0.4 s.
    if (mic && picture.stream) byClock = fileVideo + (mic->streamStart - *picture.stream);
    std::optional<CopyPlacement::Position> micPlacement;
    if (mic) micPlacement = CopyPlacement::copyPosition(mic->url, segment, byClock);

    // The first picture supplies the anchors to begin with; a placement of the microphone copy
    // replaces them further down.
    std::optional<CopyAnchor> streamAnchor, hostAnchor;
    if (picture.stream) streamAnchor = CopyAnchor{*picture.stream, fileVideo, Method::firstPicture};
    std::optional<double> pictureHost = picture.host;
    // A picture without a host time gets one from its stream time, provided the offset between the
    // clocks is known.
    if (!pictureHost && picture.stream && copies.streamToHost) pictureHost = *picture.stream + *copies.streamToHost;
    if (pictureHost) hostAnchor = CopyAnchor{*pictureHost, fileVideo, Method::firstPicture};
    if (micPlacement) {
        streamAnchor = CopyAnchor{mic->streamStart, micPlacement->seconds, micPlacement->method};
        // Without the clock offset, the host anchor from the first picture stays in force even
        // though the stream anchor has been replaced.
        if (copies.streamToHost)
            hostAnchor = CopyAnchor{mic->streamStart + *copies.streamToHost, micPlacement->seconds,
                                    micPlacement->method};
    }

    std::vector<Placed> list;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (source == Source::microphone) {
        if (!mic || !streamAnchor) {
            repairLog().error(format("Segment %ld microphone copy could not be placed: nothing tells where it begins",
                                     index));
            return std::nullopt;
        }
        // With a placement this returns exactly its seconds, since the anchor was built from the
        // same streamStart. Without one it comes to the clock estimate: 50.3 - (50.0 - 0.1) = 0.4
        // s.
        const double position = mic->streamStart - streamAnchor->start();
        placementLog().info(format("Segment %ld microphone copy placed at %.*f s by %s (stream clock said %.*f s)",
                                   index, 3, position, std::string(CopyPlacement::label(streamAnchor->method)).c_str(),
                                   3, byClock.value_or(nan)));
        list.push_back({mic->url, position, false});
    } else {
        const auto& listening = copies.captureMicrophone;
        if (!listening || !hostAnchor) {
            repairLog().error(format("Segment %ld listening session's copy could not be placed: nothing tells the "
                                     "file's start on the host clock",
                                     index));
            return std::nullopt;
        }
        const double position = listening->hostStart - hostAnchor->start();
        // Used for the log alone, to show how far the chosen anchor and the first picture
        // disagree.
        const double pictureSaid = pictureHost ? listening->hostStart - (*pictureHost - fileVideo) : nan;
        placementLog().info(format(
            "Segment %ld listening session's copy placed at %.*f s by the host clock, the file's start found by %s "
            "(the first picture said %.*f s)%s",
            index, 3, position, std::string(CopyPlacement::label(hostAnchor->method)).c_str(), 3, pictureSaid,
            listening->endedEarly ? "; it ends early, where the session was opened afresh" : ""));
        // This only logs. The copy keeps its position, and place() cuts whatever lies outside the
        // segment.
        if (std::fabs(position) > kFurthestStart)
            placementLog().error(format("Segment %ld listening session's copy is placed %.*f s from the file's start, "
                                        "further than it can have begun",
                                        index, 3, position));
        list.push_back({listening->url, position, false});
    }

    // The system sound's start is on the stream clock. If only the host anchor exists, the clock
    // offset first carries that start over to the host clock.
    if (const auto& system = copies.system) {
        std::optional<double> position;
        if (streamAnchor)
            position = system->streamStart - streamAnchor->start();
        else if (copies.streamToHost && hostAnchor)
            position = system->streamStart + *copies.streamToHost - hostAnchor->start();
        // A static system copy would bring the noise back into the rebuilt sound. A copy without a
        // position is dropped without a log line.
        if (grade(system->url) == CopyState::isStatic)
            repairLog().error(format("Segment %ld copy of the Mac's own sound is static; it is left out", index));
        else if (position)
            list.push_back({system->url, *position, true});
    }
    return list;
}

// The copy's first sound track placed in the segment; none when it has no sound track or nothing of
// it falls inside the segment.
foundation::Result<std::optional<SegmentMerger::AudioOverride::Track>> placeFile(const Placed& copy,
                                                                                 const MediaTime& length) {
    // An error and an empty result differ here: an error can end the repair, while an empty result
    // makes override() pass over this copy.
    auto info = media::probeMedia(copy.url);
    if (!info) return info.error();
    if (info->audioTracks.empty()) return std::optional<SegmentMerger::AudioOverride::Track>{};
    const auto& range = info->audioTracks.front().timeRange;
    if (!range.isValid()) return foundation::Error{"The sound copy " + copy.url.filename().string() + " has no length."};
    return StaticAudioRepair::place(copy.url, range, copy.position, length);
}

}  // namespace

// Turns a position into a cut of the copy and a place in the segment. For a 10 s segment and a 12
// s copy, position -0.5 takes 0.5–10.5 s of the copy to 0, and position 2 takes 0–8 s to 2.
std::optional<SegmentMerger::AudioOverride::Track> StaticAudioRepair::place(const std::filesystem::path& copy,
                                                                           const foundation::MediaTimeRange& trackRange,
                                                                           double position,
                                                                           const foundation::MediaTime& length) {
    const MediaTime offset = MediaTime::fromSeconds(position, kTimescale);
    if (!offset.isNumeric() || !trackRange.isValid() || !length.isNumeric()) return std::nullopt;
    const MediaTime zero = MediaTime::zero();
    // Either skip or destination is zero: an early copy loses its beginning, a late one leaves a
    // gap before it.
    const MediaTime skip = foundation::maxTime(zero, zero - offset);
    const MediaTime sourceStart = trackRange.start + skip;
    const MediaTime destination = foundation::maxTime(zero, offset);
    const MediaTime sourceEnd = foundation::minTime(trackRange.end(), sourceStart + (length - destination));
    // Catches a copy that ended before the segment began and one that starts at or after its end.
    // At position 11 in a 10 s segment, the source would end 1 s before it starts.
    if (!(sourceEnd - sourceStart > zero)) return std::nullopt;
    return SegmentMerger::AudioOverride::Track{
        copy, 0, foundation::MediaTimeRange::fromStartEnd(sourceStart, sourceEnd), destination};
}

// No value stands for clean sound as well as for sound that could not be read or rebuilt; the log
// tells these apart.
std::optional<SegmentMerger::AudioOverride> StaticAudioRepair::override(const std::filesystem::path& segment,
                                                                        const std::optional<AudioCopies>& copies,
                                                                        const FirstPicture& firstPicture, long index) {
    const auto levels = StaticSignature::windows(segment, kGradedSeconds);
    if (!levels) {
        repairLog().error(format("Segment %ld sound could not be read: %s", index, levels.error().message.c_str()));
        return std::nullopt;
    }
    if (!StaticSignature::isStatic(*levels)) {
        repairLog().info(format("Segment %ld recorded sound is clean", index));
        return std::nullopt;
    }

    // Both branches below are const lvalues, so side is a reference and nothing is copied. The
    // empty set therefore has to live as long as side.
    const AudioCopies none;
    const AudioCopies& side = copies ? *copies : none;
    const CopyState micState = side.microphone ? grade(side.microphone->url) : CopyState::missing;
    const CopyState hostState = side.captureMicrophone ? grade(side.captureMicrophone->url) : CopyState::missing;
    // One clean copy is enough to go on; a silent copy is no better than a missing one here.
    if (micState != CopyState::clean && hostState != CopyState::clean) {
        const std::string mic = micState == CopyState::isStatic ? std::string("its microphone copy is static too")
                                                                : "its microphone copy is " + std::string(word(micState));
        repairLog().error(format("Segment %ld recorded static, and %s; the listening session's copy is %s: nothing "
                                 "clean to rebuild it from",
                                 index, mic.c_str(), word(hostState)));
        return std::nullopt;
    }
    repairLog().info(format("Segment %ld recorded static; ScreenCaptureKit's microphone copy is %s, the listening "
                            "session's is %s",
                            index, word(micState), word(hostState)));

    // If no first picture is found in the file, it is taken to sit at the very start.
    double fileVideo = 0;
    if (auto picture = RecordingFileAnchor::firstPicture(segment)) fileVideo = *picture;
    const auto lengths = SegmentMerger::lengths({segment});
    if (!lengths) {
        repairLog().error(format("Segment %ld copies could not be placed: %s", index, lengths.error().message.c_str()));
        return std::nullopt;
    }
    // With a length of zero, place() finds no room for a copy, and the repair ends at the check
    // for empty tracks.
    const MediaTime length = lengths->empty() ? MediaTime::zero() : lengths->front();

    // The microphone copy is preferred when both are clean.
    const Source source = micState == CopyState::clean ? Source::microphone : Source::listeningSession;
    const auto list = placements(source, segment, side, firstPicture, fileVideo, index);
    if (!list) return std::nullopt;

    SegmentMerger::AudioOverride result;
    result.channels = 2;
    for (const auto& copy : *list) {
        auto placed = placeFile(copy, length);
        if (!placed) {
            // A broken copy of the system sound is only left out: the microphone copy alone still
            // rebuilds the segment.
            if (copy.system) {
                repairLog().error(format("Segment %ld copy of the Mac's own sound could not be placed: %s; it is left out",
                                         index, placed.error().message.c_str()));
                continue;
            }
            repairLog().error(format("Segment %ld copies could not be placed: %s", index, placed.error().message.c_str()));
            return std::nullopt;
        }
        // The outer result succeeded, but the inner value can still be empty when the copy has no
        // sound track or does not overlap the segment.
        if (*placed) result.tracks.push_back(std::move(**placed));
    }
    if (result.tracks.empty()) {
        repairLog().error(format("Segment %ld copies fall outside the recording; its static is kept", index));
        return std::nullopt;
    }
    repairLog().info(format("Segment %ld recorded static; rebuilding its sound from %s, %ld tracks in all", index,
                            label(source), long(result.tracks.size())));
    return result;
}

}  // namespace kiv::recorder
