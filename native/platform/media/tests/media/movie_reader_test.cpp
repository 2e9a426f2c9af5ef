#include "kiv/media/movie_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/media/iso_bmff.hpp"
#include "kiv/media/media_probe.hpp"
#include "movie_fixtures.hpp"

namespace kiv::media {
namespace {
using foundation::AffineTransform;
using foundation::fourCharCode;
using foundation::MediaTime;
using testing::ProbedPacket;
namespace fs = std::filesystem;
namespace ts = kiv::testsupport;

struct ReaderFixtures {
    ts::TempDir dir;
    fs::path h264, hevc, prores, edited, rotated, hlg, audio, negativeOffsets, compact;
    // With sound, and the same remuxed into fragments (a key frame starts each).
    fs::path withSound, fragmented;
    // 1.5 s at 30 fps without and with B-frames, for the limits of a sample iterator.
    fs::path plain, bframes;
    fs::path soundBehindGap, noEditList;
};

// The clip with its chunk offsets as 64-bit values ('co64') and its sample sizes as 16-bit ones
// ('stz2'), which ffmpeg writes only for files too large for a test.
void writeCompactTables(const fs::path& source, const fs::path& output) {
    auto bytes = testing::readFileBytes(source);
    const std::vector<std::string> stbl{"moov", "trak", "mdia", "minf", "stbl"};
    auto at = [&](const char* box) {
        auto path = stbl;
        path.push_back(box);
        return path;
    };
    const auto stco = testing::findBoxPayload(bytes, at("stco"));
    const auto stsz = testing::findBoxPayload(bytes, at("stsz"));
    ASSERT_TRUE(stco && stsz);
    ASSERT_EQ(testing::getU32(bytes, *stsz + 4), 0u) << "expected a table of sizes";
    std::vector<uint8_t> offsets(bytes.begin() + long(*stco), bytes.begin() + long(*stco + 8));
    for (uint32_t i = 0, n = testing::getU32(bytes, *stco + 4); i < n; ++i) {
        testing::appendU32(offsets, 0);
        testing::appendU32(offsets, testing::getU32(bytes, *stco + 8 + 4 * i));
    }
    std::vector<uint8_t> sizes{0, 0, 0, 0, 0, 0, 0, 16};
    const uint32_t count = testing::getU32(bytes, *stsz + 8);
    testing::appendU32(sizes, count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t size = testing::getU32(bytes, *stsz + 12 + 4 * i);
        ASSERT_LT(size, 65536u);
        sizes.push_back(uint8_t(size >> 8));
        sizes.push_back(uint8_t(size));
    }
    // The later box first, so the other stays where it was found.
    testing::replaceBoxPayload(bytes, at("stco"), offsets);
    std::copy_n("co64", 4, bytes.begin() + long(*testing::findBoxPayload(bytes, at("stco")) - 4));
    testing::replaceBoxPayload(bytes, at("stsz"), sizes);
    std::copy_n("stz2", 4, bytes.begin() + long(*testing::findBoxPayload(bytes, at("stsz")) - 4));
    testing::writeFileBytes(output, bytes);
}

// Made once for all tests of this program: ffmpeg runs are the slow part.
ReaderFixtures& readerFixtures() {
    static const std::unique_ptr<ReaderFixtures> kMade = [] {
        auto f = std::make_unique<ReaderFixtures>();
        f->h264 = ts::makeClip(f->dir.file("h264.mp4"),
                               testing::clipOptions(1.0, "libx264", {"-bf", "2", "-g", "12"}));
        f->hevc =
            ts::makeClip(f->dir.file("hevc.mp4"), testing::clipOptions(0.5, "libx265", {"-tag:v", "hvc1"}));
        f->prores = ts::makeClip(f->dir.file("prores.mov"), testing::clipOptions(0.5, "prores_ks"));
        // An empty edit of half a second before the media, whose own edit starts past the B-frame delay.
        f->edited = ts::runFfmpeg({"-itsoffset", "0.5", "-i", f->h264.string(), "-c", "copy"},
                                  f->dir.file("edited.mov"));
        // ffmpeg 5.1 takes a rotation only as stream metadata when copying.
        f->rotated = ts::runFfmpeg({"-i", f->h264.string(), "-c", "copy", "-metadata:s:v", "rotate=90"},
                                   f->dir.file("rotated.mov"));
        f->hlg = ts::makeClip(f->dir.file("hlg.mov"),
                              testing::clipOptions(0.2, "libx265",
                                                   {"-color_trc", "arib-std-b67", "-color_primaries",
                                                    "bt2020", "-colorspace", "bt2020nc"}));
        f->audio = ts::makeTone(f->dir.file("tone.m4a"), 0.5, 48000, 2, 440.0, {"-c:a", "aac"});
        // Composition offsets below zero need a version 1 'ctts'.
        f->negativeOffsets = ts::makeClip(
            f->dir.file("negative.mp4"),
            testing::clipOptions(0.5, "libx264", {"-bf", "2", "-movflags", "+negative_cts_offsets"}));
        f->compact = f->dir.file("compact.mp4");
        writeCompactTables(f->h264, f->compact);
        f->withSound = ts::makeClip(f->dir.file("sound.mp4"),
                                    testing::clipOptions(1.0, "libx264", {"-bf", "2", "-g", "12"}, true));
        f->fragmented = ts::runFfmpeg(
            {"-i", f->withSound.string(), "-c", "copy", "-movflags", "frag_keyframe+empty_moov"},
            f->dir.file("fragmented.mp4"));
        f->plain = ts::makeClip(f->dir.file("plain.mp4"), testing::clipOptions(1.5, "libx264", {"-bf", "0"}));
        f->bframes = ts::makeClip(f->dir.file("bframes.mp4"),
                                  testing::clipOptions(1.5, "libx264", {"-bf", "2", "-g", "12"}));
        // Linear PCM, so that no encoder delay moves the edit.
        const fs::path pcm =
            ts::makeTone(f->dir.file("pcm.mov"), 0.5, 48000, 2, 440.0, {"-c:a", "pcm_s16le"});
        f->soundBehindGap =
            ts::runFfmpeg({"-itsoffset", "0.5", "-i", pcm.string(), "-c", "copy"}, f->dir.file("gap.mov"));
        f->noEditList = ts::runFfmpeg({"-i", f->h264.string(), "-c", "copy", "-use_editlist", "0"},
                                      f->dir.file("no_edits.mp4"));
        return f;
    }();
    return *kMade;
}

Track firstVideoTrack(const MovieReader& movie) {
    auto tracks = movie.tracks(MediaType::video);
    EXPECT_FALSE(tracks.empty());
    return tracks.front();
}

struct ClipCase {
    const char* name;
    fs::path ReaderFixtures::*file;
    const char* codec;
    uint32_t configuration;
};

class StoredTimes : public ::testing::TestWithParam<ClipCase> {};

// Every sample's stored times, size, position and sync flag agree with ffprobe, in decode order,
// and presentation order is the order of presentation times.
TEST_P(StoredTimes, MatchWhatTheFixtureWasMadeWith) {
    const fs::path file = readerFixtures().*GetParam().file;
    auto movie = MovieReader::open(file);
    ASSERT_TRUE(movie.ok()) << movie.error().message;
    const Track track = firstVideoTrack(*movie);
    const auto probed = testing::probePackets(file);
    ASSERT_FALSE(probed.empty());
    ASSERT_EQ(track.sampleCount(), int64_t(probed.size()));
    EXPECT_EQ(track.formatDescriptions().size(), 1u);
    const FormatDescription& format = *track.formatDescriptions().front();
    EXPECT_EQ(foundation::fourCharCodeText(format.codec), GetParam().codec);
    EXPECT_EQ(format.configurationType, GetParam().configuration);
    EXPECT_EQ(format.configuration.empty(), GetParam().configuration == 0);
    EXPECT_EQ(format.width, 64);
    EXPECT_EQ(format.height, 48);

    auto cursor = track.makeCursorAtFirstSampleInDecodeOrder();
    ASSERT_TRUE(cursor);
    const int32_t scale = track.naturalTimeScale();
    for (size_t i = 0; i < probed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cursor->decodeIndex(), int64_t(i));
        // ffprobe moves decode times back by the most negative composition offset; ours are as stored,
        // starting at zero.
        EXPECT_EQ(cursor->decodeTimeStamp(), MediaTime::make(probed[i].dts - probed[0].dts, scale));
        EXPECT_EQ(cursor->presentationTimeStamp(), MediaTime::make(probed[i].pts, scale));
        EXPECT_EQ(cursor->currentSampleDuration(), MediaTime::make(probed[i].duration, scale));
        EXPECT_EQ(cursor->isFullSync(), probed[i].key);
        EXPECT_EQ(cursor->storageSize(), probed[i].size);
        EXPECT_EQ(cursor->storageOffset(), probed[i].position);
        EXPECT_EQ(*cursor->formatDescription(), format);
        EXPECT_EQ(cursor->stepInDecodeOrder(1), i + 1 < probed.size() ? 1 : 0);
    }

