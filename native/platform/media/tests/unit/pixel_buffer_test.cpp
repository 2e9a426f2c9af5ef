/*
 * Checks pixel buffers, from the layout of their planes to their reuse through a pool. A buffer is
 * a handle on a shared memory surface: copies of it see the same pixels and tags, and the surface
 * goes back to its pool when the last handle is gone. The pool tests therefore use scopes to
 * decide when buffers are released, and the order of release matters.
 */
#include "kiv/media/pixel_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <thread>
#include <vector>

namespace kiv::media {
namespace {

TEST(PixelBuffer, LaysOutPlanesOnAlignedRows) {
    struct Case {
        int32_t width, height;
        PixelFormat format;
        std::vector<PlaneLayout> planes;
    };
    // Each plane lists width, height, bytes per row and offset. Rows are padded: 17 bgra pixels
    // take 68 bytes and get 128. For x420 a luma sample takes 2 bytes and a chroma pair 4, so 33
    // by 5 gives 66 and 68 bytes, both padded to 128, with chroma starting at 5 * 128 = 640.
    const Case cases[] = {
        {64, 48, PixelFormat::bgra, {{64, 48, 256, 0}}},
        {17, 3, PixelFormat::bgra, {{17, 3, 128, 0}}},
        {64, 48, PixelFormat::x420, {{64, 48, 128, 0}, {32, 24, 128, 128 * 48}}},
        // Odd sizes round the chroma plane up.
        {33, 5, PixelFormat::x420, {{33, 5, 128, 0}, {17, 3, 128, 640}}},
        {17, 3, PixelFormat::l00f, {{17, 3, 128, 0}}},
        {33, 3, PixelFormat::l00h, {{33, 3, 128, 0}}},
        // Three planes of one byte a sample; odd sizes round the chroma planes up.
        {33, 5, PixelFormat::y420, {{33, 5, 64, 0}, {17, 3, 64, 320}, {17, 3, 64, 512}}},
        {130, 4, PixelFormat::f420, {{130, 4, 192, 0}, {65, 2, 128, 768}, {65, 2, 128, 1024}}},
    };
    for (const Case& c : cases) {
        auto buffer = PixelBuffer::create(c.width, c.height, c.format);
        ASSERT_TRUE(buffer.ok()) << buffer.error().message;
        EXPECT_EQ(buffer->width(), c.width);
        EXPECT_EQ(buffer->pixelFormat(), c.format);
        ASSERT_EQ(buffer->planeCount(), c.planes.size());
        size_t total = 0;
        for (size_t p = 0; p < c.planes.size(); ++p) {
            const PlaneLayout& plane = buffer->plane(p);
            EXPECT_EQ(plane.width, c.planes[p].width);
            EXPECT_EQ(plane.height, c.planes[p].height);
            EXPECT_EQ(plane.bytesPerRow, c.planes[p].bytesPerRow);
            EXPECT_EQ(plane.offset, c.planes[p].offset);
            EXPECT_EQ(plane.bytesPerRow % kBytesPerRowAlignment, 0u);
            // Offsets count from the start of the surface, so all planes lie in one mapping.
            EXPECT_EQ(buffer->baseAddress(p), buffer->surface().data() + plane.offset);
            total += plane.bytesPerRow * size_t(plane.height);
        }
        // The data size is the sum of the padded planes, with no gaps between them; the surface
        // itself may be larger.
        EXPECT_EQ(buffer->dataSize(), total);
        EXPECT_GE(buffer->surface().size(), total);
    }
    // The values spell the format's name in ASCII, first character in the highest byte, so they
    // are fixed numbers and not a running count.
    EXPECT_EQ(uint32_t(PixelFormat::bgra), 0x42475241u);
    EXPECT_EQ(uint32_t(PixelFormat::x420), 0x78343230u);
    EXPECT_EQ(uint32_t(PixelFormat::l00f), 0x4C303066u);
    EXPECT_EQ(uint32_t(PixelFormat::l00h), 0x4C303068u);
}

TEST(PixelBuffer, RefusesUnsupportedSizes) {
    // Zero and negative sizes are refused, and so is a width of 40000 although the image has only
    // two rows.
    for (auto [w, h] : {std::pair{0, 10}, {10, 0}, {-1, 10}, {40000, 2}}) {
        auto buffer = PixelBuffer::create(w, h, PixelFormat::bgra);
        ASSERT_FALSE(buffer.ok());
        EXPECT_EQ(buffer.error().message, "A pixel buffer of " + std::to_string(w) + " by " +
                                              std::to_string(h) + " pixels is not supported.");
    }
}

TEST(PixelBuffer, SharesItsPixelsThroughTheSurface) {
    auto made = PixelBuffer::create(8, 2, PixelFormat::bgra);
    ASSERT_TRUE(made.ok());
    // Copying the handle does not copy pixels; made stays alive and counts as one of the three
    // references below.
    PixelBuffer buffer = *made;
    buffer.baseAddress()[5] = 0xAB;
    // Another mapping of the same descriptor, as another process would make, sees the pixels.
    void* other = ::mmap(nullptr, buffer.surface().size(), PROT_READ, MAP_SHARED, buffer.surface().fd(), 0);
    ASSERT_NE(other, MAP_FAILED);
    EXPECT_EQ(static_cast<uint8_t*>(other)[5], 0xAB);
    ::munmap(other, buffer.surface().size());

    PixelBuffer copy = buffer;
    EXPECT_TRUE(copy.isSameBuffer(buffer));
    EXPECT_EQ(copy.referenceCount(), 3);  // made, buffer, copy
    auto another = PixelBuffer::create(8, 2, PixelFormat::bgra);
    // Equal size and format do not make two buffers the same: each creation has its own surface
    // and ID.
    EXPECT_NE(another->surfaceID(), buffer.surfaceID());
    EXPECT_FALSE(another->isSameBuffer(buffer));
}

TEST(PixelBuffer, AttachmentsKeepTheirPropagationMode) {
    auto buffer = PixelBuffer::create(4, 4, PixelFormat::x420);
    ASSERT_TRUE(buffer.ok());
    EXPECT_EQ(buffer->attachments(), ColorAttachments{});
    buffer->setAttachments({ColorPrimaries::bt2020, TransferFunction::smpte2084, std::nullopt},
                           AttachmentMode::shouldPropagate);
    // Empty tags leave earlier ones in place, so the two calls add up. The mode is kept for each
    // tag: the matrix set here shows in attachments() but not in propagatedAttachments().
    buffer->setAttachments({std::nullopt, std::nullopt, YCbCrMatrix::bt2020NonConstant},
                           AttachmentMode::shouldNotPropagate);
    EXPECT_EQ(buffer->attachments(), (ColorAttachments{ColorPrimaries::bt2020, TransferFunction::smpte2084,
                                                       YCbCrMatrix::bt2020NonConstant}));
    EXPECT_EQ(buffer->propagatedAttachments(),
              (ColorAttachments{ColorPrimaries::bt2020, TransferFunction::smpte2084, std::nullopt}));
    buffer->removeAllAttachments();
    EXPECT_EQ(buffer->attachments(), ColorAttachments{});
}

TEST(PixelBufferPool, ReusesReleasedSurfacesAndHonoursItsLimit) {
    // The fourth value limits how many buffers may exist at once, here 2. While a and b are held,
    // a third request fails and does not wait.
    auto pool = PixelBufferPool::create({16, 16, PixelFormat::bgra, 2});
    ASSERT_TRUE(pool.ok());
    uint32_t firstID = 0;
    {
        auto a = pool->makeBuffer();
        ASSERT_TRUE(a.ok());
        firstID = a->surfaceID();
        a->setAttachments({ColorPrimaries::bt709, std::nullopt, std::nullopt},
                          AttachmentMode::shouldPropagate);
        auto b = pool->makeBuffer();
        ASSERT_TRUE(b.ok());
        auto c = pool->makeBuffer();
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.error().message, "The pixel buffer pool has no free buffer.");
    }
    // Locals are destroyed in reverse order, so b went back first and a last. The pool hands out
    // the latest return first, which is why a's ID is expected next.
    EXPECT_EQ(pool->freeBufferCount(), 2u);
    auto again = pool->makeBuffer();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->surfaceID(), firstID) << "the surface returned last is reused first";
    EXPECT_EQ(again->attachments(), ColorAttachments{}) << "a reused buffer starts without tags";
    // Only the idle surface is dropped; again is still held at this point.
    pool->flush();
    EXPECT_EQ(pool->freeBufferCount(), 0u);

