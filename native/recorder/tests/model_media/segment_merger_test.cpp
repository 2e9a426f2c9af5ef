// Joining generated segment movies: the lengths and plans of the take's timeline, the joined movie's
// lanes, samples and sound, the lone segment that is only moved, and the failures that must leave
// nothing unfinished behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kiv/foundation/identity.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/media/audio_mix_reader.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/recorder/audio/segment_merger.hpp"
#include "kiv/testsupport/audio_fixtures.hpp"
#include "kiv/testsupport/iso_boxes.hpp"
#include "kiv/testsupport/testsupport.hpp"

#include "../support/movie_probe.hpp"

namespace kiv::recorder {
namespace {

namespace fs = std::filesystem;
using foundation::MediaTime;
using testsupport::runFfmpeg;
using testsupport::TempDir;
using Slot = SegmentMerger::Slot;

MediaTime sec(double seconds) {
    return MediaTime::fromSeconds(seconds, 600000);
}

struct SegmentOptions {
    double seconds = 1.0;
    // ffmpeg sources of the sound tracks, one track each; none makes a silent movie.
    std::vector<std::string> sounds = {};
    int bFrames = 0;
    int width = 160;
    int height = 120;
    // Moves every decode time this many of the movie's ticks (1/15360 s at 30 fps) earlier: a longer
    // lead-in than the coding needs.
    int decodeEarlier = 0;
    // The rate the sound is coded at. A rate other than the joined movie's makes its lane decode and
    // code the sound again, where sound at its rate is copied as it is.
    int soundRate = 48000;
    // Written in fragments, as the recorder writes its segments.
    bool fragmented = false;
};

// A segment movie as the recorder writes one: H.264 pictures at 30 fps and AAC sound.
fs::path makeSegment(const fs::path& path, const SegmentOptions& o) {
    std::vector<std::string> args{"-f", "lavfi", "-i",
                                  "testsrc2=size=" + std::to_string(o.width) + "x" +
                                      std::to_string(o.height) +
                                      ":rate=30:duration=" + std::to_string(o.seconds)};
    for (const auto& sound : o.sounds) args.insert(args.end(), {"-f", "lavfi", "-i", sound});
    args.insert(args.end(), {"-map", "0"});
    for (size_t i = 0; i < o.sounds.size(); ++i) args.insert(args.end(), {"-map", std::to_string(i + 1)});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bf",
                             std::to_string(o.bFrames), "-g", "30", "-x264-params", "b-adapt=0:scenecut=0",
                             "-c:a", "aac", "-b:a", "128k", "-ar", std::to_string(o.soundRate)});
    // The header waits for the first samples, so it holds the edits that hide the sound coder's priming.
    if (o.fragmented)
        args.insert(args.end(), {"-movflags", "+frag_keyframe+empty_moov+delay_moov+default_base_moof"});
    if (o.decodeEarlier > 0)
        args.insert(args.end(), {"-bsf:v", "setts=pts=PTS:dts=DTS-" + std::to_string(o.decodeEarlier)});
    return runFfmpeg(args, path);
}

std::string tone(double seconds, int channels = 2, double frequency = 440) {
    return audiofixtures::toneSource(0.4, frequency, seconds, channels);
}

// Left and right channels that differ: 440 Hz on the left, 1000 Hz on the right.
std::string twoTones(double seconds) {
    return "aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*1000*t):s=48000:d=" + std::to_string(seconds);
}

struct Recorded {
    std::vector<SegmentMerger::Append> appends;
    std::vector<float> sound;  // the first sound lane, as handed to the writer
    int channels = 0;
};

SegmentMerger::Control recording(Recorded& recorded) {
    SegmentMerger::Control control;
    control.onAppend = [&recorded](const SegmentMerger::Append& append) {
        SegmentMerger::Append kept = append;
        kept.samples = {};
        recorded.appends.push_back(kept);
        if (!append.video) {
            if (recorded.channels == 0) recorded.channels = append.channels;
            if (append.channels == recorded.channels &&
                int64_t(recorded.sound.size()) == append.position * append.channels)
                recorded.sound.insert(recorded.sound.end(), append.samples.begin(), append.samples.end());
        }
    };
    return control;
}

std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Decode times of the first video track of a movie, on the movie's timeline.
std::vector<MediaTime> videoDecodeTimes(const fs::path& movie) {
    std::vector<MediaTime> times;
    auto reader = media::MovieReader::open(movie);
    EXPECT_TRUE(reader.ok());
    if (!reader) return times;
    const auto tracks = reader->tracks(media::MediaType::video);
    EXPECT_EQ(tracks.size(), 1U);
    if (tracks.empty()) return times;
    media::SampleIterator samples(tracks.front());
    while (true) {
        auto next = samples.next();
        EXPECT_TRUE(next.ok());
        if (!next || !*next) break;
        times.push_back((*next)->decodeTime);
    }
    return times;
}