    std::vector<int64_t> shown;
    for (const auto& p : probed) shown.push_back(p.pts);
    std::sort(shown.begin(), shown.end());
    auto inOrder = track.makeCursor(MediaTime::negativeInfinity());
    ASSERT_TRUE(inOrder);
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(inOrder->presentationTimeStamp(), MediaTime::make(shown[i], scale)) << i;
        EXPECT_EQ(inOrder->presentationIndex(), int64_t(i));
        inOrder->stepInPresentationOrder(1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, StoredTimes,
    ::testing::Values(ClipCase{"h264_bframes", &ReaderFixtures::h264, "avc1", fourCharCode("avcC")},
                      ClipCase{"hevc", &ReaderFixtures::hevc, "hvc1", fourCharCode("hvcC")},
                      ClipCase{"prores", &ReaderFixtures::prores, "apch", 0},
                      ClipCase{"edited", &ReaderFixtures::edited, "avc1", fourCharCode("avcC")},
                      ClipCase{"negative_offsets", &ReaderFixtures::negativeOffsets, "avc1",
                               fourCharCode("avcC")},
                      ClipCase{"compact_tables", &ReaderFixtures::compact, "avc1", fourCharCode("avcC")},
                      ClipCase{"fragmented", &ReaderFixtures::fragmented, "avc1", fourCharCode("avcC")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SampleCursor, PlacedAtATimeLandsOnTheLastSampleShownAtOrBeforeIt) {
    auto movie = MovieReader::open(readerFixtures().h264);
    ASSERT_TRUE(movie.ok());
    const Track track = firstVideoTrack(*movie);
    const int32_t scale = track.naturalTimeScale();
    auto probed = testing::probePackets(readerFixtures().h264);
    std::sort(probed.begin(), probed.end(),
              [](const ProbedPacket& a, const ProbedPacket& b) { return a.pts < b.pts; });
    for (size_t i = 0; i < probed.size(); ++i) {
        const int64_t pts = probed[i].pts;
        // At the sample's own time, just before the next one, and in another time scale.
        for (const MediaTime t :
             {MediaTime::make(pts, scale), MediaTime::make(pts + probed[i].duration - 1, scale),
              MediaTime::make(pts * 1000 + 1, scale * 1000)}) {
            auto cursor = track.makeCursor(t);
            ASSERT_TRUE(cursor);
            EXPECT_EQ(cursor->presentationTimeStamp(), MediaTime::make(pts, scale)) << i;
        }
    }
    // Before the first sample: the first; past the end: the last; no time at all: nothing.
    EXPECT_EQ(track.makeCursor(MediaTime::make(-5, 1))->presentationIndex(), 0);
    EXPECT_EQ(track.makeCursor(MediaTime::make(3600, 1))->presentationIndex(), track.sampleCount() - 1);
    EXPECT_EQ(track.makeCursor(MediaTime::positiveInfinity())->presentationIndex(), track.sampleCount() - 1);
    EXPECT_FALSE(track.makeCursor(MediaTime::invalid()));
}

TEST(SampleCursor, SteppingPastEitherEndReportsTheStepsTaken) {
    auto movie = MovieReader::open(readerFixtures().h264);
    ASSERT_TRUE(movie.ok());
    const Track track = firstVideoTrack(*movie);
    const int64_t n = track.sampleCount();
    ASSERT_EQ(n, 30);
    auto first = *track.makeCursorAtFirstSampleInDecodeOrder();
    auto last = *track.makeCursorAtLastSampleInDecodeOrder();
    EXPECT_EQ(last.decodeIndex(), n - 1);

    struct Step {
        int64_t start;  // decode index
        bool presentation;
        int64_t count;
        int64_t taken;
    };
    const Step steps[] = {
        {0, false, -1, 0},
        {0, false, -100, 0},
        {0, false, n + 5, n - 1},
        {n - 1, false, 1, 0},
        {10, false, -4, -4},
        {10, false, std::numeric_limits<int64_t>::max(), n - 11},
        {10, false, std::numeric_limits<int64_t>::min(), -10},
        {0, true, -1, 0},
        {0, true, n, n - 1},
        {n - 1, true, 3, 0},
        {5, true, 0, 0},
    };
    for (const Step& s : steps) {
        SampleCursor c = first;
        c.stepInDecodeOrder(s.start);
        const int64_t before = s.presentation ? c.presentationIndex() : c.decodeIndex();
        const int64_t taken =
            s.presentation ? c.stepInPresentationOrder(s.count) : c.stepInDecodeOrder(s.count);
        if (!s.presentation || s.start == 0 || s.count == 0) {
            EXPECT_EQ(taken, s.taken) << s.start << " " << s.count;
        }
        const int64_t after = s.presentation ? c.presentationIndex() : c.decodeIndex();
        EXPECT_EQ(after - before, taken);
        EXPECT_GE(after, 0);
        EXPECT_LT(after, n);
    }
    // The last sample in presentation order cannot move forward however it got there.
    auto end = *track.makeCursor(MediaTime::positiveInfinity());
    EXPECT_EQ(end.stepInPresentationOrder(1), 0);
    EXPECT_EQ(end.stepInPresentationOrder(-n), -(n - 1));

    SampleCursor a = first, b = first;
    b.stepInDecodeOrder(2);
    EXPECT_EQ(a.comparePositionInDecodeOrder(b), -1);
    EXPECT_EQ(b.comparePositionInDecodeOrder(a), 1);
    b.stepInDecodeOrder(-2);
    EXPECT_EQ(a.comparePositionInDecodeOrder(b), 0);
}

TEST(MovieReader, ReadsTheEditListAndTimeScales) {
    auto movie = MovieReader::open(readerFixtures().edited);
    ASSERT_TRUE(movie.ok()) << movie.error().message;
    EXPECT_EQ(movie->timeScale(), 1000);
    const Track track = firstVideoTrack(*movie);
    EXPECT_EQ(track.naturalTimeScale(), 15360);
    EXPECT_TRUE(track.isEnabled());
    EXPECT_NEAR(track.nominalFrameRate(), 30.0, 1e-9);
    const auto& segments = track.segments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_TRUE(segments[0].isEmpty);
    EXPECT_FALSE(segments[0].timeMapping.source.start.isValid());
    EXPECT_EQ(segments[0].timeMapping.target.start, MediaTime::zero());
    EXPECT_EQ(segments[0].timeMapping.target.duration, MediaTime::make(1, 2));
    EXPECT_FALSE(segments[1].isEmpty);
    // The media edit starts at the first presented sample, two frames of B-frame delay in.
    const auto probed = testing::probePackets(readerFixtures().edited);
    int64_t firstShown = probed.front().pts;
    for (const auto& p : probed) firstShown = std::min(firstShown, p.pts);
    EXPECT_EQ(segments[1].timeMapping.source.start, MediaTime::make(firstShown, 15360));
    EXPECT_EQ(segments[1].timeMapping.source.duration, MediaTime::make(1, 1));
    EXPECT_EQ(segments[1].timeMapping.target.start, MediaTime::make(1, 2));
    EXPECT_EQ(segments[1].timeMapping.target.duration, MediaTime::make(1, 1));
    EXPECT_EQ(track.timeRange().duration, MediaTime::make(3, 2));

    // A track whose one edit shows all of its media from the start.
    auto prores = MovieReader::open(readerFixtures().prores);
    ASSERT_TRUE(prores.ok());
    const auto& whole = firstVideoTrack(*prores).segments();
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].timeMapping.source.start, MediaTime::zero());
}

TEST(MovieReader, ReadsWhereATracksContentStartsAndTheImplicitEdit) {
    // The empty edit counts toward the track's range but not toward what it shows.
    auto edited = MovieReader::open(readerFixtures().edited);
    ASSERT_TRUE(edited.ok());
    const Track video = firstVideoTrack(*edited);
    EXPECT_EQ(video.timeRange().start, MediaTime::zero());
    EXPECT_EQ(video.contentTimeRange().start, MediaTime::make(1, 2));
    EXPECT_EQ(video.contentTimeRange().end(), MediaTime::make(3, 2));

    auto delayed = MovieReader::open(readerFixtures().soundBehindGap);
    ASSERT_TRUE(delayed.ok()) << delayed.error().message;
    const auto sound = delayed->tracks(MediaType::audio);
    ASSERT_EQ(sound.size(), 1u);
    ASSERT_EQ(sound[0].segments().size(), 2u);
    EXPECT_TRUE(sound[0].segments()[0].isEmpty);
    EXPECT_EQ(sound[0].timeRange().start, MediaTime::zero());
    EXPECT_EQ(sound[0].contentTimeRange().start, MediaTime::make(1, 2));

    // Without an edit list, one edit shows all of the media at its own time.
    auto bare = MovieReader::open(readerFixtures().noEditList);
    ASSERT_TRUE(bare.ok());
    const Track track = firstVideoTrack(*bare);
    ASSERT_EQ(track.segments().size(), 1u);
    const EditSegment& only = track.segments()[0];
    EXPECT_FALSE(only.isEmpty);
    const foundation::MediaTimeRange whole{MediaTime::make(0, track.naturalTimeScale()),
                                           track.mediaDuration()};
    for (const auto& range : {only.timeMapping.source, only.timeMapping.target, track.contentTimeRange()}) {
        EXPECT_EQ(range.start, whole.start);
        EXPECT_EQ(range.duration, whole.duration);
    }
    EXPECT_EQ(track.mediaDuration(), MediaTime::make(1, 1));
}

TEST(MovieReader, ReadsTheChannelsOfEachSoundTrack) {
    ts::TempDir dir;
    for (const int channels : {1, 2, 6}) {
        SCOPED_TRACE(channels);
        const fs::path file = ts::makeTone(dir.file(std::to_string(channels) + ".m4a"), 0.2, 48000, channels,
                                           440.0, {"-c:a", "aac"});
        auto movie = MovieReader::open(file);
        ASSERT_TRUE(movie.ok()) << movie.error().message;
        const auto sound = movie->tracks(MediaType::audio);
        ASSERT_EQ(sound.size(), 1u);
        EXPECT_EQ(sound[0].formatDescriptions().front()->channelCount, uint32_t(channels));
    }
}

// The fragments hold the same samples as the movie they were remuxed from, in every track.
TEST(MovieReader, ReadsTheSamplesOfAFragmentedMovie) {
    auto whole = MovieReader::open(readerFixtures().withSound);
    auto fragmented = MovieReader::open(readerFixtures().fragmented);
    ASSERT_TRUE(whole.ok() && fragmented.ok()) << fragmented.error().message;
    ASSERT_EQ(fragmented->tracks().size(), 2u);
    for (size_t t = 0; t < 2; ++t) {
        SCOPED_TRACE(t);
        const Track& a = whole->tracks()[t];
        const Track& b = fragmented->tracks()[t];
        ASSERT_EQ(a.mediaType(), b.mediaType());
        ASSERT_GT(a.sampleCount(), 1);
        ASSERT_EQ(b.sampleCount(), a.sampleCount());
        // The remux stores the sound's first and last durations its own way; the pictures' are kept.
        const bool video = a.mediaType() == MediaType::video;
        if (video) {
            EXPECT_EQ(b.mediaDuration(), a.mediaDuration());
        }
        SampleIterator left(a), right(b);
        // Times are compared as durations and differences: a fragment's decode times may start
        // elsewhere than the table's.
        for (int64_t i = 0; i < a.sampleCount(); ++i) {
            auto x = left.next();
            auto y = right.next();
            ASSERT_TRUE(x.ok() && y.ok() && x->has_value() && y->has_value()) << y.error().message;
            const CompressedSample& p = **x;
            const CompressedSample& q = **y;
            EXPECT_EQ(p.data, q.data) << i;
            if (video) {
                EXPECT_EQ(p.duration, q.duration) << i;
            }
            EXPECT_EQ(p.isFullSync, q.isFullSync) << i;
            EXPECT_EQ(p.presentationTime - p.decodeTime, q.presentationTime - q.decodeTime) << i;
            EXPECT_EQ(*p.format, *q.format);
        }
        EXPECT_FALSE(right.next()->has_value());
    }
    const Track video = firstVideoTrack(*fragmented);
    EXPECT_NEAR(video.nominalFrameRate(), 30.0, 1e-9);
    EXPECT_NEAR(fragmented->duration().seconds(), 1.0, 0.1);
    EXPECT_NEAR(video.contentTimeRange().duration.seconds(), 1.0, 1e-9);
}

// A movie of one-sample fragments has a run of samples for each sample: reading it copies the list
// of samples a bounded number of times, not once a run (which grew with the square of the count).
TEST(MovieReader, ReadsManyFragmentsWithoutCopyingTheSampleListForEach) {
    ts::TempDir dir;
    const auto movie = ts::makeClip(
        dir.file("fragments.mp4"),
        ts::quickClip(16, 16, 20.0, "100",
                      {"-g", "100", "-movflags", "frag_every_frame+empty_moov+default_base_moof"}));
    int64_t samples = 0;
    const auto allocated = ts::heapAllocatedDuring([&] {
        auto reader = MovieReader::open(movie);
        if (!reader.ok()) return false;
        samples = firstVideoTrack(*reader).sampleCount();
        return true;
    });
    if (!allocated) GTEST_SKIP() << "Only the address sanitizer's allocator counts what it hands out.";
    ASSERT_EQ(samples, 2000);
    // A fragment's own boxes and entries take a few hundred bytes; a copy of the list for each run
    // would take some 56 kB a sample on average.
    EXPECT_LT(*allocated / size_t(samples), 4096u) << *allocated << " bytes";
}

// A fragmented movie's edit list is written before its length is known: an edit stored without one
// (0, or all ones in either version) shows the rest of its media, to the end of its last picture,
// tick for tick; one whose length does not fit the media's clock is damaged timing.
TEST(MovieReader, AnEditWithoutALengthInAFragmentedMovieShowsTheRestOfItsMedia) {
    ts::TempDir dir;
    // 60 pictures of 512 ticks of 1/15360 s, reordered: the last two are shown past the end of the
    // summed durations.
    const auto movie = ts::makeClip(dir.file("fragmented.mp4"),
                                    testing::clipOptions(2.0, "libx264", ts::fragmentedWithEditList()));
    auto bytes = testing::readFileBytes(movie);
    const auto elst = testing::findBoxPayload(bytes, {"moov", "trak", "edts", "elst"});
    ASSERT_TRUE(elst);
    ASSERT_EQ(testing::getU32(bytes, *elst + 8), 0u) << "one edit without a length";
    const int32_t start = int32_t(testing::getU32(bytes, *elst + 12));
    ASSERT_GT(start, 0) << "an edit that starts at the first picture shown";
    const auto ones = dir.file("ones.mp4");
    ts::replaceEditList(bytes, {{0xFFFFFFFF, start, 1}});
    testing::writeFileBytes(ones, bytes);
    constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
    const struct {
        fs::path file;
        std::optional<std::string> error;
    } cases[] = {
        {movie, std::nullopt},
        {ones, std::nullopt},
        {ts::withWideEditList(movie, dir.file("wide.mp4"), {{~uint64_t(0), start}}), std::nullopt},
        {ts::withWideEditList(movie, dir.file("long.mp4"), {{uint64_t(kMost), start}}),
         "The movie file is damaged: the edit list overflows."},
        {ts::withWideEditList(movie, dir.file("after.mp4"), {{0, start}, {uint64_t(kMost) - 1000, -1}}),
         "The movie file is damaged: the edit list overflows."},
    };
    const MediaTime whole = MediaTime::make(60 * 512, 15360);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        // The probe answers as the reader reads.
        auto reader = MovieReader::open(c.file);
        auto probed = probeMedia(c.file);
        if (c.error) {
            ASSERT_FALSE(reader.ok() || probed.ok());
            EXPECT_EQ(reader.error().message, *c.error);
            EXPECT_EQ(probed.error().message, *c.error);
            continue;
        }
        ASSERT_TRUE(probed.ok()) << probed.error().message;
        EXPECT_EQ(probed->duration, whole) << probed->duration.seconds();
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        const Track track = firstVideoTrack(*reader);
        ASSERT_EQ(track.segments().size(), 1u);
        const TimeMapping& edit = track.segments()[0].timeMapping;
        EXPECT_EQ(edit.source.start, MediaTime::make(start, 15360));
        EXPECT_EQ(edit.source.duration, whole);
        EXPECT_EQ(edit.target.start, MediaTime::zero());
        EXPECT_EQ(edit.target.duration, whole) << edit.target.duration.seconds();
        EXPECT_EQ(reader->duration(), whole) << reader->duration().seconds();
    }
}

TEST(MovieReader, ReadsTheTrackMatrix) {
    // ffmpeg writes its rotation as a quarter turn without translation.
    auto rotated = MovieReader::open(readerFixtures().rotated);
    ASSERT_TRUE(rotated.ok()) << rotated.error().message;
    const AffineTransform quarter = firstVideoTrack(*rotated).preferredTransform();
    EXPECT_EQ(quarter.a, 0);
    EXPECT_EQ(quarter.d, 0);
    EXPECT_EQ(std::abs(quarter.b), 1);
    EXPECT_EQ(quarter.c, -quarter.b);

    // An exact matrix with a translation, and the enabled flag cleared, written into the header.
    auto bytes = testing::readFileBytes(readerFixtures().h264);
    const auto tkhd = testing::findBoxPayload(bytes, {"moov", "trak", "tkhd"});
    ASSERT_TRUE(tkhd);
    ASSERT_EQ(bytes[*tkhd], 0) << "version 0 header expected";
    bytes[*tkhd + 3] &= uint8_t(~1u);
    const size_t matrix = *tkhd + 40;
    const uint32_t values[9] = {0, 0x10000, 0, 0xFFFF0000u, 0, 0, 48u << 16, 0, 0x40000000};
    for (size_t i = 0; i < 9; ++i) testing::putU32(bytes, matrix + 4 * i, values[i]);
    ts::TempDir dir;
    testing::writeFileBytes(dir.file("patched.mp4"), bytes);
    auto patched = MovieReader::open(dir.file("patched.mp4"));
    ASSERT_TRUE(patched.ok()) << patched.error().message;
    const Track track = firstVideoTrack(*patched);
    EXPECT_EQ(track.preferredTransform(), (AffineTransform{0, 1, -1, 0, 48, 0}));
    EXPECT_FALSE(track.isEnabled());
    EXPECT_EQ(track.naturalSize(), (foundation::Size{64, 48}));
}

TEST(MovieReader, ReadsSeveralSampleDescriptionsInOneTrack) {
    // The clip's one chunk is split in two, and the second chunk given a second description: a copy
    // of the first with another width.
    auto bytes = testing::readFileBytes(readerFixtures().h264);
    const std::vector<std::string> stbl{"moov", "trak", "mdia", "minf", "stbl"};
    auto at = [&](const char* box) {
        auto path = stbl;
        path.push_back(box);
        return path;
    };
    const auto stsd = testing::findBoxPayload(bytes, at("stsd"));
    const auto stsz = testing::findBoxPayload(bytes, at("stsz"));
    const auto stco = testing::findBoxPayload(bytes, at("stco"));
    ASSERT_TRUE(stsd && stsz && stco);
    ASSERT_LT(testing::getU32(bytes, *stco + 8), *testing::findBoxPayload(bytes, {"moov"}))
        << "expected the movie header after the sample data";
    const uint32_t count = testing::getU32(bytes, *stsz + 8);
    const uint32_t split = 12;
    uint32_t firstChunkBytes = 0;
    for (uint32_t i = 0; i < split; ++i) firstChunkBytes += testing::getU32(bytes, *stsz + 12 + 4 * i);
    const uint32_t chunkStart = testing::getU32(bytes, *stco + 8);

    const size_t entry = *stsd + 8;
    const size_t entrySize = testing::getU32(bytes, entry);
    std::vector<uint8_t> second(bytes.begin() + long(entry), bytes.begin() + long(entry + entrySize));
    second[8 + 24] = 0;
    second[8 + 25] = 32;  // width
    std::vector<uint8_t> descriptions(bytes.begin() + long(*stsd), bytes.begin() + long(entry + entrySize));
    testing::putU32(descriptions, 4, 2);
    descriptions.insert(descriptions.end(), second.begin(), second.end());
    std::vector<uint8_t> chunks{0, 0, 0, 0};
    testing::appendU32(chunks, 2);
    testing::appendU32(chunks, chunkStart);
    testing::appendU32(chunks, chunkStart + firstChunkBytes);
    std::vector<uint8_t> runs{0, 0, 0, 0};
    testing::appendU32(runs, 2);
    for (uint32_t v : {1u, split, 1u, 2u, count - split, 2u}) testing::appendU32(runs, v);
    // Later boxes first, so the offsets found above stay right.
    testing::replaceBoxPayload(bytes, at("stco"), chunks);
    testing::replaceBoxPayload(bytes, at("stsc"), runs);
    testing::replaceBoxPayload(bytes, at("stsd"), descriptions);
    ts::TempDir dir;
    testing::writeFileBytes(dir.file("two.mp4"), bytes);

    auto movie = MovieReader::open(dir.file("two.mp4"));
    ASSERT_TRUE(movie.ok()) << movie.error().message;
    const Track track = firstVideoTrack(*movie);
    ASSERT_EQ(track.formatDescriptions().size(), 2u);
    EXPECT_EQ(track.formatDescriptions()[1]->width, 32);
    EXPECT_EQ(track.formatDescriptions()[1]->configuration, track.formatDescriptions()[0]->configuration);
    auto cursor = *track.makeCursorAtFirstSampleInDecodeOrder();
    const auto original = testing::probePackets(readerFixtures().h264);
    const auto whole = testing::readFileBytes(readerFixtures().h264);
    do {
        const size_t i = size_t(cursor.decodeIndex());
        EXPECT_EQ(cursor.formatDescription(), track.formatDescriptions()[i < split ? 0 : 1]) << i;
        EXPECT_EQ(cursor.storageOffset(), original[i].position) << i;
        auto data = cursor.readData();
        ASSERT_TRUE(data.ok());
        EXPECT_TRUE(std::equal(data->begin(), data->end(), whole.begin() + long(original[i].position)));
    } while (cursor.stepInDecodeOrder(1) == 1);
}

TEST(MovieReader, ReadsColourTagsAndTheTransferFunction) {
    auto movie = MovieReader::open(readerFixtures().hlg);
    ASSERT_TRUE(movie.ok()) << movie.error().message;
    const FormatDescription& format = *firstVideoTrack(*movie).formatDescriptions().front();
    EXPECT_EQ(format.extensions.transferFunction, TransferFunction::aribStdB67);
    EXPECT_EQ(format.extensions.colorPrimaries, ColorPrimaries::bt2020);
    EXPECT_EQ(format.extensions.yCbCrMatrix, YCbCrMatrix::bt2020NonConstant);
    EXPECT_TRUE(format.isHighDynamicRange());

    auto plain = MovieReader::open(readerFixtures().h264);
    ASSERT_TRUE(plain.ok());
    const FormatDescription& sdr = *firstVideoTrack(*plain).formatDescriptions().front();
    EXPECT_FALSE(sdr.isHighDynamicRange());
    EXPECT_NE(sdr, format);
}

TEST(MovieReader, ReadsAnAudioOnlyFile) {
    auto movie = MovieReader::open(readerFixtures().audio);
    ASSERT_TRUE(movie.ok()) << movie.error().message;
    EXPECT_TRUE(movie->tracks(MediaType::video).empty());
    auto audio = movie->tracks(MediaType::audio);
    ASSERT_EQ(audio.size(), 1u);
    const FormatDescription& format = *audio.front().formatDescriptions().front();
    EXPECT_EQ(format.mediaType, MediaType::audio);
    EXPECT_EQ(foundation::fourCharCodeText(format.codec), "mp4a");
    EXPECT_EQ(format.configurationType, fourCharCode("esds"));
    EXPECT_EQ(format.channelCount, 2u);
    EXPECT_EQ(format.sampleRate, 48000.0);
    const auto probed = testing::probePackets(readerFixtures().audio, "a:0");
    EXPECT_EQ(audio.front().sampleCount(), int64_t(probed.size()));
    // The encoder's priming is recorded as a roll of one sample.
    auto cursor = audio.front().makeCursorAtFirstSampleInDecodeOrder();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->samplesRequiredForDecoderRefresh(), 1);
}