    // Buffers may outlive their pool, and several threads may take and return buffers.
    std::optional<PixelBuffer> survivor;
    {
        // A limit of 0 means no limit, as the requests from four threads must all succeed.
        auto shortLived = PixelBufferPool::create({8, 8, PixelFormat::x420, 0});
        ASSERT_TRUE(shortLived.ok());
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    auto b = shortLived->makeBuffer();
                    // In a thread, a failed ASSERT leaves only this lambda; the test itself goes
                    // on to the joins.
                    ASSERT_TRUE(b.ok());
                }
            });
        }
        // The threads use the pool by reference, so they must finish before it is counted and
        // destroyed.
        for (auto& t : threads) t.join();
        // Each thread holds one buffer at a time, so at most four are out at once, however many of
        // the 200 requests are served.
        EXPECT_LE(shortLived->freeBufferCount(), 5u);
        survivor = *shortLived->makeBuffer();
    }
    // The pool is gone by now; the write shows that the surface belongs to the buffer's handles
    // and stays mapped.
    survivor->baseAddress(1)[0] = 1;
    EXPECT_EQ(survivor->pixelFormat(), PixelFormat::x420);

    // A pool that keeps one free buffer frees the others as they come back.
    auto keepsOne = PixelBufferPool::create({8, 8, PixelFormat::bgra, 0, 1});
    ASSERT_TRUE(keepsOne.ok());
    {
        std::vector<PixelBuffer> taken;
        for (int i = 0; i < 3; ++i) taken.push_back(*keepsOne->makeBuffer());
        EXPECT_EQ(keepsOne->freeBufferCount(), 0u);
    }
    EXPECT_EQ(keepsOne->freeBufferCount(), 1u);

    // The size is checked when the pool is created, not at the first makeBuffer.
    auto refused = PixelBufferPool::create({0, 8, PixelFormat::bgra, 0});
    ASSERT_FALSE(refused.ok());
}

}  // namespace
}  // namespace kiv::media