// Pictures the ffmpeg program decodes from the movie, failing the test on any decoding error.
int decodedPictures(const fs::path& movie) {
    auto run =
        foundation::runProcess({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", movie.string()});
    EXPECT_TRUE(run.ok());
    if (!run) return -1;
    EXPECT_TRUE(run->status.success());
    EXPECT_EQ(run->standardError, "");
    return std::atoi(run->standardOutput.c_str());
}

void expectIncreasing(const std::vector<MediaTime>& times) {
    for (size_t i = 1; i < times.size(); ++i) ASSERT_LT(times[i - 1], times[i]) << i;
}

// Coded sound joined as it is: every picture and nearly every sound unit is copied; the sound units
// coded afresh are the few around each join (the times where a segment ends and the next begins),
// some at each. Returns the times of those coded afresh.
std::vector<MediaTime> expectCopiedButAtJoins(const Recorded& recorded, const std::vector<double>& joins) {
    std::vector<MediaTime> fresh;
    size_t copied = 0;
    for (const auto& append : recorded.appends) {
        EXPECT_EQ(append.channels, 0) << "sound decoded for its coder";
        if (append.copied) {
            copied += !append.video;
            continue;
        }
        EXPECT_FALSE(append.video) << "a picture not copied at " << append.presentationTime.seconds();
        fresh.push_back(append.presentationTime);
    }
    EXPECT_GT(copied, 10 * fresh.size());
    // A unit plays 1024 frames from its time; those that reach over a join are coded afresh, and a few
    // before them to settle the coder.
    const double unit = 1024.0 / 48000;
    for (const auto& time : fresh)
        EXPECT_TRUE(std::any_of(joins.begin(), joins.end(),
                                [&](double join) { return std::abs(time.seconds() - join) < 4 * unit; }))
            << "a unit coded afresh at " << time.seconds() << " s, away from the joins";
    for (const double join : joins)
        EXPECT_TRUE(
            std::any_of(fresh.begin(), fresh.end(),
                        [&](const MediaTime& time) { return std::abs(time.seconds() - join) < 4 * unit; }))
            << "no unit coded afresh at the join at " << join << " s";
    return fresh;
}

TEST(SegmentMergerLengths, MeasureToTheLatestTrackEnd) {
    auto none = SegmentMerger::lengths({});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    TempDir dir;
    const auto clip = makeSegment(dir.file("clip.mov"), {.seconds = 2, .sounds = {tone(2)}});
    // The movie header claims only half a second; the tracks run on.
    auto bytes = testsupport::readFileBytes(clip);
    const auto mvhd = testsupport::findBoxPayload(bytes, {"moov", "mvhd"});
    ASSERT_TRUE(mvhd);
    ASSERT_EQ(bytes[*mvhd], 0);  // version 0: 32-bit times
    const uint32_t timescale = testsupport::getU32(bytes, *mvhd + 12);
    testsupport::putU32(bytes, *mvhd + 16, timescale / 2);
    testsupport::writeFileBytes(clip, bytes);

    auto measured = SegmentMerger::lengths({clip, clip});
    ASSERT_TRUE(measured.ok()) << measured.error().message;
    ASSERT_EQ(measured->size(), 2U);
    EXPECT_NEAR((*measured)[0].seconds(), 2.0, 0.03);
    EXPECT_EQ((*measured)[0], (*measured)[1]);

    std::ofstream(dir.file("junk.mov")) << "not a movie";
    EXPECT_FALSE(SegmentMerger::lengths({clip, dir.file("junk.mov")}).ok());
}

TEST(SegmentMergerPlan, SlotBounds) {
    const struct {
        std::vector<Slot> slots;
        std::vector<std::pair<double, double>> bounds;
    } cases[] = {
        {{{sec(0), sec(10)}, {sec(2), sec(10)}}, {{0, 10}, {12, 20}}},
        {{{sec(-0.5), sec(10)}, {sec(-3), sec(10)}}, {{-0.5, 10}, {7, 20}}},
        {{{sec(12), sec(10)}}, {{10, 10}}},
        {{{sec(5), sec(10)}, {sec(-8), sec(10)}}, {{5, 10}, {5, 20}}},
        // Only the first segment may start before zero.
        {{{sec(0), sec(1)}, {sec(-5), sec(10)}}, {{0, 1}, {0, 11}}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        const auto bounds = SegmentMerger::slotBounds(c.slots);
        ASSERT_EQ(bounds.size(), c.bounds.size());
        for (size_t i = 0; i < bounds.size(); ++i) {
            EXPECT_EQ(bounds[i].start, sec(c.bounds[i].first)) << i;
            EXPECT_EQ(bounds[i].end, sec(c.bounds[i].second)) << i;
        }
    }
}

TEST(SegmentMergerPlan, WindowsLimitsAndSources) {
    TempDir dir;
    const auto four = makeSegment(dir.file("screen-1.mov"), {.seconds = 4, .sounds = {}});
    const auto six = makeSegment(dir.file("screen-2.mov"), {.seconds = 6, .sounds = {}});
    const auto twelve = makeSegment(dir.file("camera-1.mov"), {.seconds = 12, .sounds = {}});
    const auto eight = makeSegment(dir.file("camera-2.mov"), {.seconds = 8, .sounds = {}});
    const auto ten = makeSegment(dir.file("ten.mov"), {.seconds = 10, .sounds = {}});

    auto screen = SegmentMerger::survey({four, six}, std::nullopt, {});
    ASSERT_TRUE(screen.ok()) << screen.error().message;
    ASSERT_EQ(screen->size(), 2U);
    EXPECT_EQ((*screen)[0].start, sec(0));
    EXPECT_EQ((*screen)[0].end, sec(4));
    EXPECT_EQ((*screen)[1].start, sec(4));
    EXPECT_EQ((*screen)[1].end, sec(10));
    EXPECT_FALSE((*screen)[0].readLimit || (*screen)[1].readLimit);
    EXPECT_EQ((*screen)[0].video.size(), 1U);
    EXPECT_TRUE((*screen)[0].audio.empty());

    // Slots or overrides of the wrong count are ignored.
    const SegmentMerger::AudioOverride replacement{
        {{four, 0, std::nullopt, MediaTime::zero()}}, 2, std::nullopt};
    auto ignored = SegmentMerger::survey({four, six}, std::vector<Slot>{{sec(1), sec(1)}}, {replacement});
    ASSERT_TRUE(ignored.ok());
    EXPECT_EQ((*ignored)[1].start, sec(4));
    EXPECT_TRUE((*ignored)[0].audio.empty());

    auto camera =
        SegmentMerger::survey({twelve, eight}, std::vector<Slot>{{sec(0), sec(10)}, {sec(-2), sec(10)}}, {});
    ASSERT_TRUE(camera.ok());
    EXPECT_EQ((*camera)[0].start, sec(0));
    EXPECT_EQ((*camera)[0].end, sec(8));
    ASSERT_TRUE((*camera)[0].readLimit);
    EXPECT_EQ(*(*camera)[0].readLimit, sec(8));
    EXPECT_EQ((*camera)[1].start, sec(8));
    EXPECT_EQ((*camera)[1].end, sec(20));
    EXPECT_FALSE((*camera)[1].readLimit);

    // A segment swallowed by its successor keeps its place but gives nothing.
    auto swallowed =
        SegmentMerger::survey({ten, ten}, std::vector<Slot>{{sec(0), sec(10)}, {sec(-12), sec(10)}}, {});
    ASSERT_TRUE(swallowed.ok());
    EXPECT_EQ((*swallowed)[0].start, sec(0));
    EXPECT_EQ((*swallowed)[0].end, sec(0));
    EXPECT_TRUE((*swallowed)[0].video.empty());
    EXPECT_EQ((*swallowed)[1].video.size(), 1U);

    EXPECT_FALSE(SegmentMerger::survey({four, dir.file("gone.mov")}, std::nullopt, {}).ok());
}

TEST(SegmentMergerPlan, SoundSourcesAndLanes) {
    TempDir dir;
    const auto two =
        makeSegment(dir.file("two.mov"), {.sounds = {tone(1, 1), tone(1, 2)}, .soundRate = 44100});
    const auto mono = makeSegment(dir.file("mono.mov"), {.sounds = {tone(1, 1)}, .soundRate = 44100});
    const SegmentMerger::AudioOverride replacement{{{two, 1, std::nullopt, MediaTime::zero()}}, 2, 1};

    auto plans = SegmentMerger::survey({two, two}, std::nullopt, {std::nullopt, replacement});
    ASSERT_TRUE(plans.ok()) << plans.error().message;
    ASSERT_EQ((*plans)[0].audio.size(), 2U);
    EXPECT_EQ((*plans)[0].audio[0].channels, 1);
    EXPECT_EQ((*plans)[0].audio[1].channels, 2);
    EXPECT_EQ((*plans)[0].audio[1].tracks.front().audioTrack, 1);
    ASSERT_EQ((*plans)[1].audio.size(), 1U);
    EXPECT_EQ((*plans)[1].audio[0].tracks, replacement.tracks);
    EXPECT_EQ((*plans)[1].audio[0].duplicateChannel, 1);

    // A lane that codes its sound takes the channels of its first source and its bit rate from them.
    const auto joined = dir.file("joined.mov");
    ASSERT_TRUE(SegmentMerger::merge({mono, two}, joined, std::nullopt, {}).ok());
    auto run =
        foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                "stream=codec_name,channels,sample_rate", "-of", "csv=p=0", joined.string()});
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->standardOutput, "aac,48000,1\naac,48000,2\n");
    // Each sound track's decoder configuration holds the encoder's rate as its peak (a pure tone
    // never needs more).
    const auto bytes = testsupport::readFileBytes(joined);
    std::vector<uint32_t> rates;
    for (size_t at = 0; (at = audiofixtures::find(bytes, "esds", at, bytes.size())) < bytes.size(); ++at) {
        // esds: version and flags, then the stream descriptor (tag 3) holding the decoder
        // configuration (tag 4): object type, stream type, buffer size (3 bytes), peak rate, average.
        const size_t config = audiofixtures::find(bytes, std::string_view("\x04", 1), at + 8, at + 40);
        ASSERT_LT(config, bytes.size());
        size_t body = config + 1;
        while (bytes[body] & 0x80) ++body;
        ++body;
        rates.push_back(testsupport::getU32(bytes, body + 5));
    }
    EXPECT_EQ(rates, (std::vector<uint32_t>{128000, 256000}));
}

