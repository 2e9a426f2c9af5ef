// The movie writer's passed-through video track and its sound tracks that keep a timeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/media/movie_writer.hpp"
#include "kiv/testsupport/audio_fixtures.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media {
namespace {

namespace fs = std::filesystem;
namespace ts = kiv::testsupport;
using foundation::AffineTransform;
using foundation::MediaTime;

// Copies compressed video and AAC samples into new movies, and encodes blocks of float sound into
// tracks that keep the blocks' times. For the copies, clips made once with ffmpeg are read by
// readAll, moved onto the movie timeline with shownAt and appended to a lane; the result is read
// back the same way and compared. The sound tests place loud clicks in a quiet tone and look for
// them after decoding, which shows where a block landed. Inputs are added before startWriting, and
// startSession comes before the first timed append.
struct Sources {
    ts::TempDir dir;
    fs::path plain, bframes, hevc, prores;
};

const Sources& sources() {
    // The initialiser of a local static runs once, on the first call, so the clips are encoded one
    // time per process and shared by the tests. The object is not deleted, which keeps the paths
    // usable to the end. Tests must treat the clips as read-only.
    static const Sources* const kMade = [] {
        auto* s = new Sources;
        auto clip = [&](const char* name, const char* codec, std::vector<std::string> options) {
            ts::ClipOptions o;
            o.width = 160;
            o.height = 120;
            // 1.5 s makes 45 pictures at 30 a second. The tests below count on that: more than 40
            // samples, and picture 15 at half a second.
            o.seconds = 1.5;
            o.videoCodec = codec;
            o.videoOptions = std::move(options);
            return ts::makeClip(s->dir.file(name), o);
        };
        // Without B-frames the samples are stored in display order, so sample 15 is also the
        // picture shown at 15/30 s.
        s->plain = clip("plain.mp4", "libx264", {"-bf", "0"});
        // Two B-frames make decode and presentation order differ, and a key frame at least every
        // 12 pictures gives a mix of sync and other samples to compare.
        s->bframes = clip("bframes.mp4", "libx264", {"-bf", "2", "-g", "12"});
        // The tag makes ffmpeg write 'hvc1' instead of its usual 'hev1'; the copy is expected to
        // carry the same code.
        s->hevc = clip("hevc.mp4", "libx265", {"-tag:v", "hvc1", "-x265-params", "log-level=error"});
        s->prores = clip("prores.mov", "prores_ks", {"-profile:v", "standard"});
        return s;
    }();
    return *kMade;
}

Track videoTrack(const MovieReader& movie) {
    auto tracks = movie.tracks(MediaType::video);
    EXPECT_EQ(tracks.size(), 1u);
    return tracks.front();
}

// A sample's presentation time on the movie timeline: through the track's first non-empty edit.
MediaTime shownAt(const Track& track, const MediaTime& presentation) {
    // The first edit with media decides, and nothing is clipped to it. If media time 0.5 s is
    // shown at 0, a sample at 0.5 s gives 0 and one at 0.4 s gives -0.1 s, so hidden samples come
    // out negative.
    for (const EditSegment& segment : track.segments()) {
        // An empty edit delays what follows and has no media time to map from.
        if (segment.isEmpty) continue;
        return presentation - segment.timeMapping.source.start + segment.timeMapping.target.start;
    }
    return MediaTime::invalid();
}

std::vector<CompressedSample> readAll(const Track& track) {
    std::vector<CompressedSample> samples;
    SampleIterator iterator(track);
    for (;;) {
        auto next = iterator.next();
        EXPECT_TRUE(next.ok());
        // There are two layers to test: the outer result is an error, the inner optional is empty
        // at the end of the track. Either one ends the loop, and after an error the samples read
        // so far are returned.
        if (!next.ok() || !next->has_value()) break;
        samples.push_back(std::move(**next));
    }
    return samples;
}

MovieWriterOptions quietOptions(bool ownWritingThread = false) {
    MovieWriterOptions options;
    // Software encoding keeps the results from depending on the machine's encoder hardware.
    options.allowHardwareEncoder = false;
    options.ownWritingThread = ownWritingThread;
    return options;
}

// The source's side of a comparison. After an early failure `given` is still empty, while `file`
// already names the output path.
struct Passed {
    std::vector<CompressedSample> given;  // with the times handed to the writer
    fs::path file;
};

// Copies the source's video samples through one lane, presented at their time on the source's
// movie timeline plus `shift`.
Passed passThrough(const fs::path& source, const fs::path& output, const MediaTime& shift = MediaTime::zero(),
                   const AffineTransform& transform = {}, bool ownWritingThread = false) {
    Passed passed;
    passed.file = output;
    auto movie = MovieReader::open(source);
    EXPECT_TRUE(movie.ok());
    if (!movie.ok()) return passed;
    const Track track = videoTrack(*movie);
    auto writer = MovieWriter::create(output, MovieFileType::quickTimeMovie, quietOptions(ownWritingThread));
    EXPECT_TRUE(writer.ok());
    PassthroughVideoSettings settings;
    // The lane is set up with the source's own sample description, the one its samples carry when
    // they are appended.
    settings.format = *track.formatDescriptions().front();
    settings.transform = transform;
    // With the source's time scale the copied times stay whole ticks and can be compared exactly.
    settings.timeScale = track.naturalTimeScale();
    auto lane = (*writer)->addPassthroughVideoInput(settings);
    EXPECT_TRUE(lane.ok()) << lane.error().message;
    if (!lane.ok()) return passed;
    EXPECT_TRUE((*writer)->startWriting());
    (*writer)->startSession(MediaTime::zero());
    for (CompressedSample& sample : readAll(track)) {
        // One offset moves both times, so the distance between decoding and display stays as it
        // was. If the source shows media time 2/30 at zero, a sample decoded at 0 and presented at
        // 2/30 becomes -2/30 and 0.
        const MediaTime move = shownAt(track, sample.presentationTime) - sample.presentationTime + shift;
        sample.presentationTime = sample.presentationTime + move;
        sample.decodeTime = sample.decodeTime + move;
        EXPECT_TRUE((*lane)->append(sample)) << (*writer)->error().value_or(foundation::Error{}).message;
        // Moved away only after the append, which still needs the sample's data.
        passed.given.push_back(std::move(sample));
    }
    (*lane)->markAsFinished();
    (*writer)->finishWriting();
    EXPECT_EQ((*writer)->status(), MovieWriter::Status::completed)
        << (*writer)->error().value_or(foundation::Error{}).message;
    return passed;
}

TEST(MovieWriterPassthrough, KeepsEverySamplesBytesAndTimes) {
    ts::TempDir dir;
    struct Case {
        const char* name;
        // A pointer to a member lets the table name a clip; the path is looked up in sources()
        // when the case runs.
        fs::path Sources::*source;
        const char* codec;
        bool ownWritingThread = false;
    };
    const Case cases[] = {{"h264", &Sources::plain, "avc1"},
                          {"h264 with B-frames", &Sources::bframes, "avc1"},
                          {"hevc", &Sources::hevc, "hvc1"},
                          {"prores 422", &Sources::prores, "apcn"},
                          {"h264 with B-frames on the writing thread", &Sources::bframes, "avc1", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Passed passed = passThrough(sources().*c.source, dir.file(std::string(c.name) + ".mov"),
                                          MediaTime::zero(), {}, c.ownWritingThread);
        auto written = MovieReader::open(passed.file);
        ASSERT_TRUE(written.ok()) << written.error().message;
        const Track track = videoTrack(*written);
        EXPECT_EQ(foundation::fourCharCodeText(track.formatDescriptions().front()->codec), c.codec);
        const auto back = readAll(track);
        // Both lists are indexed together below, so a difference in length has to stop the test
        // here.
        ASSERT_EQ(back.size(), passed.given.size());
        ASSERT_GT(back.size(), 40u);
        // Decode times are compared as distances from the first one. The given times may begin
        // below zero, while the file's decode clock has its own origin.
        const MediaTime firstDecode = back.front().decodeTime;
        const MediaTime givenFirstDecode = passed.given.front().decodeTime;
        for (size_t i = 0; i < back.size(); ++i) {
            const CompressedSample& given = passed.given[i];
            EXPECT_EQ(back[i].data, given.data) << i;
            // Goes through the copy's own edit, since the media times in the file may differ from
            // the times given as long as the movie shows the same.
            EXPECT_EQ(shownAt(track, back[i].presentationTime), given.presentationTime) << i;
            EXPECT_EQ(back[i].decodeTime - firstDecode, given.decodeTime - givenFirstDecode) << i;
            EXPECT_EQ(back[i].isFullSync, given.isFullSync) << i;
        }
        // The movie shows from zero.
        EXPECT_EQ(track.contentTimeRange().start, MediaTime::zero());
    }
}

TEST(MovieWriterPassthrough, WritesTheTransformAsTheTrackMatrix) {
    ts::TempDir dir;
    // Turns the 160x120 picture by a quarter: (x, y) goes to (120 - y, x), with the height 120 as
    // the shift.
    const AffineTransform quarterTurn{0, 1, -1, 0, 120, 0};
    const Passed passed =
        passThrough(sources().plain, dir.file("turned.mov"), MediaTime::zero(), quarterTurn);
    auto written = MovieReader::open(passed.file);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(videoTrack(*written).preferredTransform(), quarterTurn);
}

// Decodes one picture to RGB and returns the MD5 that ffmpeg prints. The caller supplies the input
// arguments with -i, so that options such as -ss can stand before it and apply to the input. A
// failed run fails the test and gives an empty text.
std::string firstPictureDigest(const std::vector<std::string>& input) {
    std::vector<std::string> args{"ffmpeg", "-v", "error"};
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-frames:v", "1", "-pix_fmt", "rgb24", "-f", "md5", "-"});
    auto run = foundation::runProcess(args);
    EXPECT_TRUE(run.ok() && run->status.success());
    return run.ok() ? run->standardOutput : "";
}

// Pictures presented before the session's start stay in the file behind the edit.
TEST(MovieWriterPassthrough, ShowsFromZeroWhatWasPresentedThere) {
    ts::TempDir dir;
    // Half a second earlier, sample i is presented at i/30 - 1/2, so samples 0 to 14 fall before
    // the session's start.
    const Passed passed = passThrough(sources().plain, dir.file("early.mov"), MediaTime::make(-1, 2));
    auto written = MovieReader::open(passed.file);
    ASSERT_TRUE(written.ok());
    const Track track = videoTrack(*written);
    // The 15 hidden pictures are still stored, because later pictures may need them for decoding.
    EXPECT_EQ(track.sampleCount(), 45);
    EXPECT_EQ(track.contentTimeRange().start, MediaTime::zero());
    // 1.5 s of pictures less the half second before zero.
    EXPECT_EQ(track.contentTimeRange().duration, MediaTime::make(1, 1));
    const auto back = readAll(track);
    EXPECT_EQ(shownAt(track, back[15].presentationTime), MediaTime::zero());
    // Seeking 0.5 s into the source gives the picture that the copy has to show first. Equal
    // digests mean equal pixels.
    EXPECT_EQ(firstPictureDigest({"-i", passed.file.string()}),
              firstPictureDigest({"-ss", "0.5", "-i", sources().plain.string()}));
}

TEST(MovieWriterPassthrough, RefusesASampleOfAnotherDescription) {
    ts::TempDir dir;
    auto movie = MovieReader::open(sources().plain);
    ASSERT_TRUE(movie.ok());
    const Track track = videoTrack(*movie);
    auto samples = readAll(track);
    ASSERT_GE(samples.size(), 2u);
    auto writer = MovieWriter::create(dir.file("mixed.mov"), MovieFileType::quickTimeMovie, quietOptions());
    PassthroughVideoSettings settings;
    settings.format = *track.formatDescriptions().front();
    settings.timeScale = track.naturalTimeScale();
    auto lane = (*writer)->addPassthroughVideoInput(settings);
    ASSERT_TRUE(lane.ok());
    // One passed-through track already takes the place of the movie's video input.
    EXPECT_FALSE((*writer)->canAddVideoInput());
    ASSERT_TRUE((*writer)->startWriting());
    // The unchanged sample is accepted first, so the later refusal can only come from the changed
    // description.
    ASSERT_TRUE((*lane)->append(samples[0]));
    // The description is held by a shared pointer, so it is copied before the change; samples[0]
    // and the settings keep theirs.
    auto other = std::make_shared<FormatDescription>(*samples[1].format);
    // One flipped bit in the codec configuration is enough: codec and size still match, yet it is
    // another description.
    other->configuration.back() ^= 1;
    samples[1].format = other;
    EXPECT_FALSE((*lane)->append(samples[1]));
    // The refused append fails the whole writer, not just the one sample.
    EXPECT_EQ((*writer)->status(), MovieWriter::Status::failed);
    EXPECT_NE(
        (*writer)->error().value_or(foundation::Error{}).message.find("a track keeps one sample description"),
        std::string::npos)
        << (*writer)->error().value_or(foundation::Error{}).message;
}

TEST(MovieWriterPassthrough, RefusesCodecsTheContainerCannotHold) {
    ts::TempDir dir;
    auto prores = MovieReader::open(sources().prores);
    ASSERT_TRUE(prores.ok());
    PassthroughVideoSettings settings;
    settings.format = *videoTrack(*prores).formatDescriptions().front();
    // The same ProRes description that a QuickTime movie takes is refused for MPEG-4.
    auto mp4 = MovieWriter::create(dir.file("prores.mp4"), MovieFileType::mpeg4, quietOptions());
    EXPECT_FALSE((*mp4)->addPassthroughVideoInput(settings).ok());
    // Changes the codec code alone, so that is what the QuickTime writer must refuse.
    settings.format.codec = foundation::fourCharCode("mp4v");
    auto mov = MovieWriter::create(dir.file("mp4v.mov"), MovieFileType::quickTimeMovie, quietOptions());
    EXPECT_FALSE((*mov)->addPassthroughVideoInput(settings).ok());

    MovieWriterOptions options = quietOptions();
    options.testHooks.refuseEncoders = true;
    auto hooked = MovieWriter::create(dir.file("hooked.mov"), MovieFileType::quickTimeMovie, options);
    // Puts back the ProRes description after the change above. A QuickTime movie accepts it, so
    // the refusal must come from the hook.
    settings.format = *videoTrack(*prores).formatDescriptions().front();
    auto refused = (*hooked)->addPassthroughVideoInput(settings);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "The test hook refused the video track.");
}

// AAC units copied from a movie keep their bytes; the coder's priming stays behind the track's edit
// and the last unit's shortened duration ends the track, so the copy decodes to the same sound.
TEST(MovieWriterPassthrough, SoundKeepsItsUnitsAndItsPriming) {
    ts::TempDir dir;
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const auto source = ts::runFfmpeg(
            {"-f", "lavfi", "-i", audiofixtures::toneSource(0.4, 440, 0.75, channels), "-c:a", "aac"},
            dir.file("tone-" + std::to_string(channels) + ".mov"));
        auto movie = MovieReader::open(source);
        ASSERT_TRUE(movie.ok());
        const Track track = movie->tracks(MediaType::audio).front();
        ASSERT_TRUE(track.loadSamples().ok());
        // The source's edit says which part of the sound is heard; its target end is where the
        // copy has to stop.
        const auto& edit = track.segments().front().timeMapping;
        auto writer = MovieWriter::create(dir.file("copy-" + std::to_string(channels) + ".mov"),
                                          MovieFileType::quickTimeMovie, quietOptions());
        PassthroughAudioSettings settings;
        settings.format = *track.formatDescriptions().front();
        auto lane = (*writer)->addPassthroughAudioInput(settings);
        ASSERT_TRUE(lane.ok()) << lane.error().message;
        ASSERT_TRUE((*writer)->startWriting());
        (*writer)->startSession(MediaTime::zero());
        auto given = readAll(track);
        ASSERT_GT(given.size(), 30u);
        for (auto& sample : given) {
            const MediaTime shown = shownAt(track, sample.presentationTime);
            // AAC units are decoded in the order they are heard, so both times are the same. Units
            // that hold priming get times below zero.
            sample.decodeTime = sample.presentationTime = shown;
            // Cuts the duration of a unit that runs past the edit, not its bytes. A unit of 1024
            // frames shown at 1000 with the edit ending at 1500 is given a duration of 500.
            if (shown + sample.duration > edit.target.end()) sample.duration = edit.target.end() - shown;
            ASSERT_TRUE((*lane)->append(sample));
        }
        // Makes sure the source really has priming before zero; without it the test would prove
        // nothing about the edit.
        EXPECT_LT(given.front().presentationTime, MediaTime::zero());
        (*lane)->markAsFinished();
        (*writer)->finishWriting();
        ASSERT_EQ((*writer)->status(), MovieWriter::Status::completed);

        auto copy = MovieReader::open(dir.file("copy-" + std::to_string(channels) + ".mov"));
        ASSERT_TRUE(copy.ok());
        const Track copied = copy->tracks(MediaType::audio).front();
        const auto back = readAll(copied);
        ASSERT_EQ(back.size(), given.size());
        for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].data, given[i].data) << i;
        EXPECT_EQ(copied.contentTimeRange().start, MediaTime::zero());
        // The copy lasts as long as the audible part of the source, without priming or the padding
        // at the end.
        EXPECT_EQ(copied.contentTimeRange().duration, edit.target.duration);
        const auto decoded = [](const fs::path& file) {
            auto run =
                foundation::runProcess({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "md5", "-"});
            // At this log level ffmpeg writes nothing but errors, so an empty error output means
            // that the sound decoded without complaint.
            EXPECT_TRUE(run.ok() && run->status.success() && run->standardError.empty());
            return run.ok() ? run->standardOutput : "";
        };
        EXPECT_EQ(decoded(dir.file("copy-" + std::to_string(channels) + ".mov")), decoded(source));
    }

    // Only AAC passes through as sound.
    auto clip = MovieReader::open(sources().plain);
    ASSERT_TRUE(clip.ok());
    auto writer = MovieWriter::create(dir.file("refused.mov"), MovieFileType::quickTimeMovie, quietOptions());
    PassthroughAudioSettings settings;
    // A video description stands in for a format that the sound lane does not take.
    settings.format = *videoTrack(*clip).formatDescriptions().front();
    EXPECT_FALSE((*writer)->addPassthroughAudioInput(settings).ok());
}

