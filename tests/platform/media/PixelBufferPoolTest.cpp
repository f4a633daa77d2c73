/*
 * Follows pixel buffers as they circulate between a pool and their holders. A buffer counts as in
 * use while any reference to it exists; dropping the last one moves it to the idle set, from which
 * the next createPixelBuffer call is served. The idle set is bounded, and a buffer stays usable
 * even when its pool is destroyed first.
 */
#include "media/PixelBufferPool.h"

#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <vector>

namespace orvello::media {
namespace {

// The inode identifies the memory behind a descriptor, so equal inodes show that the same memory
// came back and not merely an equal id.
ino_t inodeOf(int fd)
{
    struct stat info {};
    fstat(fd, &info);
    return info.st_ino;
}

PixelBufferPoolRef makePool()
{
    return PixelBufferPool::create({1920, 1080, kPixelFormat32BGRA, true});
}

TEST(PixelBufferPoolTest, ReleasedBufferIsHandedOutAgain)
{
    const auto pool = makePool();
    ASSERT_TRUE(pool);
    auto first = pool->createPixelBuffer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width(), 1920);
    EXPECT_EQ(first->height(), 1080);
    EXPECT_EQ(first->pixelFormat(), kPixelFormat32BGRA);
    const std::uint64_t id = first->id();
    const ino_t inode = inodeOf(first->fileDescriptor());
    EXPECT_EQ(pool->buffersInUse(), 1u);

    // This was the only reference, so the buffer goes back to the pool here.
    first.reset();
    EXPECT_EQ(pool->buffersInUse(), 0u);
    EXPECT_EQ(pool->idleBuffers(), 1u);

    const auto again = pool->createPixelBuffer();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id(), id);
    EXPECT_EQ(inodeOf(again->fileDescriptor()), inode);
}

TEST(PixelBufferPoolTest, BuffersInUseAreDistinctAndAllReturn)
{
    const auto pool = makePool();
    std::vector<PixelBufferRef> held;
    std::set<std::uint64_t> ids;
    for (int i = 0; i < 5; ++i) {
        held.push_back(pool->createPixelBuffer());
        // A set drops duplicates, so five ids in it mean that no buffer was handed out twice while
        // still held.
        ids.insert(held.back()->id());
    }
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(pool->buffersInUse(), 5u);
    // A copy of a reference keeps the buffer out of the pool.
    const PixelBufferRef copy = held[0];
    held.clear();
    EXPECT_EQ(pool->buffersInUse(), 1u);
    // Of the five buffers, four lost their last reference; the fifth is still held by copy.
    EXPECT_EQ(pool->idleBuffers(), 4u);
}

TEST(PixelBufferPoolTest, KeepsAtMostTheIdleLimit)
{
    const auto pool = PixelBufferPool::create({64, 64, kPixelFormat32BGRA, true});
    std::vector<PixelBufferRef> held;
    // Three more than the pool may keep, so releasing them all has to discard the surplus.
    for (std::size_t i = 0; i < PixelBufferPool::kMaximumIdleBuffers + 3; ++i) {
        held.push_back(pool->createPixelBuffer());
    }
    held.clear();
    EXPECT_EQ(pool->idleBuffers(), PixelBufferPool::kMaximumIdleBuffers);
}

TEST(PixelBufferPoolTest, BufferMayOutliveItsPool)
{
    auto pool = makePool();
    auto buffer = pool->createPixelBuffer();
    pool.reset();
    ASSERT_TRUE(buffer);
    // The write shows that the memory is still mapped after the pool's own reference has gone.
    buffer->baseAddress()[0] = 1;
    buffer.reset(); // freed, not returned to a pool that is gone
}

TEST(PixelBufferPoolTest, RefusesInvalidAttributes)
{
    // Each line spoils one attribute: a zero width, a negative height, then a pixel format the
    // pool does not accept.
    EXPECT_FALSE(PixelBufferPool::create({0, 1080, kPixelFormat32BGRA, true}));
    EXPECT_FALSE(PixelBufferPool::create({1920, -1, kPixelFormat32BGRA, true}));
    EXPECT_FALSE(PixelBufferPool::create({1920, 1080, fourCharCode("YUV2"), true}));
}

} // namespace
} // namespace orvello::media