TEST(SegmentMergerWrite, JoinsScreenSegmentsEndToEnd) {
    TempDir dir;
    std::vector<fs::path> segments;
    for (const auto& [name, seconds] :
         {std::pair{"screen-1.mov", 4.0}, {"screen-2.mov", 6.0}, {"screen-3.mov", 5.0}})
        segments.push_back(makeSegment(dir.file(name), {.seconds = seconds, .sounds = {tone(seconds)}}));
    const auto into = dir.file("screen.mov");
    Recorded recorded;
    const auto merged = SegmentMerger::merge(segments, into, std::nullopt,
                                             {std::nullopt, std::nullopt, std::nullopt}, recording(recorded));
    ASSERT_TRUE(merged.ok()) << merged.error().message;

    auto movie = media::MovieReader::open(into);
    ASSERT_TRUE(movie.ok());
    ASSERT_EQ(movie->tracks(media::MediaType::video).size(), 1U);
    ASSERT_EQ(movie->tracks(media::MediaType::audio).size(), 1U);
    EXPECT_EQ(movie->tracks(media::MediaType::audio).front().formatDescriptions().front()->codec,
              foundation::fourCharCode("mp4a"));
    // Without B-frames the lead-in is zero: the last picture lasts until 15 s.
    EXPECT_NEAR(movie->tracks(media::MediaType::video).front().timeRange().end().seconds(), 15.0, 1e-3);
    EXPECT_NEAR(movie->duration().seconds(), 15.0, 0.03);
    EXPECT_EQ(decodedPictures(into), 450);
    expectIncreasing(videoDecodeTimes(into));
    // The sound is joined as it was coded and ends where the last segment's sound does, within the
    // 1024 frames of the grid its units keep to.
    expectCopiedButAtJoins(recorded, {4, 10});
    const auto sound = movie->tracks(media::MediaType::audio).front().contentTimeRange();
    EXPECT_EQ(sound.start, MediaTime::zero());
    EXPECT_NEAR(sound.end().seconds(), 15.0, 1024.0 / 48000);

    // Appends go by time; ties go to the lower lane. The sound's priming comes first, before zero.
    ASSERT_GT(recorded.appends.size(), 450U);
    int ties = 0;
    for (size_t i = 1; i < recorded.appends.size(); ++i) {
        const auto& a = recorded.appends[i - 1];
        const auto& b = recorded.appends[i];
        ASSERT_LE(a.time, b.time) << i;
        if (a.time == b.time) {
            ASSERT_LT(a.lane, b.lane) << i;
            ++ties;
        }
    }
    EXPECT_GT(ties, 0);
    EXPECT_FALSE(recorded.appends.front().video);
    EXPECT_LT(recorded.appends.front().presentationTime, MediaTime::zero());
}

TEST(SegmentMergerWrite, LoneSegmentIsMovedUnlessItsSoundIsReplaced) {
    TempDir dir;
    const auto segment = makeSegment(dir.file("screen-1.mov"), {.seconds = 1, .sounds = {tone(1)}});
    const auto digest = foundation::sha256OfFile(segment);
    ASSERT_TRUE(digest.ok());

    // The move never replaces a file: the segment stays.
    const auto taken = dir.file("taken.mov");
    std::ofstream(taken) << "earlier";
    EXPECT_FALSE(SegmentMerger::merge({segment}, taken, std::nullopt, {}).ok());
    EXPECT_TRUE(fs::exists(segment));
    EXPECT_EQ(fs::file_size(taken), 7U);

    const auto into = dir.file("screen.mov");
    ASSERT_TRUE(SegmentMerger::merge({segment}, into, std::nullopt, {std::nullopt}).ok());
    EXPECT_FALSE(fs::exists(segment));
    EXPECT_EQ(foundation::sha256OfFile(into).value(), digest.value());

    // With an override the segment is rewritten with the override's sound: silence here.
    const auto quiet = runFfmpeg({"-f", "lavfi", "-i", audiofixtures::silenceSource(1, 2), "-c:a", "aac"},
                                 dir.file("quiet.m4a"));
    const auto rewritten = dir.file("rewritten.mov");
    Recorded recorded;
    const SegmentMerger::AudioOverride replacement{
        {{quiet, 0, std::nullopt, MediaTime::zero()}}, 2, std::nullopt};
    ASSERT_TRUE(
        SegmentMerger::merge({into}, rewritten, std::nullopt, {replacement}, recording(recorded)).ok());
    EXPECT_TRUE(fs::exists(into));
    ASSERT_FALSE(recorded.sound.empty());
    EXPECT_TRUE(std::all_of(recorded.sound.begin(), recorded.sound.end(),
                            [](float v) { return std::abs(v) < 1e-3F; }));
    EXPECT_EQ(decodedPictures(rewritten), 30);
}

