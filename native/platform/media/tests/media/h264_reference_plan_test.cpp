#include "kiv/media/h264_reference_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/media/decoder_session.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "movie_fixtures.hpp"

namespace kiv::media {
namespace {
namespace fs = std::filesystem;
namespace ts = kiv::testsupport;
using foundation::MediaTime;

using Clip = testing::VideoSamples;
using testing::readVideoSamples;

// A moving test pattern in one long group of pictures: P pictures that each read the P picture
// before, with reference B pictures between them (the encoder's fastest presets), or P pictures
// reading from three references (its default).
struct PlanClips {
    ts::TempDir dir;
    Clip pyramid, threeReferences;
};

const PlanClips& planClips() {
    static const PlanClips* const kMade = [] {
        auto* f = new PlanClips;
        auto make = [&](const char* name, const char* preset) {
            return readVideoSamples(
                ts::runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=30:duration=3", "-c:v",
                               "libx264", "-preset", preset, "-bf", "3", "-g", "60", "-keyint_min", "60",
                               "-sc_threshold", "0", "-pix_fmt", "yuv420p"},
                              f->dir.file(name)));
        };
        f->pyramid = make("pyramid.mp4", "veryfast");
        f->threeReferences = make("three.mp4", "medium");
        return f;
    }();
    return *kMade;
}

std::vector<std::optional<H264Picture>> parseAll(const H264Stream& stream, const Clip& clip) {
    std::vector<std::optional<H264Picture>> pictures;
    for (const auto& sample : clip.samples) pictures.push_back(stream.parse(sample.data));
    return pictures;
}

TEST(H264ReferencePlan, ReadsThePicturesOfAStream) {
    for (const Clip* clip : {&planClips().pyramid, &planClips().threeReferences}) {
        auto stream = H264Stream::fromFormat(*clip->format);
        ASSERT_TRUE(stream);
        const auto pictures = parseAll(*stream, *clip);
        uint32_t referenceFrames = 0;
        int bReferences = 0;
        for (size_t i = 0; i < pictures.size(); ++i) {
            ASSERT_TRUE(pictures[i]) << "sample " << i;
            const H264Picture& picture = *pictures[i];
            EXPECT_EQ(picture.instantaneousRefresh, clip->samples[i].isFullSync) << "sample " << i;
            if (picture.instantaneousRefresh) referenceFrames = 0;
            const auto* pps = stream->pictureParameters(picture.pictureParameterSet);
            ASSERT_TRUE(pps && stream->sequenceParameters(pps->sequence));
            const uint32_t wrap = 1u << stream->sequenceParameters(pps->sequence)->log2MaxFrameNumber;
            // Frame numbers count the reference pictures before each picture.
            EXPECT_EQ(picture.frameNumber, referenceFrames % wrap) << "sample " << i;
            if (picture.isReference()) {
                referenceFrames = picture.frameNumber + 1;
                if (picture.slices.front().type == 1) ++bReferences;
            }
        }
        EXPECT_GT(bReferences, 5);
    }
    // What the plan does not read.
    FormatDescription other = *planClips().pyramid.format;
    other.codec = foundation::fourCharCode("avc3");
    EXPECT_FALSE(H264Stream::fromFormat(other));
    other = *planClips().pyramid.format;
    other.configuration.resize(6);
    EXPECT_FALSE(H264Stream::fromFormat(other));
    auto stream = H264Stream::fromFormat(*planClips().pyramid.format);
    std::vector<uint8_t> truncated = planClips().pyramid.samples[1].data;
    truncated.resize(7);
    EXPECT_FALSE(stream->parse(truncated));
    EXPECT_FALSE(stream->parse({}));
}

// Decodes the samples of a run through a session: left out, as stand-ins, or as stored; the
// pictures that came out, by presentation time.
std::map<MediaTime, PixelBuffer> decodeRun(const Clip& clip, const H264Stream& stream, size_t first,
                                           size_t last, const std::vector<PlannedPicture>& run,
                                           const std::vector<bool>& plan) {
    std::mutex lock;
    std::map<MediaTime, PixelBuffer> pictures;
    auto created = DecoderSession::create(
        *clip.format, PixelFormat::bgra,
        [&](DecoderStatus status, const PixelBuffer* buffer, const MediaTime& time, const MediaTime&) {
            EXPECT_EQ(status, DecoderStatus::ok);
            std::lock_guard guard(lock);
            if (buffer) pictures.emplace(time, *buffer);
        });
    EXPECT_EQ(created.status, DecoderStatus::ok);
    for (size_t i = first; i <= last; ++i) {
        const size_t at = i - first;
        if (at < run.size() && !run[at].decoded) continue;
        CompressedSample sample = clip.samples[i];
        if (at < plan.size() && plan[at]) sample.data = stream.standIn(*run[at].headers);
        EXPECT_EQ(created.session->decode(sample, DecodeFlags::none), DecoderStatus::ok);
    }
    EXPECT_EQ(created.session->finishDelayedFrames(), DecoderStatus::ok);
    EXPECT_EQ(created.session->waitForAsynchronousFrames(), DecoderStatus::ok);
    return pictures;
}

