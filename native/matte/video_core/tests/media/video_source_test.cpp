/*
 * Holds VideoSource to what ffprobe reports for the same movie. The tests pull compressed samples
 * one by one from a generated clip and compare times, sizes and order with the probed packet list.
 * The others inject faults, cancel a shared reader, cut a file short during reading and patch a
 * sample's size to zero. The two generated files are made once and shared, so a test that needs a
 * damaged movie writes it into a temporary directory of its own. ffprobe must be runnable, since
 * the reference list comes from it.
 */
#include "kiv/video_core/video_source.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::video_core {
namespace {
namespace fs = std::filesystem;
namespace ts = kiv::testsupport;
using foundation::MediaTime;

struct Packet {
    int64_t pts, dts;
    size_t size;
};

// The stored video packets in decode order, as ffprobe reads them with the edit list ignored.
std::vector<Packet> probeVideo(const fs::path& file) {
    // The edit list is ignored because it would shift the timestamps away from the stored ones.
    // With print_section=0 a row holds just the three values, so "1024,0,812" means pts 1024, dts
    // 0 and 812 bytes.
    auto run = foundation::runProcess({"ffprobe", "-v", "error", "-ignore_editlist", "1", "-select_streams",
                                       "v:0", "-show_entries", "packet=pts,dts,size", "-of",
                                       "csv=print_section=0", file.string()});
    std::vector<Packet> packets;
    EXPECT_TRUE(run.ok() && run->status.success());
    // EXPECT_TRUE does not stop the function, so a failed launch must return before its output is
    // touched. A launched process that exits with an error is still parsed for whatever it
    // printed.
    if (!run.ok()) return packets;
    std::istringstream lines(run->standardOutput);
    std::string line;
    while (std::getline(lines, line)) {
        long long pts = 0, dts = 0;
        size_t size = 0;
        // A line that does not yield three numbers is dropped, which then shows up as a count
        // mismatch in the caller.
        if (std::sscanf(line.c_str(), "%lld,%lld,%zu", &pts, &dts, &size) == 3)
            packets.push_back({pts, dts, size});
    }
    return packets;
}

struct SourceFixtures {
    ts::TempDir dir;
    fs::path movie, audioOnly;
};

// The static is built on the first call and keeps the directory object alive along with the paths
// into it. Tests get a const reference and must leave both files unchanged.
const SourceFixtures& sourceFixtures() {
    static const std::unique_ptr<SourceFixtures> kMade = [] {
        auto f = std::make_unique<SourceFixtures>();
        ts::ClipOptions clip;
        // B-frames make decode order differ from presentation order, so a mix-up of dts and pts
        // would show. The short keyframe interval puts at most 12 frames in a group.
        clip.videoOptions = {"-bf", "2", "-g", "12"};
        clip.audio = true;
        f->movie = ts::makeClip(f->dir.file("movie.mov"), clip);
        f->audioOnly = ts::makeTone(f->dir.file("tone.m4a"), 0.3, 48000, 1, 440.0, {"-c:a", "aac"});
        return f;
    }();
    return *kMade;
}

// Reads until the end or the first error, returning what arrived so far in both cases. The source
// is const, yet its reader advances, so a second drain of the same source finds nothing.
std::vector<media::CompressedSample> drain(const VideoSource& source) {
    std::vector<media::CompressedSample> samples;
    for (;;) {
        auto next = source.nextSample();
        EXPECT_TRUE(next.ok()) << next.error().errorDescription();
        // Two layers are checked in turn: the result may be an error, and a good result may hold
        // an empty optional, which marks the end.
        if (!next.ok() || !next->has_value()) return samples;
        samples.push_back(std::move(**next));
    }
}

TEST(VideoSource, AnAudioOnlyFileHasNoVideoTrack) {
    auto source = VideoSource::open(sourceFixtures().audioOnly);
    ASSERT_FALSE(source.ok());
    EXPECT_EQ(source.error(), CutoutError::failed("The input has no video track."));
}

TEST(VideoSource, YieldsEverySampleOnceInDecodeOrderThenNothing) {
    auto source = VideoSource::open(sourceFixtures().movie);
    ASSERT_TRUE(source.ok()) << source.error().errorDescription();
    EXPECT_EQ(source->width(), 64);
    EXPECT_EQ(source->height(), 48);
    EXPECT_EQ(source->codec(), foundation::fourCharCode("avc1"));
    EXPECT_EQ(source->format(), source->track().formatDescriptions().front());
    EXPECT_EQ(source->track().mediaType(), media::MediaType::video);

    const auto expected = probeVideo(sourceFixtures().movie);
    const auto samples = drain(*source);
    // This has to stop the test on a mismatch, because the loop below indexes both lists with one
    // counter.
    ASSERT_EQ(samples.size(), expected.size());
    const int32_t scale = source->track().naturalTimeScale();
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(samples[i].decodeIndex, int64_t(i));
        // Probed times are ticks of the track's own time scale, so they need no conversion: 512
        // ticks at a scale of 15360 are 1/30 second.
        EXPECT_EQ(samples[i].decodeTime, MediaTime::make(expected[i].dts, scale));
        EXPECT_EQ(samples[i].presentationTime, MediaTime::make(expected[i].pts, scale));
        EXPECT_EQ(samples[i].data.size(), expected[i].size);
        EXPECT_EQ(*samples[i].format, *source->format());
    }
    // The end is stable: further calls keep succeeding with an empty optional and do not turn into
    // errors.
    for (int again = 0; again < 3; ++again) {
        auto next = source->nextSample();
        ASSERT_TRUE(next.ok());
        EXPECT_FALSE(next->has_value());
    }
}