TEST(SegmentMergerWrite, MissingOrNoSegments) {
    TempDir dir;
    const auto first = makeSegment(dir.file("screen-1.mov"), {.seconds = 1, .sounds = {}});
    const auto into = dir.file("screen.mov");
    const auto missing = SegmentMerger::merge({first, dir.file("screen-2.mov")}, into, std::nullopt, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Part of the recording was never written (screen-2.mov).");
    const auto none = SegmentMerger::merge({}, into, std::nullopt, {});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "No recording segments were produced.");
    EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"screen-1.mov"}));
}

// The joined movie is written under a hidden name beside its destination; a failure to make it names
// the destination.
TEST(SegmentMergerWrite, AMovieThatCannotBeMadeIsNamedByItsDestination) {
    TempDir dir;
    const std::vector<fs::path> segments{makeSegment(dir.file("screen-1.mov"), {.seconds = 1, .sounds = {}}),
                                         makeSegment(dir.file("screen-2.mov"), {.seconds = 1, .sounds = {}})};
    const auto into = dir.file("gone") / "screen.mov";
    const auto merged = SegmentMerger::merge(segments, into, std::nullopt, {});
    ASSERT_FALSE(merged.ok());
    EXPECT_EQ(merged.error().message, "Could not create " + into.string() + ": No such file or directory.");
}

TEST(SegmentMergerWrite, SoundIsPlacedWithSilenceWhereSegmentsHaveNone) {
    TempDir dir;
    const auto a = makeSegment(dir.file("screen-1.mov"), {.seconds = 1, .sounds = {tone(1)}});
    const auto b = makeSegment(dir.file("screen-2.mov"), {.seconds = 1, .sounds = {}});
    const auto c = makeSegment(dir.file("screen-3.mov"), {.seconds = 1, .sounds = {tone(1)}});
    // A replacement whose sound starts half a second into its segment.
    const auto late = runFfmpeg({"-f", "lavfi", "-i", tone(0.5), "-c:a", "pcm_f32le"}, dir.file("late.wav"));
    const SegmentMerger::AudioOverride delayed{{{late, 0, std::nullopt, sec(0.5)}}, 2, std::nullopt};

    Recorded recorded;
    const auto merged = SegmentMerger::merge({a, b, c}, dir.file("screen.mov"), std::nullopt,
                                             {std::nullopt, std::nullopt, delayed}, recording(recorded));
    ASSERT_TRUE(merged.ok()) << merged.error().message;
    auto plans = SegmentMerger::survey({a, b, c}, std::nullopt, {});
    ASSERT_TRUE(plans.ok());
    const auto frame = [](const MediaTime& t) { return size_t(t.convertScale(48000).value); };
    ASSERT_EQ(recorded.channels, 2);
    ASSERT_EQ(recorded.sound.size(), frame(plans->back().end) * 2);

    // The silent middle segment is silent across exactly its window, with sound on both sides.
    const size_t from = frame((*plans)[1].start), to = frame((*plans)[1].end);
    for (size_t i = from; i < to; ++i) ASSERT_EQ(recorded.sound[i * 2], 0.0F) << i;
    const auto loud = [&](size_t begin, size_t end) {
        float peak = 0;
        for (size_t i = begin; i < end; ++i) peak = std::max(peak, std::abs(recorded.sound[i * 2]));
        return peak > 0.3F;
    };
    EXPECT_TRUE(loud(from - 2400, from));
    // The delayed replacement: silence in chunks of at most 4096 frames, then its sound at 0.5 s.
    const size_t third = frame((*plans)[2].start);
    std::vector<int64_t> chunks;
    for (const auto& append : recorded.appends) {
        if (append.video || append.position < int64_t(third)) continue;
        if (append.position >= int64_t(third + 24000)) break;
        chunks.push_back(append.duration.convertScale(48000).value);
    }
    EXPECT_EQ(chunks, (std::vector<int64_t>{4096, 4096, 4096, 4096, 4096, 3520}));
    EXPECT_FALSE(loud(third, third + 24000));
    EXPECT_TRUE(loud(third + 24000, third + 26400));
}

TEST(SegmentMergerWrite, SoundBehindTheLaneFollowsOn) {
    // A camera segment whose slot starts it half a second before the take: its sound is never
    // moved earlier, so it plays from zero on without a gap.
    TempDir dir;
    const auto a = makeSegment(dir.file("camera-1.mov"), {.seconds = 2, .sounds = {tone(2)}});
    const auto b = makeSegment(dir.file("camera-2.mov"), {.seconds = 1, .sounds = {tone(1)}});
    Recorded recorded;
    const auto merged = SegmentMerger::merge({a, b}, dir.file("camera.mov"),
                                             std::vector<Slot>{{sec(-0.5), sec(1.5)}, {sec(0), sec(1)}}, {},
                                             recording(recorded));
    ASSERT_TRUE(merged.ok()) << merged.error().message;
    int64_t position = 0;
    for (const auto& append : recorded.appends) {
        if (append.video) continue;
        ASSERT_EQ(append.position, position);
        position += append.duration.convertScale(48000).value;
    }
    // The first sound is the file's own start, at zero, not silence.
    float peak = 0;
    for (size_t i = 0; i < 2400; ++i) peak = std::max(peak, std::abs(recorded.sound[i * 2]));
    EXPECT_GT(peak, 0.3F);
    // The first picture shown from zero is the one half a second into the file.
    ASSERT_TRUE(recorded.appends.front().video);
    EXPECT_EQ(recorded.appends.front().presentationTime, sec(-0.5));
}

TEST(SegmentMergerWrite, DuplicateChannelIntoStereoAndMonoLanes) {
    TempDir dir;
    const auto segment = makeSegment(dir.file("screen-1.mov"), {.seconds = 1, .sounds = {twoTones(1)}});
    auto reader = media::AudioMixReader::open(segment);
    ASSERT_TRUE(reader.ok() && *reader);
    auto source = (*reader)->readAll();
    ASSERT_TRUE(source.ok());

    for (const int channels : {2, 1}) {
        Recorded recorded;
        const SegmentMerger::AudioOverride centred{
            {{segment, 0, std::nullopt, MediaTime::zero()}}, channels, 1};
        ASSERT_TRUE(SegmentMerger::merge({segment}, dir.file("joined-" + std::to_string(channels) + ".mov"),
                                         std::nullopt, {centred}, recording(recorded))
                        .ok());
        ASSERT_EQ(recorded.channels, channels);
        if (channels == 2) {
            const size_t frames = std::min(recorded.sound.size(), source->samples.size()) / 2;
            ASSERT_GT(frames, 40000U);
            for (size_t i = 0; i < frames; ++i) {
                ASSERT_EQ(recorded.sound[i * 2], recorded.sound[i * 2 + 1]) << i;
                ASSERT_NEAR(recorded.sound[i * 2], source->samples[i * 2 + 1], 1e-6) << i;
            }
        } else {
            // Mixed down to one channel: both tones remain, nothing is copied across.
            size_t differing = 0;
            for (size_t i = 0; i < recorded.sound.size() && i * 2 + 1 < source->samples.size(); ++i)
                differing += std::abs(recorded.sound[i] - source->samples[i * 2 + 1]) > 0.05F;
            EXPECT_GT(differing, 10000U);
        }
    }
}