// ---- Sound tracks that keep their timeline ----

constexpr int kRate = 48000;

// A quiet 1 kHz tone of `frames` frames with full-scale clicks at the given frames, in every channel.
std::vector<float> toneWithClicks(int64_t frames, int channels, std::vector<int64_t> clicks) {
    std::vector<float> samples(size_t(frames) * size_t(channels));
    for (int64_t i = 0; i < frames; ++i) {
        float value = 0.1f * float(std::sin(2 * M_PI * 1000.0 * double(i) / kRate));
        // A click replaces the tone's sample instead of being added, so its level is exactly 1.0,
        // ten times the tone's peak.
        if (std::find(clicks.begin(), clicks.end(), i) != clicks.end()) value = 1.0f;
        // The channels are interleaved and get the same value, so a click stays at the same frame
        // when they are mixed to mono.
        for (int c = 0; c < channels; ++c) samples[size_t(i) * size_t(channels) + size_t(c)] = value;
    }
    return samples;
}

AudioSampleBuffer block(const std::vector<float>& samples, int channels, double seconds) {
    // The time is given in ticks of the sample rate, one per frame: 100.5 s is 4824000.
    return AudioSampleBuffer::fromFloats(samples, uint32_t(channels), kRate,
                                         MediaTime::fromSeconds(seconds, kRate));
}