TEST(MovieReader, DamagedSampleTablesFailWithoutHugeAllocations) {
    struct Case {
        const char* name;
        fs::path ReaderFixtures::*file;
        uint32_t sampleSize;  // written over the size table's uniform size
        uint32_t count;       // and its sample count
        bool videoTrack;
        std::string message;
    };
    const Case cases[] = {
        {"count beyond the table", &ReaderFixtures::h264, 0, 0x40000000, true,
         "The movie file is damaged: the box 'stsz' is cut off."},
        {"uniform size beyond the file", &ReaderFixtures::h264, 1, 0xFFFFFFFF, true,
         "The movie file is damaged: the sample sizes exceed the file."},
        {"more samples than chunks hold", &ReaderFixtures::prores, 1, 1000, true,
         "The movie file is damaged: the chunks hold fewer samples than the sample size table lists."},
        {"damaged sound track", &ReaderFixtures::audio, 0, 0x40000000, false,
         "The movie file is damaged: the box 'stsz' is cut off."},
    };
    ts::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = testing::readFileBytes(readerFixtures().*c.file);
        const auto stsz = testing::findBoxPayload(bytes, {"moov", "trak", "mdia", "minf", "stbl", "stsz"});
        ASSERT_TRUE(stsz);
        testing::putU32(bytes, *stsz + 4, c.sampleSize);
        testing::putU32(bytes, *stsz + 8, c.count);
        testing::writeFileBytes(dir.file("damaged.mov"), bytes);
        auto movie = MovieReader::open(dir.file("damaged.mov"));
        if (c.videoTrack) {
            ASSERT_FALSE(movie.ok());
            EXPECT_EQ(movie.error().message, c.message);
            continue;
        }
        // Other tracks read their tables on first use: the movie opens, the track has no samples.
        ASSERT_TRUE(movie.ok()) << movie.error().message;
        const Track track = movie->tracks().front();
        const auto loaded = track.loadSamples();
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().message, c.message);
        EXPECT_EQ(track.sampleCount(), 0);
        EXPECT_FALSE(track.makeCursorAtFirstSampleInDecodeOrder());
        SampleIterator samples(track);
        auto next = samples.next();
        ASSERT_FALSE(next.ok());
        EXPECT_EQ(next.error().message, c.message);
    }
}