TEST(SegmentMergerWrite, SlottedGapHoldsTheLastPictureAndSilence) {
    TempDir dir;
    const auto a =
        makeSegment(dir.file("camera-1.mov"), {.seconds = 1, .sounds = {tone(1)}, .soundRate = 44100});
    const auto b =
        makeSegment(dir.file("camera-2.mov"), {.seconds = 1, .sounds = {tone(1)}, .soundRate = 44100});
    Recorded recorded;
    const auto into = dir.file("camera.mov");
    const auto merged = SegmentMerger::merge(
        {a, b}, into, std::vector<Slot>{{sec(0), sec(3)}, {sec(0), sec(1)}}, {}, recording(recorded));
    ASSERT_TRUE(merged.ok()) << merged.error().message;
    // The first segment's last picture lasts until the second one's first at 3 s.
    const SegmentMerger::Append* held = nullptr;
    for (const auto& append : recorded.appends)
        if (append.video && append.presentationTime < sec(3)) held = &append;
    ASSERT_TRUE(held);
    EXPECT_EQ(held->presentationTime + held->duration, sec(3));
    ASSERT_GE(recorded.sound.size(), size_t(4 * 48000) * 2);
    size_t audible = 0;
    for (size_t i = 48000 + 2048; i < 3 * 48000; ++i) audible += recorded.sound[i * 2] != 0.0F;
    EXPECT_EQ(audible, 0U);
    EXPECT_EQ(decodedPictures(into), 60);
}

TEST(SegmentMergerWrite, DecodeTimesAreNudgedToKeepIncreasing) {
    // B-frame segments: the first is cut at half a second where the second starts, and the second,
    // decoded 0.3 s ahead of its pictures, would decode its first pictures before the first
    // segment's last.
    TempDir dir;
    const auto a = makeSegment(dir.file("camera-1.mov"), {.seconds = 2, .sounds = {tone(2)}, .bFrames = 2});
    const auto b = makeSegment(dir.file("camera-2.mov"),
                               {.seconds = 2, .sounds = {tone(2)}, .bFrames = 2, .decodeEarlier = 4608});
    Recorded recorded;
    const auto into = dir.file("camera.mov");
    const auto merged = SegmentMerger::merge(
        {a, b}, into, std::vector<Slot>{{sec(0), sec(1)}, {sec(-0.5), sec(2)}}, {}, recording(recorded));
    ASSERT_TRUE(merged.ok()) << merged.error().message;
    std::vector<MediaTime> decode;
    for (const auto& append : recorded.appends)
        if (append.video) decode.push_back(append.time);
    expectIncreasing(decode);
    const MediaTime microsecond = MediaTime::make(1, 1000000);
    size_t nudged = 0;
    for (size_t i = 1; i < decode.size(); ++i) nudged += decode[i] - decode[i - 1] == microsecond;
    EXPECT_GE(nudged, 1U);
    const auto written = videoDecodeTimes(into);
    EXPECT_EQ(written.size(), decode.size());
    expectIncreasing(written);
    EXPECT_EQ(decodedPictures(into), int(decode.size()));
}

// A camera segment whose pictures carry their numbers, from `first` on, as the pattern camera burns
// them in (16 cells 32 pixels wide in the top 32 rows, highest bit first), at 30 fps with two
// B-frames, as the camera's movies are coded.
fs::path makeNumberedSegment(const fs::path& path, double seconds, int first) {
    const std::string bit = "mod(floor((N+" + std::to_string(first) + ")/pow(2\\,15-floor(X/32)))\\,2)";
    return runFfmpeg({"-f", "lavfi", "-i",
                      "nullsrc=size=512x64:rate=30:duration=" + std::to_string(seconds) +
                          ",format=yuv420p,geq=lum='if(lt(Y\\,32)*" + bit + "\\,235\\,16)':cb=128:cr=128",
                      "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "30", "-x264-params",
                      "b-adapt=0:scenecut=0"},
                     path);
}

// The samples of the first track of a type of a movie, in decode order.
std::vector<media::CompressedSample> storedSamples(const fs::path& movie, media::MediaType type) {
    std::vector<media::CompressedSample> samples;
    auto reader = media::MovieReader::open(movie);
    EXPECT_TRUE(reader.ok());
    if (!reader) return samples;
    const auto tracks = reader->tracks(type);
    EXPECT_FALSE(tracks.empty());
    if (tracks.empty()) return samples;
    media::SampleIterator iterator(tracks.front());
    while (true) {
        auto next = iterator.next();
        EXPECT_TRUE(next.ok());
        if (!next || !*next) break;
        samples.push_back(std::move(**next));
    }
    return samples;
}

// Where the first video track's media time zero is shown: its first edit that shows something.
MediaTime videoShift(const fs::path& movie) {
    auto reader = media::MovieReader::open(movie);
    EXPECT_TRUE(reader.ok());
    if (!reader || reader->tracks(media::MediaType::video).empty()) return MediaTime::zero();
    for (const auto& edit : reader->tracks(media::MediaType::video).front().segments())
        if (!edit.isEmpty) return edit.timeMapping.target.start - edit.timeMapping.source.start;
    return MediaTime::zero();
}

// Pictures are copied: every coded picture of every segment, byte for byte and in decode order,
// shown at its own time plus its segment's start. Sound is coded afresh as one stream: as many
// blocks as the joined length needs, not each segment's blocks with its own encoder delay.
// A movie's sound as ffmpeg decodes it, failing the test on any decoding error.
std::vector<float> decodedSound(const fs::path& movie, int track = 0) {
    auto run = foundation::runProcess({"ffmpeg", "-v", "error", "-i", movie.string(), "-map",
                                       "0:a:" + std::to_string(track), "-f", "f32le", "-"});
    EXPECT_TRUE(run.ok() && run->status.success());
    if (!run) return {};
    EXPECT_EQ(run->standardError, "");
    std::vector<float> samples(run->standardOutput.size() / sizeof(float));
    std::memcpy(samples.data(), run->standardOutput.data(), samples.size() * sizeof(float));
    return samples;
}