bool samePixels(const PixelBuffer& a, const PixelBuffer& b) {
    return a.dataSize() == b.dataSize() && std::memcmp(a.baseAddress(), b.baseAddress(), a.dataSize()) == 0;
}

// From the group's start to a target, the reference pictures before it that the plan replaces and
// the non-reference ones left out: every picture from the target on is the one a straight decode
// gives, byte for byte, and so is every picture after the run.
TEST(H264ReferencePlan, PicturesAfterStandInsMatchAStraightDecode) {
    struct Case {
        const Clip* clip;
        bool replacesSome;
    };
    for (const Case& c : {Case{&planClips().pyramid, true}, Case{&planClips().threeReferences, false}}) {
        const Clip& clip = *c.clip;
        auto stream = H264Stream::fromFormat(*clip.format);
        ASSERT_TRUE(stream);
        const auto pictures = parseAll(*stream, clip);
        const auto straight = decodeRun(clip, *stream, 0, clip.samples.size() - 1, {}, {});
        ASSERT_EQ(straight.size(), clip.samples.size());
        size_t replaced = 0;
        for (size_t target = 9; target < 60; target += 10) {
            SCOPED_TRACE(target);
            const MediaTime wanted = clip.samples[target].presentationTime;
            std::vector<PlannedPicture> run;
            for (size_t i = 0; i <= target; ++i) {
                const bool shown = clip.samples[i].presentationTime >= wanted;
                const bool reference = pictures[i]->isReference();
                run.push_back({pictures[i], shown || reference, !shown && reference});
            }
            const std::vector<bool> plan = planStandIns(*stream, run);
            replaced += size_t(std::count(plan.begin(), plan.end(), true));
            // The rest of the group follows the run as stored.
            const auto decoded = decodeRun(clip, *stream, 0, 59, run, plan);
            for (const auto& [time, picture] : straight) {
                if (time < wanted || time >= clip.samples[60].presentationTime) continue;
                auto found = decoded.find(time);
                ASSERT_NE(found, decoded.end()) << time.seconds();
                EXPECT_TRUE(samePixels(found->second, picture)) << "picture at " << time.seconds();
            }
        }
        EXPECT_EQ(replaced > 0, c.replacesSome);
    }
}

// Hand-made runs on the pyramid stream's parameter sets (four reference frames): a picture with
// its frame number, slice type, whether it is a reference, its picture order count, the short-term
// pictures it unmarks, the picture its list 0 is moved to start with and its active references.
H264Picture picture(uint32_t frameNumber, uint32_t type, bool reference, uint32_t orderCount,
                    std::vector<uint32_t> unmark = {}, std::optional<uint32_t> refersBack = std::nullopt,
                    uint32_t references = 1) {
    H264Picture p;
    p.nalReferenceIdc = reference ? 2 : 0;
    p.instantaneousRefresh = type == 2 && frameNumber == 0 && reference;
    p.frameNumber = frameNumber;
    p.orderCountLsb = orderCount;
    p.adaptiveMarking = !unmark.empty();
    for (uint32_t difference : unmark) p.marking.push_back({1, difference, 0, 0});
    H264Picture::Slice slice;
    slice.type = type;
    if (type != 2) slice.referenceCount[0] = references;
    if (type == 1) slice.referenceCount[1] = 1;
    if (refersBack) slice.modifications[0].push_back({0, *refersBack});
    p.slices.push_back(slice);
    return p;
}