// A sound description no decoder can be set up from, or a sound sample table cut off, for which
// libavformat refuses the whole file, refuses the sound track alone, in the reader's words: the
// pictures read as ever.
TEST(MovieReader, DamagedSoundDescriptionsRefuseTheSoundTrackAlone) {
    const std::map<std::string_view, std::string> reasons = {
        {"aac-empty", "the sound's decoder configuration is empty"},
        {"aac-huge", "the box 'esds' is cut off"},
        {"aac-channels", "the sound's decoder configuration states no channel layout"},
        {"flac-cut", "the box 'dfLa' is cut off"},
        {"opus-cut", "the box 'dOps' is cut off"},
        {"stsz-cut", "the box 'stsz' is cut off"},
    };
    ts::TempDir dir;
    for (const std::string_view damage : ts::kSoundDamages) {
        SCOPED_TRACE(damage);
        const auto path = ts::makeMovieWithDamagedSound(dir.file(std::string(damage) + ".mp4"), damage);
        EXPECT_EQ(ts::videoFramesIn(path), -1) << "libavformat reads the file";
        auto movie = MovieReader::open(path);
        ASSERT_TRUE(movie.ok()) << movie.error().message;
        EXPECT_EQ(firstVideoTrack(*movie).sampleCount(), 30);
        const Track sound = movie->tracks(MediaType::audio).front();
        const std::string reason = "The movie file is damaged: " + reasons.at(damage) + ".";
        if (damage == "stsz-cut") {
            EXPECT_TRUE(sound.checkDescriptions().ok());
        } else {
            ASSERT_FALSE(sound.checkDescriptions().ok());
            EXPECT_EQ(sound.checkDescriptions().error().message, reason);
        }
        ASSERT_FALSE(sound.loadSamples().ok());
        EXPECT_EQ(sound.loadSamples().error().message, reason);
        EXPECT_EQ(sound.formatDescriptions().size(), 1u) << "the description is still known";
        EXPECT_EQ(sound.sampleCount(), 0);
    }
}

