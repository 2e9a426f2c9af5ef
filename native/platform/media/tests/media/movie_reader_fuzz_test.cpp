// Damaged copies of real movies: every one must give a clear error or a readable movie, never a
// crash, an out-of-bounds read or a runaway allocation (this program runs under the sanitizers).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "kiv/media/audio_reader.hpp"
#include "kiv/media/frame_grabber.hpp"
#include "kiv/media/media_probe.hpp"
#include "kiv/media/movie_reader.hpp"
#include "movie_fixtures.hpp"

namespace kiv::media {
namespace {
namespace fs = std::filesystem;
namespace ts = kiv::testsupport;

// Measures what the file holds, reads a little of its sound where its edit list places it (from the
// start, and from a seek with a reader that shares the first's reading), and takes a picture of it,
// as the media helper does.
void exerciseAsTheHelper(const fs::path& file) {
    (void)heldMediaSeconds(file);
    AudioReaderOptions placed;
    placed.placeOnFileTimeline = true;
    placed.sampleRate = 8000;
    placed.channels = 1;
    if (auto opened = AudioReader::open(file, placed)) {
        if (const MovieReader* movie = (*opened)->movie()) (void)heldMediaSeconds(*movie, file);
        std::vector<float> block(4096);
        float* const planes[] = {block.data()};
        auto slice = (*opened)->another(placed);
        for (AudioReader* reader : {opened->get(), slice ? slice->get() : nullptr}) {
            if (!reader) continue;
            for (const int64_t from : {int64_t(0), int64_t(2000)}) {
                if (!reader->seek(from)) continue;
                for (int i = 0; i < 2; ++i)
                    if (auto got = reader->read(planes, block.size()); !got || *got == 0) break;
            }
        }
    }
    FrameGrabberOptions oneThread;
    oneThread.decoderThreads = 1;
    if (auto grabber = FrameGrabber::open(file, oneThread))
        (void)grabber->frameAt(foundation::MediaTime::make(1, 10));
}

// Opens the file and reads everything it claims to hold; returns whether it opened. Every fifth
// copy also goes the helper's way, which takes longer.
bool exercise(const fs::path& file) {
    static int copies = 0;
    if (copies++ % 5 == 0) exerciseAsTheHelper(file);
    auto movie = MovieReader::open(file);
    if (!movie.ok()) {
        EXPECT_FALSE(movie.error().message.empty());
        EXPECT_EQ(movie.error().message.back(), '.');
        return false;
    }
    for (const Track& track : movie->tracks()) {
        if (auto loaded = track.loadSamples(); !loaded) {
            EXPECT_FALSE(loaded.error().message.empty());
        }
        (void)track.timeRange();
        (void)track.contentTimeRange();
        (void)track.nominalFrameRate();
        auto cursor = track.makeCursorAtFirstSampleInDecodeOrder();
        if (!cursor) continue;
        do {
            (void)cursor->presentationTimeStamp();
            (void)cursor->formatDescription();
            auto data = cursor->readData();
            if (!data.ok()) {
                EXPECT_FALSE(data.error().message.empty());
            }
        } while (cursor->stepInDecodeOrder(1) == 1);
        auto shown = track.makeCursor(foundation::MediaTime::make(1, 10));
        if (shown) shown->stepInPresentationOrder(1000);
    }
    return true;
}

struct Source {
    const char* name;
    ts::ClipOptions options;
    const char* damagedBox = "moov";  // where the random bytes go
};

TEST(MovieReaderFuzz, TruncatedAndCorruptedCopiesFailCleanly) {
    ts::TempDir dir;
    const Source sources[] = {
        {"faststart.mp4",
         testing::clipOptions(0.3, "libx264", {"-bf", "2", "-g", "4", "-movflags", "+faststart"}, true)},
        {"tail.mov", testing::clipOptions(0.3, "libx265")},
        {"fragmented.mp4",
         testing::clipOptions(0.3, "libx264",
                              {"-bf", "2", "-g", "4", "-movflags", "frag_keyframe+empty_moov"}, true),
         "moof"},
    };
    std::mt19937 random(20261214);
    int opened = 0, refused = 0;
    for (const Source& source : sources) {
        const fs::path original = ts::makeClip(dir.file(source.name), source.options);
        const auto bytes = testing::readFileBytes(original);
        ASSERT_GT(bytes.size(), 64u);
        const fs::path damaged = dir.file(std::string("damaged-") + source.name);

        // Every length across the headers, then a spread of lengths over the rest.
        std::vector<size_t> lengths;
        for (size_t n = 0; n < std::min<size_t>(bytes.size(), 200); ++n) lengths.push_back(n);
        for (size_t n = 200; n < bytes.size(); n += bytes.size() / 150 + 1) lengths.push_back(n);
        for (size_t n : lengths) {
            testing::writeFileBytes(damaged, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(n)));
            exercise(damaged) ? ++opened : ++refused;
        }

        // Random bytes overwritten inside the movie header (or a fragment's), where every field is a
        // size, count or offset.
        const auto moov = testing::findBoxPayload(bytes, {source.damagedBox});
        ASSERT_TRUE(moov);
        const size_t moovSize = size_t(bytes[*moov - 8]) << 24 | size_t(bytes[*moov - 7]) << 16 |
                                size_t(bytes[*moov - 6]) << 8 | bytes[*moov - 5];
        std::uniform_int_distribution<size_t> where(*moov, *moov + moovSize - 9);
        std::uniform_int_distribution<int> value(0, 255), count(1, 8);
        const uint8_t extremes[] = {0x00, 0xFF, 0x7F, 0x80, 0x01};
        for (int round = 0; round < 400; ++round) {
            auto copy = bytes;
            for (int k = count(random); k > 0; --k) {
                const size_t at = where(random);
                if (round % 2) {
                    copy[at] = uint8_t(value(random));
                } else {
                    // Whole big-endian words of extreme values hit sizes and counts squarely.
                    const uint8_t v = extremes[size_t(value(random)) % std::size(extremes)];
                    for (size_t b = 0; b < 4; ++b) copy[at + b] = v;
                }
            }
            testing::writeFileBytes(damaged, copy);
            exercise(damaged) ? ++opened : ++refused;
        }
    }
    std::printf("damaged copies: %d opened, %d refused\n", opened, refused);
    EXPECT_GT(refused, 0);
    EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace kiv::media
