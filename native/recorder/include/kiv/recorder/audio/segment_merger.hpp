#pragma once
// Joining the segment movies of one stream of a take ("screen.mov", "camera.mov").
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kiv/foundation/media_time.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media/movie_writer.hpp"

namespace kiv::recorder {

struct SegmentMerger {
    SegmentMerger() = delete;

    // Where one segment file sits in its stretch of the take's timeline. Slots lie end to end: slot i
    // starts at the sum of the lengths of the slots before it.
    struct Slot {
        // Offset of the file's time zero from the start of its slot; negative cuts the file's start.
        foundation::MediaTime lead;
        // The slot's length on the take's timeline.
        foundation::MediaTime length;
        bool operator==(const Slot&) const = default;
    };

    // A replacement for one segment's sound, made only by the static and one-sided repairs. Its
    // tracks are read together: one by itself, several mixed.
    struct AudioOverride {
        // One sound track to read: a track of a file, either whole as it lies in its file or, when
        // `source` is present, only that stretch of it, playing from `at` on the segment's timeline
        // (a copy placed where it belongs).
        struct Track {
            std::filesystem::path file;
            int audioTrack = 0;  // which of the file's sound tracks, counting from 0
            std::optional<foundation::MediaTimeRange> source;
            foundation::MediaTime at = foundation::MediaTime::zero();
            bool operator==(const Track& other) const {
                return file == other.file && audioTrack == other.audioTrack && at == other.at &&
                       source.has_value() == other.source.has_value() &&
                       (!source ||
                        (source->start == other.source->start && source->duration == other.source->duration));
            }
        };

        std::vector<Track> tracks;
        // Channels the sound is decoded to.
        int channels = 2;
        // 0 or 1: that channel of a stereo read is played on both channels.
        std::optional<int> duplicateChannel;
        // The replacement stands for the segment's first sound track only: the segment's other sound
        // tracks (the system sound beside the microphone) are kept, each in its own lane after it.
        // Otherwise it stands for all of the segment's sound.
        bool replacesFirstTrackOnly = false;
        bool operator==(const AudioOverride&) const = default;
    };

    // The merger's own errors; their descriptions reach the host in the take's failure event.
    struct MergeError {
        enum class Kind {
            missing,   // a segment file does not exist; `name` is its last path component
            empty,     // no segment, or nothing to write
            exporter,  // the writer failed
        };
        Kind kind = Kind::exporter;
        std::string name;

        static MergeError missing(std::string name) { return {Kind::missing, std::move(name)}; }
        static MergeError empty() { return {Kind::empty, {}}; }
        static MergeError exporter() { return {Kind::exporter, {}}; }

        std::string description() const;
        foundation::Error error() const { return {description()}; }
    };

    // One sample or block of sound as a merge hands it to its writer.
    struct Append {
        int lane = 0;  // video lanes first, then sound lanes, each in source order
        bool video = false;
        // A sample copied as it was stored: every picture, and each unit of coded sound that needs no
        // change; not the units coded afresh where such sound is joined, nor sound handed over as
        // `samples`.
        bool copied = false;
        // The decode time when the sample has one, else its presentation time: the order of appends.
        foundation::MediaTime time;
        foundation::MediaTime presentationTime;
        foundation::MediaTime duration;
        // Sound only: the interleaved samples, at 48000 frames a second from frame `position`.
        std::span<const float> samples;
        int channels = 0;
        int64_t position = 0;
    };

    // How a merge can be stopped, and what tests watch or break in it.
    struct Control {
        // Set from any thread; the merge stops at its next turn with the cancellation error.
        const std::atomic<bool>* cancelled = nullptr;
        // Test hooks: each append the writer took; refusals of the writer; a video read that fails
        // after this many samples of a segment.
        std::function<void(const Append&)> onAppend;
        media::MovieWriterTestHooks writerHooks;
        int64_t videoReadFailAfterSamples = -1;
    };

    // The steps of a merge, open for tests: where slots put their segments, and the survey that
    // turns the segment files into one plan per segment.
    struct Bounds {
        foundation::MediaTime start;
        foundation::MediaTime end;
        bool operator==(const Bounds&) const = default;
    };
    // One (start, end) per slot: slot ends are the running sums of the lengths; a segment starts at
    // its slot's start plus its lead, never after its slot's end, and from the second slot on never
    // before zero nor before the previous segment's start.
    static std::vector<Bounds> slotBounds(const std::vector<Slot>& slots);

    struct VideoSource {
        media::Track track;
        media::FormatDescription format;  // the track's first sample description
        foundation::AffineTransform transform;
        // From the track's media time to its presentation time (its first non-empty edit).
        foundation::MediaTime mediaToPresentation;
    };
    struct AudioSource {
        std::vector<AudioOverride::Track> tracks;
        int channels = 2;
        std::optional<int> duplicateChannel;
        // The segment's own sound track when the source is one (no override): a lane whose sound
        // needs no change copies its samples as they are.
        std::optional<media::Track> own;
    };
    struct SegmentPlan {
        std::filesystem::path file;
        foundation::MediaTime start;  // where the segment's time zero sits on the joined timeline
        foundation::MediaTime end;    // where its part of the joined timeline ends
        // How much of the file, from its time zero, is read; nothing reads all of it.
        std::optional<foundation::MediaTime> readLimit;
        std::vector<VideoSource> video;
        std::vector<AudioSource> audio;
    };
    // Slots are used only when there is one per segment, overrides only when there is one entry per
    // segment. Fails with the first file that cannot be read.
    static foundation::Result<std::vector<SegmentPlan>> survey(
        const std::vector<std::filesystem::path>& segments, const std::optional<std::vector<Slot>>& slots,
        const std::vector<std::optional<AudioOverride>>& overrides);

    // The failure of a merge that was cancelled.
    static foundation::Error cancelledError() { return {"Assembling the recording was cancelled."}; }

    // The length of each movie, in order: the latest of its duration and its tracks' ends. An empty
    // list gives an empty list at once; the first movie that cannot be measured ends the call with
    // its error. Blocks while it reads.
    static foundation::Result<std::vector<foundation::MediaTime>> lengths(
        const std::vector<std::filesystem::path>& segments);

    // Writes one QuickTime movie at `destination` joining the segments in order. Slots are used only
    // when there is one per segment, overrides only when there is one entry per segment; without
    // slots the segments lie end to end. A single segment with no slots and no override is moved to
    // the destination, unless it was written in fragments: it is then copied into an ordinary
    // movie, its pictures and its sound as they are, decoding and coding nothing. Fails with a MergeError's
    // sentence or a file or writer error; the segment files stay where they are except a moved one. The movie
    // is written beside the destination and put in place only once it is whole: a failed merge leaves nothing
    // at the destination (a file that was there before the writing started is gone). Blocks while it writes.
    static foundation::Status merge(const std::vector<std::filesystem::path>& segments,
                                    const std::filesystem::path& destination,
                                    const std::optional<std::vector<Slot>>& slots,
                                    const std::vector<std::optional<AudioOverride>>& audio);
    static foundation::Status merge(const std::vector<std::filesystem::path>& segments,
                                    const std::filesystem::path& destination,
                                    const std::optional<std::vector<Slot>>& slots,
                                    const std::vector<std::optional<AudioOverride>>& audio,
                                    const Control& control);
};

}  // namespace kiv::recorder