// Samples whose size no entry of their own states cost the file a few bytes however many they are:
// their count is bounded by the file's bytes (a byte each at least) across all its runs and tables,
// not run by run. Two hundred runs of 2^20 empty samples in a few kilobytes are refused at once, as
// are two runs of 2^19, each of which a bound a run would let pass; a few runs of a few empty
// samples are read.
TEST(MovieReader, SampleClaimsAreBoundedByTheFileNotTheRun) {
    ts::TempDir dir;
    const auto movie =
        ts::makeClip(dir.file("fragmented.mp4"),
                     ts::quickClip(64, 48, 0.2, "10",
                                   {"-g", "10", "-movflags", "frag_keyframe+empty_moov+default_base_moof"}));
    const std::string refused = "The movie file is damaged: a fragment holds more samples than the file.";
    const struct {
        size_t runs;
        uint32_t count;
        bool read;
    } cases[] = {{200, 1u << 20, false}, {2, 1u << 19, false}, {4, 100, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.runs) + " runs of " + std::to_string(c.count));
        const auto claims = ts::withEmptyRuns(movie, dir.file("claims.mp4"), c.runs, c.count);
        ASSERT_LT(fs::file_size(claims), 8000u);
        std::optional<foundation::Error> failure;
        int64_t samples = 0;
        const auto allocated = ts::heapAllocatedDuring([&] {
            auto reader = MovieReader::open(claims);
            if (!reader.ok()) {
                failure = reader.error();
                return true;
            }
            samples = firstVideoTrack(*reader).sampleCount();
            return true;
        });
        if (allocated) {
            EXPECT_LT(*allocated, size_t(4) << 20) << "bytes allocated";
        }
        if (c.read) {
            ASSERT_FALSE(failure) << failure->message;
            EXPECT_EQ(samples, int64_t(c.runs * c.count));
            continue;
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message, refused);
        EXPECT_TRUE(isRefusedByEveryReader(*failure));
        auto probed = probeMedia(claims);
        ASSERT_FALSE(probed.ok());
        EXPECT_EQ(probed.error().message, refused);
    }
}

