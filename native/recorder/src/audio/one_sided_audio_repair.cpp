/*
 * Detects stereo segments whose first sound track carries sound on one side only, and describes to
 * the merger how to put that side on both channels. The track is probed first, then up to three
 * stretches of it are read into one set of totals, and the resulting levels decide whether a
 * channel counts as active. Whenever a step cannot give an answer, the result is empty and no
 * override is made.
 */
#include "kiv/recorder/audio/one_sided_audio_repair.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "kiv/foundation/log.hpp"
#include "kiv/media/audio_mix_reader.hpp"
#include "kiv/media/media_probe.hpp"
#include "kiv/recorder/audio/shared_reads.hpp"

namespace kiv::recorder {

namespace {

const foundation::CategoryLog& balanceLog() {
    static const foundation::CategoryLog log("works.kiv.video.recorder", "microphone");
    return log;
}

constexpr int32_t kRate = media::AudioMixReader::kSampleRate;

// Digital silence becomes negative infinity, which still passes the "quiet enough" comparisons in
// activeChannel.
float decibels(double linear) {
    if (linear <= 0) return -std::numeric_limits<float>::infinity();
    return float(20 * std::log10(linear));
}

// Running totals over all stretches, so each stretch weighs in the RMS by its number of frames.
struct Accumulator {
    float leftPeak = 0, rightPeak = 0;
    double leftSum = 0, rightSum = 0;
    int64_t frames = 0;

    void add(std::span<const float> samples) {
        const size_t n = samples.size() / 2;
        for (size_t i = 0; i < n; ++i) {
            const float left = samples[2 * i], right = samples[2 * i + 1];
            // A NaN or infinite sample would spoil the sum for good, so it is left out; its frame
            // is still counted and acts as silence.
            if (std::isfinite(left)) {
                leftPeak = std::max(leftPeak, std::fabs(left));
                leftSum += double(left) * double(left);
            }
            if (std::isfinite(right)) {
                rightPeak = std::max(rightPeak, std::fabs(right));
                rightSum += double(right) * double(right);
            }
        }
        frames += int64_t(n);
    }
};

// Adds the buffers of a read to the accumulator until it ends; a failure on the way only ends it.
template <class Reader>
void accumulate(Reader& reader, Accumulator& into) {
    for (;;) {
        auto buffer = reader.next();
        if (!buffer || !*buffer) break;
        const auto samples = media::interleavedFloats(**buffer);
        // Accumulator::add takes samples in left and right pairs, so a buffer with another channel
        // count would be misread and is skipped.
        if (!samples || (**buffer).format.channelsPerFrame != 2) continue;
        into.add(*samples);
    }
}

// Reads one stretch of the file's first sound track as stereo into the accumulator: from what the
// steps of finishing a take keep of the file when the stretch lies within it. False when the stretch
// cannot be read at all.
bool measureWindow(const std::filesystem::path& file, const OneSidedAudioRepair::Window& window,
                   Accumulator& into) {
    const foundation::MediaTimeRange range{foundation::MediaTime::fromSeconds(window.start, kRate),
                                           foundation::MediaTime::fromSeconds(window.span, kRate)};
    // An empty answer from the shared reads falls through to opening the file, whereas a kept read
    // that failed or has no sound settles the matter as unreadable.
    if (SharedReads* shared = SharedReads::current()) {
        // Both ends are passed as counts at kRate: a stretch from 7 s lasting 6 s runs from 7 *
        // kRate to 13 * kRate.
        if (auto kept = shared->sound(file, range.start.value, range.end().value)) {
            if (!kept->ok() || !kept->value()) return false;
            accumulate(*kept->value(), into);
            return true;
        }
    }
    media::AudioMixOptions options;
    options.channels = 2;
    options.range = range;
    auto reader = media::AudioMixReader::open(file, options);
    if (!reader || !*reader) return false;
    accumulate(**reader, into);
    return true;
}

std::optional<OneSidedAudioRepair::StereoStats> measureStereo(const std::filesystem::path& file,
                                                              double duration) {
    const auto windows = OneSidedAudioRepair::windows(duration);
    if (windows.empty()) return std::nullopt;
    Accumulator total;
    // One unreadable stretch discards the whole measurement, so no channel is judged on part of
    // the planned stretches.
    for (const auto& window : windows)
        if (!measureWindow(file, window, total)) return std::nullopt;
    if (total.frames == 0) return std::nullopt;
    const auto frames = double(total.frames);
    return OneSidedAudioRepair::StereoStats{decibels(std::sqrt(total.leftSum / frames)),
                                            decibels(std::sqrt(total.rightSum / frames)),
                                            decibels(total.leftPeak), decibels(total.rightPeak)};
}

}  // namespace

// Tracks up to 18 s are read whole; longer ones cost 20 s of reading however long they are. For 20
// s the stretches are 0 to 8, 7 to 13 and 14 to 20, so the second from 7 to 8 counts twice.
// Lengths of 0.1 s or less give no stretches, which measureStereo turns into no result.
std::vector<OneSidedAudioRepair::Window> OneSidedAudioRepair::windows(double duration) {
    if (!std::isfinite(duration) || duration <= 0.1) return {};
    if (duration <= 18) return {{0, duration}};
    return {{0, 8}, {std::max(0.0, duration * 0.5 - 3), 6}, {std::max(0.0, duration - 6), 6}};
}

// Returns 0 for left, 1 for right. All four conditions must hold: left at -42 dB with right at -80
// dB and a right peak of -60 dB gives 0, but left at -50 dB leaves a gap of only 30 dB and gives
// nothing. The peak limit protects a channel that is quiet on average yet holds a brief sound,
// which copying would overwrite.
std::optional<int> OneSidedAudioRepair::activeChannel(const StereoStats& s) {
    if (s.leftRMS >= -55 && s.rightRMS <= -75 && s.leftRMS - s.rightRMS >= 35 && s.rightPeak <= -50) return 0;
    if (s.rightRMS >= -55 && s.leftRMS <= -75 && s.rightRMS - s.leftRMS >= 35 && s.leftPeak <= -50) return 1;
    return std::nullopt;
}

std::optional<SegmentMerger::AudioOverride> OneSidedAudioRepair::override(
    const std::filesystem::path& segment, long index) {
    // Probing comes first because it rules out unsuitable segments before any sound is read.
    const auto info = media::probeMedia(segment);
    if (!info || info->audioTracks.empty()) return std::nullopt;
    const auto& track = info->audioTracks.front();
    // Only stereo tracks are examined.
    if (track.channels != 2) return std::nullopt;
    if (!track.timeRange.duration.isNumeric()) return std::nullopt;
    const auto stats = measureStereo(segment, track.timeRange.duration.seconds());
    if (!stats) return std::nullopt;
    const auto channel = activeChannel(*stats);
    if (!channel) return std::nullopt;

    char line[256];
    std::snprintf(
        line, sizeof line,
        "Segment %ld recorded one-sided audio (%s only: L=%.*f dB, R=%.*f dB); centering to both channels",
        index, *channel == 0 ? "left" : "right", 1, double(stats->leftRMS), 1, double(stats->rightRMS));
    balanceLog().info(line);

    SegmentMerger::AudioOverride result;
    result.tracks.push_back({segment, 0, std::nullopt, foundation::MediaTime::zero()});
    result.channels = 2;
    // The index from activeChannel names the source side, which is to be heard on both output
    // channels.
    result.duplicateChannel = *channel;
    // Only the microphone is one-sided: the system sound recorded beside it stays as it is.
    result.replacesFirstTrackOnly = true;
    return result;
}

}  // namespace kiv::recorder
