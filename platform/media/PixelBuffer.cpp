/*
 * Provides picture memory that processes can share, either by creating a sealed memfd or by
 * mapping one that was received. Both paths check size and format, map the file and pass
 * descriptor and mapping to the private constructor; from then on the object owns both, and its
 * destructor unmaps. A created buffer is mapped for writing, an adopted one for reading only.
 */
#include "media/PixelBuffer.h"

#include "foundation/Log.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvello::media {

namespace {

const Logger& log()
{
    // Never deleted, so logging still works while other static objects are being destroyed.
    static const Logger& logger = *new Logger("io.orvello.media", "PixelBuffer");
    return logger;
}

constexpr std::size_t kRowAlignment = 64;
constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW;

std::uint64_t nextId()
{
    static std::atomic<std::uint64_t> counter{0};
    // The first id is 1, and the atomic increment gives buffers made on different threads distinct
    // ids.
    return ++counter;
}

bool validDimensions(int width, int height)
{
    return width > 0 && height > 0 && width <= PixelBuffer::kMaxDimension &&
           height <= PixelBuffer::kMaxDimension;
}

} // namespace

int PixelBuffer::bytesPerPixel(FourCharCode pixelFormat)
{
    if (pixelFormat == kPixelFormat32BGRA) {
        return 4;
    }
    if (pixelFormat == kPixelFormatOneComponent8) {
        return 1;
    }
    // Zero marks an unsupported format; callers must test for it before computing sizes.
    return 0;
}

PixelBufferRef PixelBuffer::create(int width, int height, FourCharCode pixelFormat)
{
    const int bpp = bytesPerPixel(pixelFormat);
    if (!validDimensions(width, height) || bpp == 0) {
        log().error("Refusing pixel buffer %dx%d '%s'", width, height,
                    fourCharCodeToString(pixelFormat).c_str());
        return nullptr;
    }
    // Rounds a row up to a multiple of 64 bytes. A 100-pixel BGRA row is 400 bytes: (400 + 63) /
    // 64 = 7, and 7 * 64 = 448.
    const std::size_t bytesPerRow =
        (std::size_t(width) * std::size_t(bpp) + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    const std::size_t dataSize = bytesPerRow * std::size_t(height);

    UniqueFd memfd(memfd_create("orvello-pixelbuffer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memfd) {
        log().error("memfd_create failed: %s", std::strerror(errno));
        return nullptr;
    }
    // The size has to be set before the seals, which forbid changing it afterwards.
    if (ftruncate(memfd.get(), off_t(dataSize)) != 0) {
        log().error("Sizing pixel buffer to %zu bytes failed: %s", dataSize, std::strerror(errno));
        return nullptr;
    }
    // F_SEAL_SEAL closes the set, so no further seal can be added later, such as one against
    // writing.
    if (fcntl(memfd.get(), F_ADD_SEALS, kRequiredSeals | F_SEAL_SEAL) != 0) {
        log().error("Sealing pixel buffer failed: %s", std::strerror(errno));
        return nullptr;
    }
    void* data = mmap(nullptr, dataSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd.get(), 0);
    if (data == MAP_FAILED) {
        log().error("Mapping pixel buffer failed: %s", std::strerror(errno));
        return nullptr;
    }
    return PixelBufferRef(new PixelBuffer(std::move(memfd), static_cast<std::uint8_t*>(data), width,
                                          height, pixelFormat, bytesPerRow, dataSize, true));
}

PixelBufferRef PixelBuffer::adopt(UniqueFd memfd, int width, int height, FourCharCode pixelFormat,
                                  std::size_t bytesPerRow)
{
    const int bpp = bytesPerPixel(pixelFormat);
    // The stride must hold a full row and is capped at 16384 * 4 + 64 = 65,600 bytes. With the
    // height limit this keeps the size product below to about 1 GiB, so it cannot overflow.
    if (!memfd || !validDimensions(width, height) || bpp == 0 ||
        bytesPerRow < std::size_t(width) * std::size_t(bpp) ||
        bytesPerRow > std::size_t(kMaxDimension) * 4 + kRowAlignment) {
        log().error("Refusing received pixel buffer %dx%d '%s', %zu bytes per row", width, height,
                    fourCharCodeToString(pixelFormat).c_str(), bytesPerRow);
        return nullptr;
    }
    // A descriptor without sealing support gives a negative result. The seals are checked before
    // the size because a size read from an unsealed file could shrink again after the test.
    const int seals = fcntl(memfd.get(), F_GET_SEALS);
    if (seals < 0 || (seals & kRequiredSeals) != kRequiredSeals) {
        log().error("Refusing received pixel buffer: not a sealed memfd");
        return nullptr;
    }
    // Zeroed so that the log line below has a defined size to print even when fstat fails.
    struct stat info {};
    const std::size_t dataSize = bytesPerRow * std::size_t(height);
    // A file larger than needed is accepted, but only dataSize bytes of it are mapped.
    if (fstat(memfd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        std::size_t(info.st_size) < dataSize) {
        log().error("Refusing received pixel buffer: %lld bytes do not hold %zu",
                    static_cast<long long>(info.st_size), dataSize);
        return nullptr;
    }
    void* data = mmap(nullptr, dataSize, PROT_READ, MAP_SHARED, memfd.get(), 0);
    if (data == MAP_FAILED) {
        log().error("Mapping received pixel buffer failed: %s", std::strerror(errno));
        return nullptr;
    }
    return PixelBufferRef(new PixelBuffer(std::move(memfd), static_cast<std::uint8_t*>(data), width,
                                          height, pixelFormat, bytesPerRow, dataSize, false));
}

// Takes over a mapping of exactly dataSize bytes. The integer behind lifetime_ carries no meaning;
// its shared pointer exists so that weak tokens expire together with this object.
PixelBuffer::PixelBuffer(UniqueFd memfd, std::uint8_t* data, int width, int height,
                         FourCharCode pixelFormat, std::size_t bytesPerRow, std::size_t dataSize,
                         bool isWritable)
    : memfd_(std::move(memfd)), data_(data), width_(width), height_(height),
      pixelFormat_(pixelFormat), bytesPerRow_(bytesPerRow), dataSize_(dataSize),
      isWritable_(isWritable), id_(nextId()), lifetime_(std::make_shared<const int>(0))
{
}

PixelBuffer::~PixelBuffer()
{
    // Must use the length that was mapped. The mapping does not depend on the descriptor, which
    // memfd_ holds until after this body.
    munmap(data_, dataSize_);
}

} // namespace orvello::media
