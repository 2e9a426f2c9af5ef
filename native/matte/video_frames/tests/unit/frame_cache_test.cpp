/*
 * Checks what DecodedFrameCache keeps under its two limits, one on frames and one on bytes, when
 * entries are told apart by owner and exact time. The helpers build unpainted frames on a grid of
 * 1/30 s and turn the cache's list of times back into frame numbers. A successful lookup changes
 * the order of eviction, so the sequence of inserts and lookups in a test is part of what it
 * checks.
 */
#include <gtest/gtest.h>

#include "kiv/video_frames/decoded_frame_cache.hpp"

namespace kiv::video_frames {
namespace {
using foundation::MediaTime;
using video_core::DecodedFrame;

// The pixels are never written, since only size, format, time and buffer identity matter here.
DecodedFrame makeFrame(MediaTime time, int32_t width = 4, int32_t height = 4,
                       media::PixelFormat format = media::PixelFormat::bgra) {
    auto buffer = media::PixelBuffer::create(width, height, format);
    EXPECT_TRUE(buffer.ok());
    return DecodedFrame{std::move(*buffer), time, MediaTime::make(1, 30)};
}

MediaTime at(int64_t frame) {
    return MediaTime::make(frame, 30);
}

// Keeps the order that times() gives, least recently used first. Scaling to 30 makes the value the
// frame number: 1000/30000 becomes 1/30, so 1.
std::vector<int64_t> frameNumbers(const DecodedFrameCache& cache, const std::string& owner) {
    std::vector<int64_t> numbers;
    for (const MediaTime& time : cache.times(owner)) numbers.push_back(time.convertScale(30).value);
    return numbers;
}

TEST(FrameCache, EvictsTheLeastRecentlyUsedAtTheThirtyThirdFrame) {
    DecodedFrameCache cache;
    EXPECT_FALSE(cache.frame("A", at(0)));
    // Frames 0 to 31 fill the default limit exactly, with nothing evicted yet.
    for (int64_t i = 0; i < 32; ++i) cache.insert(makeFrame(at(i)), "A");
    EXPECT_EQ(cache.count(), 32u);

    // A hit moves frame 0 to the back, so frame 1 is now the least recently used.
    ASSERT_TRUE(cache.frame("A", at(0)));
    // The 33rd frame pushes out exactly one entry, so the count stays at 32.
    cache.insert(makeFrame(at(32)), "A");
    EXPECT_EQ(cache.count(), 32u);
    EXPECT_TRUE(cache.frame("A", at(0)));
    EXPECT_FALSE(cache.frame("A", at(1)));
    EXPECT_TRUE(cache.frame("A", at(2)));

    // Without a hit, the first inserted goes first.
    DecodedFrameCache plain;
    for (int64_t i = 0; i < 33; ++i) plain.insert(makeFrame(at(i)), "A");
    EXPECT_FALSE(plain.frame("A", at(0)));
    EXPECT_TRUE(plain.frame("A", at(1)));
}

TEST(FrameCache, ReplacesTheFrameOfTheSameOwnerAndTime) {
    DecodedFrameCache cache;
    cache.insert(makeFrame(at(1)), "A");
    cache.insert(makeFrame(at(2)), "A");
    cache.insert(makeFrame(at(1)), "B");
    // 1000/30000 is the same instant as 1/30, so this replaces frame 1 of "A" despite the other
    // timescale. Frame 1 of "B" is a separate entry and stays.
    const DecodedFrame replacement = makeFrame(MediaTime::make(1000, 30000));
    cache.insert(replacement, "A");
    EXPECT_EQ(cache.count(), 3u);
    // The replacement goes to the back as the newest entry; it does not inherit the old place.
    EXPECT_EQ(frameNumbers(cache, "A"), (std::vector<int64_t>{2, 1}));
    auto hit = cache.frame("A", at(1));
    ASSERT_TRUE(hit);
    EXPECT_TRUE(hit->buffer.isSameBuffer(replacement.buffer));
    // The weight of the replaced frame must be taken off the total, or four weights would be
    // counted for three frames.
    EXPECT_EQ(cache.bytes(), 3 * DecodedFrameCache::weight(replacement));
}

TEST(FrameCache, MatchesTimesAsExactInstants) {
    DecodedFrameCache cache;
    cache.insert(makeFrame(MediaTime::make(1000, 30000)), "A");
    EXPECT_TRUE(cache.frame("A", MediaTime::make(1, 30)));
    EXPECT_TRUE(cache.frame("A", MediaTime::make(1000, 30000)));
    // One tick of 1/30000 s to either side is already a miss: there is no tolerance.
    EXPECT_FALSE(cache.frame("A", MediaTime::make(1001, 30000)));
    EXPECT_FALSE(cache.frame("A", MediaTime::make(999, 30000)));
    EXPECT_FALSE(cache.frame("B", MediaTime::make(1, 30)));
}

TEST(FrameCache, KeepsFramesWithinTheByteLimit) {
    DecodedFrameCache cache;
    cache.insert(makeFrame(at(0)), "A");
    cache.insert(makeFrame(at(1)), "B");
    // Surfaces are sparse memfds that are never touched here, so these cost no memory.
    cache.insert(makeFrame(at(2), 8192, 6145), "A");  // 192 MiB and a row: too heavy for the cache
    // A frame that could never fit is turned away before anything is evicted for it, so both small
    // frames survive.
    EXPECT_EQ(cache.count(), 2u);
    EXPECT_FALSE(cache.frame("A", at(2)));

    const DecodedFrame exact = makeFrame(at(3), 8192, 6144);  // exactly 192 MiB
    // 8192 x 4 bytes x 6144 rows is 201326592, and a row of 32768 bytes needs no padding to 64.
    // The limit itself is still allowed.
    ASSERT_EQ(DecodedFrameCache::weight(exact), DecodedFrameCache::kMaximumBytes);
    cache.insert(exact, "A");  // evicts everything before it to fit
    EXPECT_EQ(cache.count(), 1u);
    EXPECT_EQ(cache.bytes(), DecodedFrameCache::kMaximumBytes);
    EXPECT_TRUE(cache.frame("A", at(3)));

    // The cache is full by bytes with a single entry, so even a tiny frame evicts it, far below
    // the limit of 32 frames.
    cache.insert(makeFrame(at(4)), "A");
    EXPECT_EQ(frameNumbers(cache, "A"), (std::vector<int64_t>{4}));
}

TEST(FrameCache, WeighsAFrameAtLeastFourBytesAPixel) {
    const DecodedFrame yuv = makeFrame(at(0), 64, 48, media::PixelFormat::x420);
    // Two bytes of luma and one of chroma make 3 bytes a pixel, less than the floor of 4. Without
    // this the next line would not test the floor.
    ASSERT_LT(yuv.buffer.dataSize(), size_t(64 * 48 * 4));
    EXPECT_EQ(DecodedFrameCache::weight(yuv), size_t(64 * 48 * 4));
    const DecodedFrame bgra = makeFrame(at(0), 4, 4);
    EXPECT_EQ(DecodedFrameCache::weight(bgra), bgra.buffer.dataSize());  // rows are padded to 64 bytes
    // Each 16-byte row takes 64 bytes, so four rows are at least 256 bytes against 64 of pixels.
    EXPECT_GT(DecodedFrameCache::weight(bgra), size_t(4 * 4 * 4));
}

TEST(FrameCache, RemovingAnOwnerKeepsTheOthersInOrder) {
    DecodedFrameCache cache;
    const char* owners[] = {"A", "B", "A", "C", "B", "A"};
    // "A" gets frames 0, 2 and 5, "B" gets 1 and 4, and "C" gets 3.
    for (int64_t i = 0; i < 6; ++i) cache.insert(makeFrame(at(i)), owners[i]);
    cache.remove("A");
    EXPECT_EQ(cache.count(), 3u);
    EXPECT_EQ(cache.bytes(), 3 * DecodedFrameCache::weight(makeFrame(at(0))));
    EXPECT_EQ(frameNumbers(cache, "B"), (std::vector<int64_t>{1, 4}));
    EXPECT_EQ(frameNumbers(cache, "C"), (std::vector<int64_t>{3}));
    cache.remove("nobody");
    EXPECT_EQ(cache.count(), 3u);
}

TEST(FrameCache, HoldsTheBufferUntilTheEntryGoes) {
    // With room for one frame, the second insert must evict the first.
    DecodedFrameCache cache(DecodedFrameCache::kMaximumBytes, 1);
    DecodedFrame frame = makeFrame(at(0));
    cache.insert(frame, "A");
    // One reference is the local frame's and the other the cache's; eviction has to give the
    // second one back.
    EXPECT_EQ(frame.buffer.referenceCount(), 2);
    cache.insert(makeFrame(at(1)), "A");
    EXPECT_EQ(frame.buffer.referenceCount(), 1);
}

}  // namespace
}  // namespace kiv::video_frames