// The recorder writes its segments in fragments; a lone one becomes an ordinary movie with its
// pictures and its coded sound as they are: nothing is decoded or coded again.
TEST(SegmentMergerWrite, LoneSegmentInFragmentsIsCopiedAsItIs) {
    TempDir dir;
    const auto segment =
        makeSegment(dir.file("screen-0.mov"),
                    {.seconds = 2, .sounds = {tone(2, 1), tone(2, 2, 660)}, .fragmented = true});
    ASSERT_TRUE(media::MovieReader::open(segment)->isFragmented());
    const auto into = dir.file("screen.mov");
    Recorded recorded;
    ASSERT_TRUE(
        SegmentMerger::merge({segment}, into, std::nullopt, {std::nullopt}, recording(recorded)).ok());

    EXPECT_FALSE(media::MovieReader::open(into)->isFragmented());
    ASSERT_FALSE(recorded.appends.empty());
    EXPECT_TRUE(std::all_of(recorded.appends.begin(), recorded.appends.end(),
                            [](const SegmentMerger::Append& append) { return append.copied; }));
    for (const auto type : {media::MediaType::video, media::MediaType::audio}) {
        const auto own = storedSamples(segment, type);
        const auto joined = storedSamples(into, type);
        ASSERT_EQ(joined.size(), own.size());
        for (size_t i = 0; i < own.size(); ++i) ASSERT_EQ(joined[i].data, own[i].data) << i;
    }
    EXPECT_EQ(rig::probeStreams(into), (std::vector<std::string>{"h264,video", "aac,audio", "aac,audio"}));
    EXPECT_EQ(decodedPictures(into), 60);
    for (const int track : {0, 1}) {
        // The segment decodes with the coder's priming in front (ffmpeg keeps it in a movie written
        // in fragments); the joined movie hides it behind its edit.
        const auto own = decodedSound(segment, track);
        const auto joined = decodedSound(into, track);
        const size_t channels = track == 0 ? 1 : 2;
        ASSERT_GT(joined.size(), size_t(1.9 * 48000) * channels);
        ASSERT_LE(joined.size() + 1024 * channels, own.size());
        EXPECT_TRUE(std::equal(joined.begin(), joined.end(), own.begin() + std::ptrdiff_t(1024 * channels)));
    }
}

// Several segments' coded sound is joined as it is: each segment's units are copied, and only the
// few units around each join are coded afresh, so each segment's sound decodes as it did on its
// own, at most 512 frames from its place. The second segment's nearest grid point is 256 frames
// later, the third's 64 frames earlier.
TEST(SegmentMergerWrite, SeveralSegmentsKeepTheirCodedSound) {
    TempDir dir;
    const double lengths[] = {2.0, 1.5, 2.0};
    const double tones[] = {300, 500, 700};
    const int64_t shifts[] = {0, 256, -64};
    std::vector<fs::path> segments;
    for (size_t i = 0; i < std::size(lengths); ++i)
        segments.push_back(makeSegment(
            dir.file("screen-" + std::to_string(i) + ".mov"),
            {.seconds = lengths[i], .sounds = {tone(lengths[i], 2, tones[i])}, .fragmented = true}));
    const auto into = dir.file("screen.mov");
    Recorded recorded;
    ASSERT_TRUE(SegmentMerger::merge(segments, into, std::nullopt, {}, recording(recorded)).ok());
    expectCopiedButAtJoins(recorded, {2.0, 3.5});

    // Nearly every unit is a segment's own, in order: those said to be copied, unit for unit.
    std::vector<std::vector<uint8_t>> own;
    for (const auto& segment : segments)
        for (auto& sample : storedSamples(segment, media::MediaType::audio))
            own.push_back(std::move(sample.data));
    const auto joined = storedSamples(into, media::MediaType::audio);
    std::vector<bool> saidCopied;
    for (const auto& append : recorded.appends)
        if (!append.video) saidCopied.push_back(append.copied);
    ASSERT_EQ(saidCopied.size(), joined.size());
    size_t copied = 0, at = 0;
    for (size_t i = 0; i < joined.size(); ++i) {
        const auto found = std::find(own.begin() + std::ptrdiff_t(at), own.end(), joined[i].data);
        EXPECT_EQ(found != own.end(), bool(saidCopied[i])) << "unit " << i;
        if (found == own.end()) continue;
        ++copied;
        at = size_t(found - own.begin()) + 1;
    }
    EXPECT_GE(copied + 2 * 8, own.size());
    EXPECT_LE(joined.size(), own.size() + 8);

    auto plans = SegmentMerger::survey(segments, std::nullopt, {});
    ASSERT_TRUE(plans.ok());
    const auto sound = decodedSound(into);
    for (size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        // The segment's own sound from a unit past its start to a unit before its end lies in the
        // joined sound as it was (to the decoder's rounding), shifted by at most half a unit.
        const auto alone = decodedSound(segments[i]);
        const int64_t from = 1024 + 2048, to = int64_t(lengths[i] * 48000) - 2048;
        const int64_t at = (*plans)[i].start.convertScale(48000).value + shifts[i] - 1024;
        ASSERT_LE(at + to, int64_t(sound.size() / 2));
        int64_t differ = 0;
        for (int64_t f = from; f < to; ++f)
            differ += std::abs(sound[size_t(at + f) * 2] - alone[size_t(f) * 2]) >= 1e-4F;
        EXPECT_EQ(differ, 0);
    }
    EXPECT_EQ(decodedPictures(into), 165);
}