TEST(VideoSource, CopiesShareTheReaderAndOpensAreIndependent) {
    auto first = VideoSource::open(sourceFixtures().movie);
    auto second = VideoSource::open(sourceFixtures().movie);
    ASSERT_TRUE(first.ok() && second.ok());
    // The copy continues at the shared position, so the indices 0, 1, 2 run across both objects
    // while the separately opened source starts at 0.
    const VideoSource copy = *first;
    EXPECT_EQ((*first->nextSample())->decodeIndex, 0);
    EXPECT_EQ((*copy.nextSample())->decodeIndex, 1);
    EXPECT_EQ((*first->nextSample())->decodeIndex, 2);
    EXPECT_EQ((*second->nextSample())->decodeIndex, 0);

    // Cancelling through the copy also ends the original, and it appears there as a normal end,
    // not as an error.
    copy.reader().cancel();
    auto after = first->nextSample();
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(after->has_value()) << "a cancelled reader delivers nothing more";
    EXPECT_TRUE((*second->nextSample()).has_value());
}

TEST(VideoSource, RefusalsOfTheReadingLayerHaveTheirTexts) {
    struct Case {
        const char* name;
        VideoSourceFaults faults;
        int64_t samplesBeforeFailure;  // -1: open fails
        std::string description;
    };
    auto faults = [](bool refuse, bool start, std::optional<int64_t> after,
                     std::optional<std::string> error) {
        VideoSourceFaults f;
        f.refuseTrackOutput = refuse;
        f.failStart = start;
        f.failReadingAfter = after;
        f.readerError = std::move(error);
        return f;
    };
    // A readerError text replaces the default message. With failReadingAfter at 2, two reads
    // succeed and the third fails; at 0 the very first read fails.
    const Case cases[] = {
        {"output refused", faults(true, false, {}, {}), -1, "The compressed video track cannot be read."},
        {"start fails", faults(false, true, {}, {}), -1, "The video reader did not start."},
        {"start fails with a reason", faults(false, true, {}, "The disk went away."), -1,
         "The disk went away."},
        {"reading fails", faults(false, false, 2, {}), 2, "The compressed video reader failed."},
        {"reading fails with a reason", faults(false, false, 0, "The disk went away."), 0,
         "The disk went away."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = VideoSource::open(sourceFixtures().movie, c.faults);
        if (c.samplesBeforeFailure < 0) {
            ASSERT_FALSE(source.ok());
            EXPECT_EQ(source.error(), CutoutError::failed(c.description));
            continue;
        }
        ASSERT_TRUE(source.ok());
        for (int64_t i = 0; i < c.samplesBeforeFailure; ++i) ASSERT_TRUE(source->nextSample().ok());
        // A failure is repeated on the next call with the same error, so a caller cannot mistake
        // it for the end of the track.
        for (int again = 0; again < 2; ++again) {
            auto failed = source->nextSample();
            ASSERT_FALSE(failed.ok());
            EXPECT_EQ(failed.error(), CutoutError::failed(c.description));
        }
    }
}

TEST(VideoSource, AFileThatBecomesUnreadableFailsWithTheReadersReason) {
    ts::TempDir dir;
    const fs::path file = dir.file("cut.mov");
    fs::copy_file(sourceFixtures().movie, file);
    auto source = VideoSource::open(file);
    ASSERT_TRUE(source.ok());
    ASSERT_TRUE(source->nextSample().ok());
    // ffmpeg writes the movie header last, so cutting the file removes sample data only.
    fs::resize_file(file, source->track().makeCursorAtFirstSampleInDecodeOrder()->storageOffset() + 1);
    // The file now ends one byte into the first sample; if that starts at byte 48, 49 bytes
    // remain. The second sample must therefore be fetched on demand after the cut for this read to
    // fail.
    auto failed = source->nextSample();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), CutoutError::failed("The movie file ended before the data it refers to."));

    auto missing = VideoSource::open(dir.file("missing.mov"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().errorDescription(),
              "The movie file \"missing.mov\" could not be opened: No such file or directory.");
}