TEST(H264ReferencePlan, ReplacesOnlyPicturesNoDecodedPictureReadsFrom) {
    auto stream = H264Stream::fromFormat(*planClips().pyramid.format);
    ASSERT_TRUE(stream);
    const auto* pps =
        stream->pictureParameters(stream->parse(planClips().pyramid.samples[0].data)->pictureParameterSet);
    ASSERT_TRUE(pps);
    const auto* sps = stream->sequenceParameters(pps->sequence);
    ASSERT_TRUE(sps);
    ASSERT_EQ(sps->maximumReferenceFrames, 4u);
    ASSERT_EQ(sps->orderCountType, 0u);
    ASSERT_GE(sps->log2MaxOrderCountLsb, 6u);   // the counts below stay under 64
    constexpr uint32_t kI = 2, kP = 0, kB = 1;  // slice types
    auto run = [](std::vector<H264Picture> pictures, size_t wantedFrom) {
        std::vector<PlannedPicture> out;
        for (size_t i = 0; i < pictures.size(); ++i) {
            const bool shown = i >= wantedFrom;
            out.push_back(
                {pictures[i], shown || pictures[i].isReference(), !shown && pictures[i].isReference()});
        }
        return out;
    };
    struct Case {
        const char* name;
        std::vector<PlannedPicture> run;
        std::vector<bool> expected;
    };
    const std::vector<Case> cases{
        // Each reference B reads the P pictures around it and is unmarked by the next one; each P
        // picture reads the P before it, past the B.
        {"a pyramid whose P pictures read past the B",
         run({picture(0, kI, true, 0), picture(1, kP, true, 8), picture(2, kB, true, 4),
              picture(3, kB, false, 2), picture(3, kP, true, 16, {}, 1), picture(4, kB, true, 12, {1}),
              picture(5, kP, true, 24, {}, 1), picture(6, kP, true, 32), picture(7, kP, true, 40),
              picture(8, kP, true, 48)},
             9),
         {false, false, true, false, false, true, false, false, false, false}},
        {"a P picture that reads the most recent reference, the B",
         run({picture(0, kI, true, 0), picture(1, kP, true, 8), picture(2, kB, true, 4),
              picture(3, kP, true, 16), picture(4, kP, true, 24), picture(5, kP, true, 32),
              picture(6, kP, true, 40), picture(7, kP, true, 48)},
             7),
         {false, false, false, false, false, false, false, false}},
        {"a B still listed at the end of the run",
         run({picture(0, kI, true, 0), picture(1, kP, true, 8), picture(2, kB, true, 4),
              picture(3, kP, true, 16, {}, 1), picture(4, kB, false, 12)},
             4),
         {false, false, false, false, false}},
        {"a P picture with two references",
         run({picture(0, kI, true, 0), picture(1, kP, true, 8), picture(2, kB, true, 4),
              picture(3, kP, true, 16, {}, 1, 2), picture(4, kP, true, 24), picture(5, kP, true, 32),
              picture(6, kP, true, 40), picture(7, kP, true, 48)},
             7),
         {false, false, false, false, false, false, false, false}},
        // Two levels of reference B pictures: the inner one reads the outer one, which goes when
        // the inner one goes too...
        {"a B read only by a replaced B",
         run({picture(0, kI, true, 0), picture(1, kP, true, 16), picture(2, kB, true, 8),
              picture(3, kB, false, 4), picture(3, kB, true, 12), picture(4, kP, true, 24, {}, 2),
              picture(5, kP, true, 32), picture(6, kP, true, 40), picture(7, kP, true, 48),
              picture(8, kP, true, 56)},
             9),
         {false, false, true, false, true, false, false, false, false, false}},
        // ...and stays when a P picture reads the inner one.
        {"a B read by a B that a P picture reads",
         run({picture(0, kI, true, 0), picture(1, kP, true, 16), picture(2, kB, true, 8),
              picture(3, kB, false, 4), picture(3, kB, true, 12), picture(4, kP, true, 24, {}, 0),
              picture(5, kP, true, 32), picture(6, kP, true, 40), picture(7, kP, true, 48),
              picture(8, kP, true, 56)},
             9),
         {false, false, false, false, false, false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(planStandIns(*stream, c.run), c.expected);
    }

    // Runs the plan does not cover give nothing.
    auto base = [&] {
        return std::vector<H264Picture>{picture(0, kI, true, 0),  picture(1, kP, true, 8),
                                        picture(2, kB, true, 4),  picture(3, kP, true, 16, {}, 1),
                                        picture(4, kP, true, 24), picture(5, kP, true, 32),
                                        picture(6, kP, true, 40), picture(7, kP, true, 48)};
    };
    ASSERT_NE(planStandIns(*stream, run(base(), 7)), std::vector<bool>(8, false));
    auto longTerm = base();
    longTerm[4].adaptiveMarking = true;
    longTerm[4].marking = {{3, 0, 0, 0}};
    auto gap = base();
    for (size_t i = 4; i < gap.size(); ++i) ++gap[i].frameNumber;
    auto notAtRefresh = base();
    notAtRefresh[0].instantaneousRefresh = false;
    auto unknown = run(base(), 7);
    unknown[5].headers.reset();
    for (const auto& uncovered : {run(longTerm, 7), run(gap, 7), run(notAtRefresh, 7), unknown})
        EXPECT_EQ(planStandIns(*stream, uncovered), std::vector<bool>(8, false));
}

}  // namespace
}  // namespace kiv::media
