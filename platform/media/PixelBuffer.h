#pragma once

#include "foundation/FourCharCode.h"
#include "media/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvello::media {

// 32-bit BGRA: blue in the lowest byte in memory, alpha in the highest.
inline constexpr FourCharCode kPixelFormat32BGRA = fourCharCode("BGRA");
// One 8-bit component per pixel (masks).
inline constexpr FourCharCode kPixelFormatOneComponent8 = fourCharCode("L008");

class PixelBuffer;
using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// A picture in shared memory: a sealed memfd holding `height` rows of
// `bytesPerRow` bytes, top row first. The memfd is the buffer's identity
// across processes: it is passed once as a file descriptor and mapped on the
// other side, so a frame is never copied between processes.
//
// The creating process maps it read-write; a process that adopts a received
// buffer maps it read-only. Sealed against shrinking and growing, so a peer
// cannot pull the memory out from under a mapping.
//
// Reference counted through PixelBufferRef: creating or copying a reference
// owns it, dropping it releases it. Thread-safe for concurrent readers; one
// writer at a time is the owner's business.
class PixelBuffer {
public:
    // Largest width and height accepted, from any source.
    static constexpr int kMaxDimension = 16384;

    // A new buffer; nothing (with one log line) if the arguments are invalid
    // or the memory cannot be had.
    static PixelBufferRef create(int width, int height, FourCharCode pixelFormat);

    // Maps a memfd received from another process. The descriptor must be a
    // memfd sealed against shrinking and growing whose size holds `height`
    // rows of `bytesPerRow`, and `bytesPerRow` must hold `width` pixels of the
    // format; anything else is refused (nothing returned, one log line).
    static PixelBufferRef adopt(UniqueFd memfd, int width, int height, FourCharCode pixelFormat,
                                std::size_t bytesPerRow);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    FourCharCode pixelFormat() const { return pixelFormat_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    std::size_t dataSize() const { return dataSize_; }
    bool isWritable() const { return isWritable_; }

    // The first byte of the top row. Writable only through a buffer this
    // process created (isWritable()).
    std::uint8_t* baseAddress() { return data_; }
    const std::uint8_t* baseAddress() const { return data_; }

    // The memfd; the buffer keeps owning it.
    int fileDescriptor() const { return memfd_.get(); }

    // Identity within this process, never reused while the process runs.
    // A pool's recycled buffer keeps its id.
    std::uint64_t id() const { return id_; }

    // Expires when this buffer object is destroyed (not when a pool takes it
    // back for reuse): lets the camera device service forget buffers it told
    // another process about.
    std::weak_ptr<const void> lifetimeToken() const { return lifetime_; }

    static int bytesPerPixel(FourCharCode pixelFormat);

private:
    PixelBuffer(UniqueFd memfd, std::uint8_t* data, int width, int height, FourCharCode pixelFormat,
                std::size_t bytesPerRow, std::size_t dataSize, bool isWritable);

    UniqueFd memfd_;
    std::uint8_t* data_;
    int width_;
    int height_;
    FourCharCode pixelFormat_;
    std::size_t bytesPerRow_;
    std::size_t dataSize_;
    bool isWritable_;
    std::uint64_t id_;
    std::shared_ptr<const int> lifetime_;
};

} // namespace orvello::media
