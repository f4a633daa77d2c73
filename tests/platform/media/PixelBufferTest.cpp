/*
 * Covers the two ways to obtain a pixel buffer: create, which allocates sealed shared memory that
 * its owner may write, and adopt, which wraps a descriptor made elsewhere and gives a read-only
 * view. Adoption depends on what the descriptor really is, so a parameterized suite feeds it
 * descriptors and geometries that must be refused, while a separate test shows that the matching
 * good combination is accepted. The size seals matter because touching a mapping beyond the end of
 * a shrunken file raises SIGBUS.
 */
#include "media/PixelBuffer.h"

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace orvello::media {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// Four bytes per BGRA pixel with no padding: 1920 * 4 = 7680.
constexpr std::size_t kRow = kWidth * 4;

// Makes a memfd of the given size carrying exactly the given seals, or returns an empty descriptor
// if a step fails. The size has to be set before sealing, since F_SEAL_GROW would make ftruncate
// fail.
UniqueFd memfdOfSize(std::size_t size, int seals)
{
    UniqueFd fd(memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd || ftruncate(fd.get(), off_t(size)) != 0) {
        return {};
    }
    if (seals != 0 && fcntl(fd.get(), F_ADD_SEALS, seals) != 0) {
        return {};
    }
    return fd;
}

TEST(PixelBufferTest, CreatesSealedSharedMemoryOwnerCanWrite)
{
    const auto buffer = PixelBuffer::create(kWidth, kHeight, kPixelFormat32BGRA);
    ASSERT_TRUE(buffer);
    EXPECT_TRUE(buffer->isWritable());
    // Rows may be padded, so the stride is only bounded from below and later offsets use
    // bytesPerRow().
    EXPECT_GE(buffer->bytesPerRow(), kRow);
    EXPECT_EQ(buffer->dataSize(), buffer->bytesPerRow() * kHeight);
    const int seals = fcntl(buffer->fileDescriptor(), F_GET_SEALS);
    // Masked so that additional seals on the descriptor do not fail the test.
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_SHRINK | F_SEAL_GROW);
    // Sealed: the size cannot change under another process's mapping.
    EXPECT_NE(ftruncate(buffer->fileDescriptor(), 16), 0);
    buffer->baseAddress()[0] = 0x5a;
}

TEST(PixelBufferTest, AdoptedBufferSeesTheSameMemory)
{
    const auto buffer = PixelBuffer::create(kWidth, kHeight, kPixelFormat32BGRA);
    ASSERT_TRUE(buffer);
    // dup gives the adopted buffer a descriptor of its own, as another process would have, while
    // both refer to the same memory.
    const auto adopted = PixelBuffer::adopt(
        buffer->fileDescriptor() >= 0 ? UniqueFd(dup(buffer->fileDescriptor())) : UniqueFd(),
        kWidth, kHeight, kPixelFormat32BGRA, buffer->bytesPerRow());
    ASSERT_TRUE(adopted);
    EXPECT_FALSE(adopted->isWritable());
    // Written through the first mapping and read through the second; equal bytes mean the memory
    // is shared, not copied.
    buffer->baseAddress()[12345] = 0x77;
    EXPECT_EQ(adopted->baseAddress()[12345], 0x77);
}

// One refusal case. The descriptor is built by a function because UniqueFd is handed over to
// adopt, and because nothing should be opened until the case runs.
struct AdoptCase {
    const char* name;
    std::function<UniqueFd()> makeFd;
    int width;
    int height;
    std::size_t bytesPerRow;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const AdoptCase& c, std::ostream* os)
{
    *os << c.name;
}

class PixelBufferAdoptRefusalTest : public testing::TestWithParam<AdoptCase> {};

TEST_P(PixelBufferAdoptRefusalTest, IsRefused)
{
    const auto& c = GetParam();
    EXPECT_FALSE(
        PixelBuffer::adopt(c.makeFd(), c.width, c.height, kPixelFormat32BGRA, c.bytesPerRow));
}

constexpr int kBothSeals = F_SEAL_SHRINK | F_SEAL_GROW;

// Cases to compare with the accepted 1920 x 1080 buffer of 7680 * 1080 = 8294400 bytes. TooSmall
// is one byte short of that, RowTooShortForWidth gives 7676 bytes for rows that need 7680, and
// HugeWidth would need 4194304 bytes per row. The name of each case becomes part of the test name,
// so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, PixelBufferAdoptRefusalTest,
    testing::Values(
        AdoptCase{"NotAMemfdRegularFile",
                  [] {
                      char path[] = "/tmp/orvello-media-XXXXXX";
                      UniqueFd fd(mkstemp(path));
                      // The open descriptor keeps the file alive, so the name can go at once and
                      // nothing is left in /tmp.
                      unlink(path);
                      if (fd) {
                          // Given the full size, so that being too small is not what gets it
                          // refused.
                          [[maybe_unused]] int r = ftruncate(fd.get(), off_t(kRow * kHeight));
                      }
                      return fd;
                  },
                  kWidth, kHeight, kRow},
        AdoptCase{"NotAMemfdPipe",
                  [] {
                      int fds[2];
                      if (pipe2(fds, O_CLOEXEC) != 0) {
                          return UniqueFd();
                      }
                      close(fds[1]);
                      return UniqueFd(fds[0]);
                  },
                  kWidth, kHeight, kRow},
        AdoptCase{"Unsealed", [] { return memfdOfSize(kRow * kHeight, 0); }, kWidth, kHeight, kRow},
        AdoptCase{"OnlyShrinkSealed", [] { return memfdOfSize(kRow * kHeight, F_SEAL_SHRINK); },
                  kWidth, kHeight, kRow},
        AdoptCase{"TooSmall", [] { return memfdOfSize(kRow * kHeight - 1, kBothSeals); }, kWidth,
                  kHeight, kRow},
        AdoptCase{"RowTooShortForWidth", [] { return memfdOfSize(kRow * kHeight, kBothSeals); },
                  kWidth, kHeight, kRow - 4},
        AdoptCase{"NoDescriptor", [] { return UniqueFd(); }, kWidth, kHeight, kRow},
        AdoptCase{"ZeroHeight", [] { return memfdOfSize(kRow * kHeight, kBothSeals); }, kWidth, 0,
                  kRow},
        AdoptCase{"HugeWidth", [] { return memfdOfSize(kRow * kHeight, kBothSeals); }, 1 << 20,
                  kHeight, kRow}),
    [](const testing::TestParamInfo<AdoptCase>& param) { return std::string(param.param.name); });

TEST(PixelBufferTest, AdoptAcceptsASealedMemfdOfTheRightSize)
{
    // The counterpart of the refusal cases: same helper, size and seals, with every value
    // matching.
    EXPECT_TRUE(PixelBuffer::adopt(memfdOfSize(kRow * kHeight, kBothSeals), kWidth, kHeight,
                                   kPixelFormat32BGRA, kRow));
}

TEST(PixelBufferTest, LifetimeTokenExpiresWithTheBuffer)
{
    auto buffer = PixelBuffer::create(64, 64, kPixelFormat32BGRA);
    ASSERT_TRUE(buffer);
    // The token observes the buffer without owning it, otherwise the reset below could not make it
    // expire.
    const auto token = buffer->lifetimeToken();
    EXPECT_FALSE(token.expired());
    buffer.reset();
    EXPECT_TRUE(token.expired());
}

} // namespace
} // namespace orvello::media