// The offset of the payload of the box at `path`, first match at each level.
std::optional<size_t> findBoxPayload(const std::vector<char>& bytes, const std::vector<std::string>& path) {
    // The range being searched. Each match narrows it to that box's payload, so the next name is
    // looked up among its children only.
    size_t begin = 0, end = bytes.size();
    for (const std::string& name : path) {
        bool found = false;
        for (size_t at = begin; at + 8 <= end;) {
            size_t size = 0;
            // The size is big-endian and counts the 8-byte header: 00 00 01 2C gives 300, so the
            // next sibling starts 300 bytes on.
            for (int i = 0; i < 4; ++i) size = size << 8 | uint8_t(bytes[at + size_t(i)]);
            // Sizes 0 and 1 have special meanings in the format and are not handled; they end the
            // search at this level, as does a box reaching past its parent.
            if (size < 8 || at + size > end) break;
            if (std::string(&bytes[at + 4], 4) == name) {
                begin = at + 8;
                end = at + size;
                found = true;
                break;
            }
            at += size;
        }
        if (!found) return std::nullopt;
    }
    return begin;
}

TEST(VideoSource, SkipsSamplesWithoutData) {
    std::ifstream in(sourceFixtures().movie, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // The last stored video sample is given a size of zero; nothing after it in its chunk moves.
    const auto stsz = findBoxPayload(bytes, {"moov", "trak", "mdia", "minf", "stbl", "stsz"});
    ASSERT_TRUE(stsz);
    size_t count = 0;
    // The stsz payload has 4 bytes of version and flags, 4 of uniform size and 4 of count, then
    // one 4-byte size per sample. The patch relies on the uniform size being zero, as only then
    // does the table exist.
    for (int i = 0; i < 4; ++i) count = count << 8 | uint8_t(bytes[*stsz + 8 + size_t(i)]);
    ASSERT_GT(count, 2u);
    // With 30 samples the last entry lies 12 + 4 * 29 = 128 bytes into the payload.
    const size_t last = *stsz + 12 + 4 * (count - 1);
    std::fill(bytes.begin() + long(last), bytes.begin() + long(last) + 4, 0);
    ts::TempDir dir;
    {
        // The inner scope closes the stream, so the bytes are flushed before the movie is opened.
        std::ofstream out(dir.file("marker.mov"), std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    auto source = VideoSource::open(dir.file("marker.mov"));
    ASSERT_TRUE(source.ok()) << source.error().errorDescription();
    const auto samples = drain(*source);
    ASSERT_EQ(samples.size(), count - 1);
    // The empty sample is left out rather than delivered without data: of 30 samples 29 arrive,
    // the last with index 28.
    EXPECT_EQ(samples.back().decodeIndex, int64_t(count) - 2);
    auto next = source->nextSample();
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(next->has_value());
}

}  // namespace
}  // namespace kiv::video_core