// A take whose sound went away for a long while (a system-sound device that left): the stretch
// coded afresh across the segment without sound is read and coded a piece at a time, so the join
// holds no more memory for two minutes of it than for a moment, where holding the stretch whole took
// 120 s × 48000 frames × 2 channels × 4 bytes (46 MB). The joined movie plays, silent across the
// middle, and both ends keep their own coded sound.
TEST(SegmentMergerWrite, ALongSegmentWithoutSoundIsJoinedInLittleMemory) {
    TempDir dir;
    const std::vector<fs::path> segments{
        makeSegment(dir.file("screen-1.mov"), {.seconds = 2, .sounds = {tone(2)}, .fragmented = true}),
        makeSegment(dir.file("screen-2.mov"), {.seconds = 120, .sounds = {}, .fragmented = true}),
        makeSegment(dir.file("screen-3.mov"), {.seconds = 2, .sounds = {tone(2)}, .fragmented = true})};
    const auto into = dir.file("screen.mov");
    int64_t copied = 0, fresh = 0;
    SegmentMerger::Control control;
    control.onAppend = [&](const SegmentMerger::Append& append) {
        if (!append.video) ++(append.copied ? copied : fresh);
    };
    const auto peak = testsupport::peakHeapGrowth(
        [&] { return SegmentMerger::merge(segments, into, std::nullopt, {}, control).ok(); });
    ASSERT_TRUE(peak) << "the merge failed";
    EXPECT_LT(*peak, size_t(16) << 20) << "bytes held at once while joining";
    // The ends' units are copied; the middle's are coded afresh.
    EXPECT_GT(copied, 2 * 80);
    EXPECT_NEAR(double(fresh), 120.0 * 48000 / 1024, 16);

    EXPECT_EQ(decodedPictures(into), 124 * 30);
    const auto sound = decodedSound(into);
    ASSERT_NEAR(double(sound.size()) / 2, 124.0 * 48000, 1024);
    const auto loudest = [&](double from, double to) {
        float peak = 0;
        for (auto i = size_t(from * 48000); i < size_t(to * 48000); ++i)
            peak = std::max({peak, std::abs(sound[i * 2]), std::abs(sound[i * 2 + 1])});
        return peak;
    };
    EXPECT_GT(loudest(1.5, 1.9), 0.3F);
    EXPECT_EQ(loudest(2.05, 121.95), 0.0F);
    EXPECT_GT(loudest(122.1, 123.5), 0.3F);
}

// A segment whose coder stated its configuration otherwise than the coder of the joins does: here the
// two-byte form most coders write (no closing statement that there is no SBR), as a movie made from
// an ADTS stream has it, where the joins' coder writes five. Units coded afresh would not fit the
// track's description, so the lane is decoded and coded whole; a lone segment that needs no unit
// coded afresh is still copied as it is.
TEST(SegmentMergerWrite, SoundStatedOtherwiseThanTheJoinsCoderStatesItIsCodedWhole) {
    TempDir dir;
    const auto segmentWithAdtsSound = [&](const std::string& name, double frequency) {
        const auto adts = runFfmpeg({"-f", "lavfi", "-i", tone(2, 2, frequency), "-c:a", "aac", "-f", "adts"},
                                    dir.file(name + ".aac"));
        std::vector<std::string> args{"-f", "lavfi",      "-i", "testsrc2=size=160x120:rate=30:duration=2",
                                      "-i", adts.string()};
        args.insert(args.end(),
                    {"-map", "0", "-map", "1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                     "yuv420p", "-g", "30", "-c:a", "copy", "-bsf:a", "aac_adtstoasc"});
        args.insert(args.end(), {"-movflags", "+frag_keyframe+empty_moov+delay_moov+default_base_moof"});
        return runFfmpeg(args, dir.file(name + ".mov"));
    };
    const std::vector<fs::path> segments{segmentWithAdtsSound("screen-1", 300),
                                         segmentWithAdtsSound("screen-2", 500)};
    const auto stated = [](const fs::path& movie) {
        auto reader = media::MovieReader::open(movie);
        EXPECT_TRUE(reader.ok());
        if (!reader) return std::vector<uint8_t>{};
        const auto format = reader->tracks(media::MediaType::audio).front().formatDescriptions().front();
        return media::mp4aConfiguration(*format)->decoderSpecificInfo;
    };
    ASSERT_EQ(stated(segments[0]), (std::vector<uint8_t>{0x11, 0x90}));

    const auto into = dir.file("screen.mov");
    Recorded recorded;
    const auto merged = SegmentMerger::merge(segments, into, std::nullopt, {}, recording(recorded));
    ASSERT_TRUE(merged.ok()) << merged.error().message;
    for (const auto& append : recorded.appends) {
        if (append.video) continue;
        EXPECT_FALSE(append.copied);
        EXPECT_EQ(append.channels, 2) << "sound not decoded for its coder";
    }
    EXPECT_EQ(stated(into).size(), 5U);
    EXPECT_EQ(decodedPictures(into), 120);
    const auto sound = decodedSound(into);
    ASSERT_GT(sound.size(), size_t(3.9 * 48000) * 2);
    float quietest = 1;
    for (size_t at = 4800; at + 4800 < sound.size() / 2; at += 2400) {
        float peak = 0;
        for (size_t i = at; i < at + 2400; ++i) peak = std::max(peak, std::abs(sound[i * 2]));
        quietest = std::min(quietest, peak);
    }
    EXPECT_GT(quietest, 0.3F) << "a gap in the sound";

    Recorded lone;
    const auto alone = dir.file("alone.mov");
    ASSERT_TRUE(
        SegmentMerger::merge({segments[0]}, alone, std::nullopt, {std::nullopt}, recording(lone)).ok());
    ASSERT_FALSE(lone.appends.empty());
    EXPECT_TRUE(std::all_of(lone.appends.begin(), lone.appends.end(),
                            [](const SegmentMerger::Append& append) { return append.copied; }));
    EXPECT_EQ(stated(alone), stated(segments[0]));
}

TEST(SegmentMergerWrite, PicturesAreCopiedAndSoundIsCodedAsOneStream) {
    TempDir dir;
    const double lengths[] = {1.0, 2.0, 1.5};
    std::vector<fs::path> segments;
    for (size_t i = 0; i < std::size(lengths); ++i)
        segments.push_back(makeSegment(
            dir.file("screen-" + std::to_string(i) + ".mov"),
            {.seconds = lengths[i], .sounds = {tone(lengths[i])}, .bFrames = 2, .soundRate = 44100}));
    const auto into = dir.file("screen.mov");
    ASSERT_TRUE(SegmentMerger::merge(segments, into, std::nullopt, {}).ok());

    const auto joined = storedSamples(into, media::MediaType::video);
    const MediaTime joinedShift = videoShift(into);
    size_t at = 0;
    MediaTime start = MediaTime::zero();
    for (const auto& segment : segments) {
        SCOPED_TRACE(segment.filename().string());
        const auto own = storedSamples(segment, media::MediaType::video);
        const MediaTime shift = videoShift(segment);
        ASSERT_LE(at + own.size(), joined.size());
        for (size_t i = 0; i < own.size(); ++i, ++at) {
            ASSERT_EQ(joined[at].data, own[i].data) << "picture " << i;
            EXPECT_EQ(joined[at].isFullSync, own[i].isFullSync) << "picture " << i;
            EXPECT_NEAR(
                (joined[at].presentationTime + joinedShift - (own[i].presentationTime + shift + start))
                    .seconds(),
                0, 1e-6)
                << "picture " << i;
        }
        const auto lengthsOf = SegmentMerger::lengths({segment});
        ASSERT_TRUE(lengthsOf.ok());
        start = start + lengthsOf->front();
    }
    EXPECT_EQ(at, joined.size());

    const auto sound = storedSamples(into, media::MediaType::audio);
    const int64_t frames = int64_t(std::llround(start.seconds() * 48000));
    // 1024 frames a block after the encoder's delay of 1024, the last block padded (or one more).
    EXPECT_NEAR(double(sound.size()), double(frames + 1024) / 1024, 1.5);
}

TEST(SegmentMergerWrite, CutSegmentsKeepTheirPicturesInOrderAndTheMovieEndsWithItsLastPicture) {
    // Two 2 s camera segments in slots of 1 s each, the second starting 0.45 s before its slot, so
    // inside the first segment at 0.55 s, and cut at the take's end at 2 s; or the first segment
    // alone in a slot longer than it, its last picture held to the slot's end.
    struct Run {
        int first;
        int last;  // the last picture shown before the cut; up to two before it go with the cut
        double start;
    };
    struct Case {
        const char* name;
        std::vector<Slot> slots;
        double end;
        std::vector<Run> runs;
    };
    const Case cases[] = {
        {"cut at a join and at the end",
         {{sec(0), sec(1)}, {sec(-0.45), sec(1)}},
         2.0,
         {{0, 16, 0}, {100, 143, 0.55}}},
        {"held to the slot's end", {{sec(0), sec(2.5)}}, 2.5, {{0, 59, 0}}},
    };
    TempDir dir;
    const std::vector<fs::path> segments{makeNumberedSegment(dir.file("camera-0.mov"), 2, 0),
                                         makeNumberedSegment(dir.file("camera-1.mov"), 2, 100)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto into = dir.file("camera.mov");
        const std::vector<fs::path> merged(segments.begin(),
                                           segments.begin() + std::ptrdiff_t(c.slots.size()));
        ASSERT_TRUE(SegmentMerger::merge(merged, into, c.slots, {}).ok());

        // Picture by picture: each segment's pictures in their order from its start, never one of an
        // earlier segment after one of a later, never one past the end.
        const std::vector<rig::ShownPicture> pictures = rig::shownPictures(into);
        ASSERT_FALSE(pictures.empty());
        size_t at = 0;
        for (const Run& run : c.runs) {
            ASSERT_LT(at, pictures.size());
            EXPECT_EQ(pictures[at].number, run.first);
            EXPECT_NEAR(pictures[at].time, run.start, 1e-3);
            int last = run.first;
            for (++at; at < pictures.size() && pictures[at].number == last + 1; ++at) ++last;
            EXPECT_GE(last, run.last - 2);
            EXPECT_LE(last, run.last);
        }
        EXPECT_EQ(at, pictures.size())
            << "picture " << (at < pictures.size() ? pictures[at].number : -1) << " out of order";
        for (size_t i = 1; i < pictures.size(); ++i)
            EXPECT_GT(pictures[i].time, pictures[i - 1].time) << "picture " << pictures[i].number;
        EXPECT_LT(pictures.back().time, c.end);
        // The movie lasts until its last picture's end, the slots' end.
        const auto length = rig::probeDuration(into);
        ASSERT_TRUE(length);
        EXPECT_NEAR(*length, c.end, 2e-3);
        auto movie = media::MovieReader::open(into);
        ASSERT_TRUE(movie.ok());
        EXPECT_NEAR(movie->duration().seconds(), c.end, 2e-3);
        fs::remove(into);
    }
}

class SegmentMergerFailure : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"screen-1.mov", "screen-2.mov"}) {
            segments_.push_back(makeSegment(dir_.file(name), {.seconds = 2, .sounds = {tone(2)}}));
            digests_.push_back(foundation::sha256OfFile(segments_.back()).value());
        }
        std::ofstream(dir_.file("screen.mov")) << "an earlier attempt";
    }

    // The merge failed, nothing is at or beside the destination, and the segments are as they were.
    void expectNothingLeft(const foundation::Status& merged, const std::string& message = {}) {
        ASSERT_FALSE(merged.ok());
        if (!message.empty()) {
            EXPECT_EQ(merged.error().message, message);
        }
        EXPECT_EQ(folderNames(dir_.path()), (std::vector<std::string>{"screen-1.mov", "screen-2.mov"}));
        for (size_t i = 0; i < segments_.size(); ++i)
            EXPECT_EQ(foundation::sha256OfFile(segments_[i]).value(), digests_[i]);
    }

    TempDir dir_;
    std::vector<fs::path> segments_;
    std::vector<foundation::Sha256Digest> digests_;
};

