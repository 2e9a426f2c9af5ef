#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kiv/cutout/media_metadata.hpp"
#include "kiv/media/decoder_session.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::cutout {
namespace {
namespace fs = std::filesystem;
namespace ts = kiv::testsupport;

struct MetadataClips {
    ts::TempDir dir;
    fs::path ntsc;   // 30 frames at 30000/1001, with B-frames
    fs::path two;    // two frames
    fs::path long_;  // 70 frames
};

const MetadataClips& metadataClips() {
    static const std::unique_ptr<MetadataClips> kMade = [] {
        auto c = std::make_unique<MetadataClips>();
        // 1.001 s at 30000/1001 frames per second is exactly 30 frames.
        c->ntsc = ts::makeClip(c->dir.file("ntsc.mov"),
                               ts::quickClip(96, 64, 1.001, "30000/1001", {"-bf", "2", "-g", "12"}));
        c->two = ts::makeClip(c->dir.file("two.mov"), ts::quickClip(96, 64, 2.0 / 30));
        c->long_ = ts::makeClip(c->dir.file("long.mov"), ts::quickClip(96, 64, 70.0 / 30));
        return c;
    }();
    return *kMade;
}

// A masker that takes a set time on the test's clock: the first call longer than the rest.
class TimedMasker final : public FrameMasker {
  public:
    // The clock is held by reference, so it must outlive the masker, and it must be the one given
    // to the estimator or the masks would seem to take no time.
    TimedMasker(foundation::VirtualClock& clock, double first, double later)
        : clock_(clock), first_(first), later_(later) {}
    const std::map<std::string, std::string>& computeDevices() const override { return devices_; }
    MaskerResult<FrameMask> mask(const media::PixelBuffer& frame) override {
        // The time passes inside the call, where the estimator measures it; the call with count 0
        // costs first_, the others later_.
        clock_.advance(calls++ == 0 ? first_ : later_);
        auto mask = media::PixelBuffer::create(frame.width(), frame.height(), kFrameMaskFormat);
        if (!mask) return video_core::CutoutError::from(mask.error());
        return *mask;
    }
    int calls = 0;

  private:
    foundation::VirtualClock& clock_;
    double first_, later_;
    std::map<std::string, std::string> devices_;
};

TEST(MediaMetadataMedia, InspectsWithoutDecoding) {
    auto whole = MediaMetadata::inspect({.input = metadataClips().ntsc});
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->width, 96);
    EXPECT_EQ(whole->height, 64);
    EXPECT_EQ(whole->frameCount, 30);
    // This is the 32-bit float nearest to 30000/1001, widened to double, so it departs from
    // 29.97002997 after the sixth decimal and can be compared exactly.
    EXPECT_EQ(whole->frameRate, 29.970029830932617);
    EXPECT_EQ(whole->fromSeconds, 0);
    EXPECT_DOUBLE_EQ(whole->durationSeconds, 1.001);

    // Frame 2 ends at 3*1001/30000 = 0.1001 s, just inside the range, and frame 6 starts at 0.2002
    // s, just outside it.
    auto range =
        MediaMetadata::inspect({.input = metadataClips().ntsc, .fromSeconds = 0.1, .toSeconds = 0.2});
    ASSERT_TRUE(range) << range.error().message();
    EXPECT_EQ(range->frameCount, 4);  // frames 2 to 5 of 1001/30000 s overlap (0.1, 0.2)
    // The reported start is that of the first frame taken, about 0.0667 s, and not the 0.1 s asked
    // for.
    EXPECT_DOUBLE_EQ(range->fromSeconds, 2 * 1001.0 / 30000);

    auto missing = MediaMetadata::inspect({.input = metadataClips().dir.file("missing.mov")});
    EXPECT_FALSE(missing);
}

TEST(ModelEstimateMedia, TimesTheMaskerOnTheFirstFrames) {
    struct Case {
        const char* name;
        fs::path clip;
        int64_t frameCount;
        double startup;
        int maskerCalls;
        int64_t expected;
    };
    // The estimate is the later mask time * (frames - 1) * 1.25, plus startup, plus the first mask
    // time. For the first case that is 0 + 1.2 + 0.5 = 1.7, reported as 2. The masker still runs
    // three times there, since the clip has the frames even though only one is asked about.
    const std::vector<Case> cases{
        // Decoding takes no time on the test's clock, so only the masker counts.
        {"one frame is the warm-up", metadataClips().ntsc, 1, 1.2, 3, 2},
        // 0.1 * 99 * 1.25 + 2 + 0.5 = 14.875
        {"many frames", metadataClips().ntsc, 100, 2, 3, 15},
        {"two frames are all there is", metadataClips().two, 2, 0, 2, 1},  // 0.1 * 1.25 + 0.5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        foundation::VirtualClock clock(10);
        // A new masker for each case starts its count at 0, so its first call is the slow one
        // again.
        TimedMasker masker(clock, 0.5, 0.1);
        auto estimate = ModelEstimate::seconds(c.clip, c.frameCount, masker, c.startup, clock);
        ASSERT_TRUE(estimate) << describe(estimate.error());
        EXPECT_EQ(*estimate, c.expected);
        EXPECT_EQ(masker.calls, c.maskerCalls);
    }
}

TEST(ModelEstimateMedia, Refusals) {
    foundation::VirtualClock clock;
    TimedMasker masker(clock, 0.5, 1);
    // At 1 s per mask and the factor of 1.25, the largest int64_t count gives about 1.15e19 s,
    // more than the int64_t result can hold.
    auto enormous =
        ModelEstimate::seconds(metadataClips().ntsc, std::numeric_limits<int64_t>::max(), masker, 0, clock);
    ASSERT_FALSE(enormous);
    EXPECT_EQ(describe(enormous.error()), kEstimateOutOfRange);

    // A decoder that keeps its pictures: a long movie runs out of samples to spend, a short one
    // ends with no frame at all.
    media::ScopedDecoderSessionFaults withheld({.withholdsPictures = true});
    auto held = ModelEstimate::seconds(metadataClips().long_, 70, masker, 0, clock);
    ASSERT_FALSE(held);
    EXPECT_EQ(describe(held.error()), kEstimateWithoutDecodedFrames);
    auto none = ModelEstimate::seconds(metadataClips().ntsc, 30, masker, 0, clock);
    ASSERT_FALSE(none);
    EXPECT_EQ(describe(none.error()), kEstimateWithoutFrames);
}

}  // namespace
}  // namespace kiv::cutout