TEST(SampleCursor, ReadsTheStoredBytesFromManyThreads) {
    const fs::path file = readerFixtures().h264;
    auto movie = MovieReader::open(file);
    ASSERT_TRUE(movie.ok());
    const Track track = firstVideoTrack(*movie);
    const auto whole = testing::readFileBytes(file);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            auto c = *track.makeCursorAtFirstSampleInDecodeOrder();
            do {
                auto data = c.readData();
                if (!data.ok() ||
                    !std::equal(data->begin(), data->end(), whole.begin() + long(c.storageOffset()))) {
                    ++mismatches;
                }
            } while (c.stepInDecodeOrder(1) == 1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, 0);

    // The cursor keeps the file open after the reader and track are gone.
    std::optional<SampleCursor> kept;
    {
        auto again = MovieReader::open(file);
        ASSERT_TRUE(again.ok());
        kept = firstVideoTrack(*again).makeCursorAtLastSampleInDecodeOrder();
    }
    auto sample = kept->readSample();
    ASSERT_TRUE(sample.ok());
    EXPECT_EQ(sample->decodeIndex, 29);
    EXPECT_EQ(sample->data.size(), kept->storageSize());
    EXPECT_EQ(sample->presentationTime, kept->presentationTimeStamp());
}

TEST(SampleIterator, YieldsEverySampleOnceInDecodeOrderThenNothing) {
    auto movie = MovieReader::open(readerFixtures().hevc);
    ASSERT_TRUE(movie.ok());
    SampleIterator samples(firstVideoTrack(*movie));
    const auto probed = testing::probePackets(readerFixtures().hevc);
    for (size_t i = 0; i < probed.size(); ++i) {
        auto next = samples.next();
        ASSERT_TRUE(next.ok() && next->has_value()) << i;
        EXPECT_EQ((*next)->decodeIndex, int64_t(i));
        EXPECT_EQ((*next)->data.size(), probed[i].size);
        EXPECT_EQ((*next)->isFullSync, probed[i].key);
    }
    for (int again = 0; again < 3; ++again) {
        auto next = samples.next();
        ASSERT_TRUE(next.ok());
        EXPECT_FALSE(next->has_value());
    }

    SampleIterator cancelled(firstVideoTrack(*movie));
    ASSERT_TRUE(cancelled.next()->has_value());
    cancelled.cancel();
    EXPECT_FALSE(cancelled.next()->has_value());
}