// Where the loudest sample lies within [from, to) seconds, in frames.
int64_t loudestFrame(const std::vector<float>& samples, double from, double to, float* level = nullptr) {
    // Both ends are held within the samples, so a window beyond the end of a short sound is empty
    // and not out of range.
    const auto begin = samples.begin() + std::min<int64_t>(int64_t(samples.size()), int64_t(from * kRate));
    const auto end = samples.begin() + std::min<int64_t>(int64_t(samples.size()), int64_t(to * kRate));
    const auto loudest =
        std::max_element(begin, end, [](float a, float b) { return std::abs(a) < std::abs(b); });
    // An empty window has no loudest sample to read, so its level is 0.
    if (level) *level = loudest == end ? 0 : std::abs(*loudest);
    // Counted from the start of the whole sound, not of the window, so it can be compared directly
    // with a time multiplied by the rate.
    return loudest - samples.begin();
}

// The parameter says whether the writer has its own writing thread. The timeline has to come out
// the same in both cases.
class MovieWriterSound : public ::testing::TestWithParam<bool> {};

TEST_P(MovieWriterSound, KeepsEachTracksTimelineAcrossGapsAndOverlaps) {
    ts::TempDir dir;
    const fs::path file = dir.file("sound.mov");
    auto writer = MovieWriter::create(file, MovieFileType::quickTimeMovie, quietOptions(GetParam()));
    ASSERT_TRUE(writer.ok());
    auto gapped = (*writer)->addAudioInput({AudioFormatType::aac, kRate, 2, 128000, 24});
    // Unlike video, a second sound track may still be added after the first.
    ASSERT_TRUE((*writer)->canAddAudioInput());
    auto overlapped = (*writer)->addAudioInput({AudioFormatType::aac, kRate, 1, 64000, 24});
    ASSERT_TRUE(gapped.ok() && overlapped.ok());
    ASSERT_TRUE((*writer)->startWriting());
    // Block times are on this clock, and the session's start becomes zero in the movie: a block at
    // 101.2 s is heard at 1.2 s.
    const MediaTime start = MediaTime::make(100, 1);  // the session's clock need not start at zero
    (*writer)->startSession(start);

    // 1 s, then 0.2 s of blocks lost, then 1 s that starts with a click.
    EXPECT_TRUE((*gapped)->append(block(toneWithClicks(kRate, 2, {}), 2, 100.0)));
    EXPECT_TRUE((*gapped)->append(block(toneWithClicks(kRate, 2, {0}), 2, 101.2)));
    // 1 s, then 1 s stamped half a second early: its first half (with a click) is dropped.
    EXPECT_TRUE((*overlapped)->append(block(toneWithClicks(kRate, 1, {}), 1, 100.0)));
    // The block covers 0.5 s to 1.5 s of the movie, and sound up to 1.0 s is already there. The
    // click at its frame 0 falls in the dropped half; the one at frame 24000 must be heard at 1.0
    // s.
    EXPECT_TRUE((*overlapped)->append(block(toneWithClicks(kRate, 1, {0, kRate / 2}), 1, 100.5)));
    // A block marked unusable is left out like a lost one.
    AudioSampleBuffer unusable = block(toneWithClicks(kRate / 10, 1, {0}), 1, 101.5);
    unusable.valid = false;
    // The append succeeds although nothing is written. If the block were used, the track would
    // last 1.6 s instead of the 1.5 s checked below.
    EXPECT_TRUE((*overlapped)->append(unusable));
    (*writer)->finishWriting();
    // Neither input was marked as finished; finishWriting completes the movie all the same.
    ASSERT_EQ((*writer)->status(), MovieWriter::Status::completed)
        << (*writer)->error().value_or(foundation::Error{}).message;

    auto movie = MovieReader::open(file);
    ASSERT_TRUE(movie.ok());
    const auto tracks = movie->tracks(MediaType::audio);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].formatDescriptions().front()->channelCount, 2u);
    EXPECT_EQ(tracks[1].formatDescriptions().front()->channelCount, 1u);
    EXPECT_EQ(tracks[0].contentTimeRange().start, MediaTime::zero());
    // 1 s of sound, 0.2 s of gap and 1 s of sound. Without the gap the track would last 2.0 s and
    // the second block would be early.
    EXPECT_NEAR(tracks[0].contentTimeRange().duration.seconds(), 2.2, 1e-6);
    EXPECT_NEAR(tracks[1].contentTimeRange().duration.seconds(), 1.5, 1e-6);

    // ffmpeg's decoding cuts the encoder's priming by the edit but keeps the last frame's padding.
    auto lasts = [](const std::vector<float>& samples, double seconds) {
        // Allows less than one AAC frame of 1024 samples beyond the expected length: 2.2 s may
        // give 105600 to 106623 samples.
        return int64_t(samples.size()) >= int64_t(seconds * kRate) &&
               int64_t(samples.size()) < int64_t(seconds * kRate) + 1024;
    };
    const auto first = audiofixtures::decodeSoundToMono(file, 0);
    EXPECT_TRUE(lasts(first, 2.2)) << first.size();
    float gapLevel = 0;
    // Stays 10 ms inside the gap, because lossy coding spreads a little sound across its edges.
    loudestFrame(first, 1.01, 1.19, &gapLevel);
    EXPECT_LT(gapLevel, 0.01f) << "the lost blocks are silence";
    // The click that opens the second block belongs at frame 57600; two frames are allowed for the
    // coding.
    EXPECT_NEAR(double(loudestFrame(first, 1.1, 1.4)), 1.2 * kRate, 2);

    const auto second = audiofixtures::decodeSoundToMono(file, 1);
    EXPECT_TRUE(lasts(second, 1.5)) << second.size();
    float droppedLevel = 0;
    loudestFrame(second, 0.4, 0.6, &droppedLevel);
    // The tone peaks at about 0.1 and a click at 1.0, so 0.2 separates the two.
    EXPECT_LT(droppedLevel, 0.2f) << "the overlapping half is not written";
    EXPECT_NEAR(double(loudestFrame(second, 0.9, 1.1)), 1.0 * kRate, 2);
}