TEST_F(SegmentMergerFailure, RefusedAppend) {
    SegmentMerger::Control control;
    control.writerHooks.failAfterVideoFrames = 20;
    expectNothingLeft(SegmentMerger::merge(segments_, dir_.file("screen.mov"), std::nullopt, {}, control));
}

TEST_F(SegmentMergerFailure, ReaderFailsMidSegment) {
    SegmentMerger::Control control;
    control.videoReadFailAfterSamples = 40;
    expectNothingLeft(SegmentMerger::merge(segments_, dir_.file("screen.mov"), std::nullopt, {}, control));
}

TEST_F(SegmentMergerFailure, Cancelled) {
    std::atomic<bool> cancelled{false};
    int appends = 0;
    SegmentMerger::Control control;
    control.cancelled = &cancelled;
    control.onAppend = [&](const SegmentMerger::Append&) {
        if (++appends == 30) cancelled = true;
    };
    expectNothingLeft(SegmentMerger::merge(segments_, dir_.file("screen.mov"), std::nullopt, {}, control),
                      SegmentMerger::cancelledError().message);
    EXPECT_EQ(appends, 30);
}

TEST_F(SegmentMergerFailure, SampleDescriptionChangeFailsBeforeWriting) {
    const auto larger = makeSegment(dir_.file("screen-3.mov"),
                                    {.seconds = 1, .sounds = {}, .bFrames = 0, .width = 320, .height = 240});
    int appends = 0;
    SegmentMerger::Control control;
    control.onAppend = [&](const SegmentMerger::Append&) { ++appends; };
    const auto merged = SegmentMerger::merge({segments_[0], segments_[1], larger}, dir_.file("screen.mov"),
                                             std::nullopt, {}, control);
    ASSERT_FALSE(merged.ok());
    EXPECT_EQ(merged.error().message, "The recording could not be assembled.");
    EXPECT_EQ(appends, 0);
    // Nothing was written, so an earlier file is left alone and nothing lies beside it.
    EXPECT_EQ(folderNames(dir_.path()),
              (std::vector<std::string>{"screen-1.mov", "screen-2.mov", "screen-3.mov", "screen.mov"}));
}

}  // namespace
}  // namespace kiv::recorder