// The decode-order prefix that ends before the first sample not shown before the limit, counted
// from the samples' stored times through the first edit.
int64_t expectedPrefix(const fs::path& file, double limit, double editStart) {
    const auto probed = testing::probePackets(file);
    int64_t firstShown = probed.front().pts;
    for (const auto& p : probed) firstShown = std::min(firstShown, p.pts);
    for (size_t i = 0; i < probed.size(); ++i) {
        if (!(double(probed[i].pts - firstShown) / 15360.0 + editStart < limit - 1e-9)) return int64_t(i);
    }
    return int64_t(probed.size());
}

// Samples in the decode-order prefix that are shown before the limit.
int64_t shownBefore(const fs::path& file, double limit) {
    const auto probed = testing::probePackets(file);
    int64_t firstShown = probed.front().pts;
    for (const auto& p : probed) firstShown = std::min(firstShown, p.pts);
    int64_t count = 0;
    for (const auto& p : probed) count += double(p.pts - firstShown) / 15360.0 < limit - 1e-9;
    return count;
}

TEST(SampleIterator, StopsBeforeTheFirstSampleShownFromTheLimitOn) {
    struct Case {
        const char* name;
        fs::path ReaderFixtures::*file;
        double limit;
        double editStart;  // where the first non-empty edit starts on the movie timeline
        int64_t samples;   // -1: counted from the stored times
    };
    const Case cases[] = {
        {"no B-frames", &ReaderFixtures::plain, 1.0, 0, 30},
        {"B-frames", &ReaderFixtures::bframes, 1.0, 0, -1},
        {"behind an empty edit", &ReaderFixtures::edited, 1.0, 0.5, -1},
        {"zero", &ReaderFixtures::plain, 0.0, 0, 0},
        {"past the end", &ReaderFixtures::plain, 10.0, 0, 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = readerFixtures().*c.file;
        auto movie = MovieReader::open(file);
        ASSERT_TRUE(movie.ok());
        const int64_t expected = c.samples >= 0 ? c.samples : expectedPrefix(file, c.limit, c.editStart);
        SampleIterator samples(firstVideoTrack(*movie), {.limit = MediaTime::fromSeconds(c.limit, 600)});
        EXPECT_EQ(samples.sampleCount(), expected);
        int64_t count = 0;
        for (;;) {
            auto next = samples.next();
            ASSERT_TRUE(next.ok());
            if (!next->has_value()) break;
            EXPECT_EQ((*next)->decodeIndex, count++);
        }
        EXPECT_EQ(count, expected);
    }
    // A B-frame clip's prefix holds no sample shown after the limit: the pictures shown before it
    // that need such a sample to decode are left out with it.
    EXPECT_LT(expectedPrefix(readerFixtures().bframes, 1.0, 0), shownBefore(readerFixtures().bframes, 1.0));
}

TEST(SampleIterator, TheFailureHookStopsAfterItsCount) {
    auto movie = MovieReader::open(readerFixtures().plain);
    ASSERT_TRUE(movie.ok());
    SampleIterator samples(firstVideoTrack(*movie), {.limit = std::nullopt, .failAfterSamples = 8});
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(samples.next()->has_value());
    auto failed = samples.next();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "The test hook stopped reading the samples after 8.");
    EXPECT_FALSE(samples.next().ok());
}