INSTANTIATE_TEST_SUITE_P(Threads, MovieWriterSound, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ownWritingThread" : "callersThread"; });

// With a writing thread of its own, appends return before the encoding; the input says it is not
// ready while more than 2 s of sound wait, and readiness is announced from the writing thread.
TEST(MovieWriterThread, QueuesAppendsAndAnnouncesReadinessFromItsThread) {
    ts::TempDir dir;
    auto writer =
        MovieWriter::create(dir.file("queued.mov"), MovieFileType::quickTimeMovie, quietOptions(true));
    ASSERT_TRUE(writer.ok());
    // The handler runs on more than one thread, so the set it fills is locked here and where it is
    // read.
    std::mutex mutex;
    std::set<std::thread::id> announcers;
    (*writer)->setReadinessHandler([&] {
        std::lock_guard lock(mutex);
        announcers.insert(std::this_thread::get_id());
    });
    auto sound = (*writer)->addAudioInput({AudioFormatType::aac, kRate, 2, 128000, 24});
    ASSERT_TRUE(sound.ok() && (*writer)->startWriting());
    (*writer)->startSession(MediaTime::zero());
    EXPECT_TRUE((*sound)->isReadyForMoreMediaData());
    // Far more than the 2 s limit in a single append, so the input reports not ready straight
    // afterwards.
    const auto twenty = toneWithClicks(20 * kRate, 2, {});
    ASSERT_TRUE((*sound)->append(block(twenty, 2, 0)));
    EXPECT_FALSE((*sound)->isReadyForMoreMediaData()) << "20 s wait to be encoded";
    (*sound)->markAsFinished();
    (*writer)->finishWriting();
    ASSERT_EQ((*writer)->status(), MovieWriter::Status::completed)
        << (*writer)->error().value_or(foundation::Error{}).message;
    std::lock_guard lock(mutex);
    // At least two different threads must have called the handler, so the caller's thread cannot
    // be the only one.
    EXPECT_GT(announcers.size(), 1u) << "the writing thread announces too";
    auto movie = MovieReader::open(dir.file("queued.mov"));
    ASSERT_TRUE(movie.ok());
    // The sound still waiting when finishWriting was called is written too, so the full 20 s are
    // there.
    EXPECT_NEAR(movie->tracks(MediaType::audio).front().contentTimeRange().duration.seconds(), 20.0, 1e-6);

    // A refusal found on the writing thread reaches the caller through the next append.
    auto refusing =
        MovieWriter::create(dir.file("refused.mov"), MovieFileType::quickTimeMovie, quietOptions(true));
    auto stereo = (*refusing)->addAudioInput({AudioFormatType::aac, kRate, 2, 128000, 24});
    ASSERT_TRUE(stereo.ok() && (*refusing)->startWriting());
    std::vector<float> block100(200, 0.f);
    // 200 floats are 100 stereo frames, so this block fills frames 0 to 99 and the next one must
    // start at 100.
    EXPECT_TRUE((*stereo)->append(block100, 100, 0));
    (void)(*stereo)->append(block100, 100, 150);  // does not follow: refused on the writing thread
    (*refusing)->finishWriting();
    // The result of the append at 150 is ignored because the block may still be queued when it
    // returns. Once finishWriting is done, the failure has to show.
    EXPECT_EQ((*refusing)->status(), MovieWriter::Status::failed);
    // Blocks placed by frame number must join exactly. A gap is refused here, while the timed
    // blocks of the test above have theirs filled with silence.
    EXPECT_EQ((*refusing)->error().value_or(foundation::Error{}).message,
              "A sound block at 150 does not follow the sound before it, which ends at 100.");
    // Frame 100 would have been the right place, so this is refused because the writer has already
    // failed.
    EXPECT_FALSE((*stereo)->append(block100, 100, 100));
}

TEST(MovieWriterSoundBlocks, RefusesBlocksThatDoNotFitAndTheHookedBlock) {
    ts::TempDir dir;
    {
        auto writer =
            MovieWriter::create(dir.file("rate.mov"), MovieFileType::quickTimeMovie, quietOptions());
        auto sound = (*writer)->addAudioInput({AudioFormatType::aac, kRate, 2, 128000, 24});
        ASSERT_TRUE(sound.ok() && (*writer)->startWriting());
        std::vector<float> mono(480, 0.f);
        // One channel for a track of two: the rate and sample format match, and the channel count
        // alone makes the block unfit.
        EXPECT_FALSE((*sound)->append(block(mono, 1, 0)));
        EXPECT_EQ(
            (*writer)->error().value_or(foundation::Error{}).message,
            "A sound block of 1 ch, 48000 Hz, float32 interleaved does not fit the sound track of 2 ch, "
            "48000 Hz, float32 interleaved.");
    }
    MovieWriterOptions options = quietOptions();
    options.testHooks.failAfterSoundBlocks = 3;
    auto writer = MovieWriter::create(dir.file("hook.mov"), MovieFileType::quickTimeMovie, options);
    auto sound = (*writer)->addAudioInput({AudioFormatType::aac, kRate, 1, 64000, 24});
    ASSERT_TRUE(sound.ok() && (*writer)->startWriting());
    const std::vector<float> samples(480, 0.f);
    // 480 frames are 10 ms, so the blocks at 0, 0.01 and 0.02 s join without a gap.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE((*sound)->append(block(samples, 1, i * 0.01)));
    // The fourth block follows on just as well, so the hook is the reason it is refused.
    EXPECT_FALSE((*sound)->append(block(samples, 1, 0.03)));
    EXPECT_EQ((*writer)->status(), MovieWriter::Status::failed);
    EXPECT_EQ((*writer)->error().value_or(foundation::Error{}).message,
              "The test hook stopped the movie after 3 sound blocks.");
}

}  // namespace
}  // namespace kiv::media
