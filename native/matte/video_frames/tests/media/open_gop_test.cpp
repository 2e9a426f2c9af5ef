// Pictures of open groups of pictures: leading pictures that follow a sync sample in decode order
// refer to the group before it, so the reader must start decoding before that sync sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "kiv/media/frame_grabber.hpp"
#include "kiv/media/sync_samples.hpp"
#include "kiv/video_frames/native_frame_reader.hpp"
#include "video_fixtures.hpp"

namespace kiv::video_frames {
namespace {
namespace fs = std::filesystem;
namespace ts = kiv::testsupport;

struct GroupShape {
    const char* name;
    std::vector<std::string> codecOptions;
    bool hasPartialSync;  // some sync sample is followed by pictures that refer before it
};

const GroupShape kShapes[] = {
    {"x265 defaults", {"-c:v", "libx265", "-g", "30", "-x265-params", "log-level=error"}, true},
    {"H.264 open groups", {"-bf", "3", "-x264-params", "open-gop=1"}, true},
    {"H.264 closed groups", {"-bf", "3"}, false},
};

const fs::path& clip(size_t shape) {
    static ts::TempDir* const kDir = new ts::TempDir;
    static std::vector<fs::path> clips(std::size(kShapes));
    if (clips[shape].empty())
        clips[shape] = testing::makeNumberedClip(kDir->file("shape" + std::to_string(shape) + ".mp4"), 3,
                                                 kShapes[shape].codecOptions);
    return clips[shape];
}

// Every picture of the clip, asked for in `order`, comes back with its own number and time.
void expectEveryPictureExact(const fs::path& path, const std::vector<int>& order, const char* name) {
    auto reader = NativeFrameReader::open(path);
    ASSERT_TRUE(reader.ok()) << reader.error().errorDescription();
    int wrong = 0;
    for (int n : order) {
        const double seconds = (n + 0.5) / 30.0;
        auto frame = (*reader)->frame(seconds);
        if (!frame) {
            ADD_FAILURE() << name << ": picture " << n << ": " << frame.error().errorDescription();
            if (++wrong > 5) return;
            continue;
        }
        EXPECT_EQ(testing::frameNumber(frame->buffer), n) << name << " at " << seconds << " s";
        EXPECT_NEAR(frame->presentationTime.seconds(), n / 30.0, 1e-6) << name;
    }
}

TEST(OpenGroupsOfPictures, TellsFullFromPartialSyncSamples) {
    for (size_t shape = 0; shape < std::size(kShapes); ++shape) {
        auto movie = media::MovieReader::open(clip(shape));
        ASSERT_TRUE(movie.ok());
        auto cursor = movie->tracks(media::MediaType::video).front().makeCursorAtFirstSampleInDecodeOrder();
        ASSERT_TRUE(cursor);
        EXPECT_EQ(media::syncKind(*cursor), media::SyncKind::full) << kShapes[shape].name << ": the first";
        int partial = 0, sync = 0;
        do {
            const media::SyncKind kind = media::syncKind(*cursor);
            EXPECT_EQ(kind != media::SyncKind::none, cursor->isFullSync());
            sync += kind != media::SyncKind::none;
            partial += kind == media::SyncKind::partial;
        } while (cursor->stepInDecodeOrder(1) == 1);
        EXPECT_GT(sync, 2) << kShapes[shape].name;
        EXPECT_EQ(partial > 0, kShapes[shape].hasPartialSync) << kShapes[shape].name;
    }
}

// The exact thumbnails decode from the same samples as the frames library: every picture comes back
// with its own number and time in any order, none of them a leading picture decoded without the
// group it refers to.
void expectEveryThumbnailExact(const fs::path& path, const std::vector<int>& order, const char* name) {
    auto grabber = media::FrameGrabber::open(path);
    ASSERT_TRUE(grabber.ok()) << grabber.error().message;
    for (int n : order) {
        auto frame = grabber->frameAt(foundation::MediaTime::make(2 * n + 1, 60));
        ASSERT_TRUE(frame.ok()) << name << ": picture " << n << ": " << frame.error().message;
        EXPECT_EQ(testing::frameNumber(frame->image.pixels.data(), frame->image.bytesPerRow(), 3), n)
            << name << " thumbnail at " << (n + 0.5) / 30.0 << " s";
        EXPECT_EQ(frame->time, foundation::MediaTime::make(n, 30)) << name;
    }
}

TEST(OpenGroupsOfPictures, ReturnsEveryPictureExactlyInAnyOrder) {
    std::vector<int> forwards(90);
    std::iota(forwards.begin(), forwards.end(), 0);
    std::vector<int> backwards(forwards.rbegin(), forwards.rend());
    std::vector<int> shuffled = forwards;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (size_t shape = 0; shape < std::size(kShapes); ++shape) {
        SCOPED_TRACE(kShapes[shape].name);
        expectEveryPictureExact(clip(shape), shuffled, "shuffled");
        expectEveryPictureExact(clip(shape), forwards, "forwards");
        expectEveryPictureExact(clip(shape), backwards, "backwards");
        expectEveryThumbnailExact(clip(shape), shuffled, "shuffled");
    }
}

}  // namespace
}  // namespace kiv::video_frames