TEST(SampleIterator, ASampleCutOffByTruncationFailsWithTheReason) {
    ts::TempDir dir;
    const fs::path file = dir.file("cut.mov");
    fs::copy_file(readerFixtures().prores, file);
    auto movie = MovieReader::open(file);
    ASSERT_TRUE(movie.ok());
    SampleIterator samples(firstVideoTrack(*movie));
    ASSERT_TRUE(samples.next()->has_value());
    // ProRes from ffmpeg keeps its movie header at the end: cut into the sample data instead.
    const auto probed = testing::probePackets(file);
    fs::resize_file(file, probed[3].position + 10);
    (void)samples.next();
    (void)samples.next();
    auto failed = samples.next();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "The movie file ended before the data it refers to.");
    EXPECT_FALSE(samples.next().ok()) << "a failure is reported again";
}

TEST(MovieReader, RefusesFilesThatAreNotMovies) {
    ts::TempDir dir;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    const Case cases[] = {
        {"empty", {}, "The file \"empty\" is not a movie: it has no movie header."},
        {"text",
         {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'},
         "The file \"text\" is not a movie: it does not begin with a movie's box."},
        // A Matroska file's first bytes.
        {"matroska",
         {0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01, 0x42, 0xF7, 0x81, 0x01},
         "The file \"matroska\" is not a movie: it does not begin with a movie's box."},
        {"text box that fits",
         {0, 0, 0, 12, 'a', 'b', 'c', 'd', 0, 0, 0, 0},
         "The file \"text box that fits\" is not a movie: it has no movie header."},
        {"huge",
         {0x7F, 0xFF, 0xFF, 0xFF, 'm', 'o', 'o', 'v', 0, 0, 0, 0},
         "The movie file is damaged: the box 'moov' runs past the end of the file."},
        {"tiny",
         {0, 0, 0, 4, 'f', 't', 'y', 'p'},
         "The movie file is damaged: the box 'ftyp' has an impossible size."},
    };
    for (const Case& c : cases) {
        testing::writeFileBytes(dir.file(c.name), c.bytes);
        auto movie = MovieReader::open(dir.file(c.name));
        ASSERT_FALSE(movie.ok()) << c.name;
        EXPECT_EQ(movie.error().message, c.message) << c.name;
    }
    auto missing = MovieReader::open(dir.file("missing.mov"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message,
              "The movie file \"missing.mov\" could not be opened: No such file or directory.");
    // A FIFO without a writer is refused at once, not waited on.
    ASSERT_EQ(::mkfifo(dir.file("pipe.mov").c_str(), 0600), 0);
    auto fifo = MovieReader::open(dir.file("pipe.mov"));
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error().message, "The movie file \"pipe.mov\" is not a regular file.");
}

}  // namespace
}  // namespace kiv::media
