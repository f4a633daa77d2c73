#pragma once

#include "foundation/FourCharCode.h"
#include "media/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvello::media {

// The pixel-buffer attributes a pool is created with.
struct PixelBufferAttributes {
    std::int32_t width = 0;
    std::int32_t height = 0;
    FourCharCode pixelFormat = kPixelFormat32BGRA;
    // Buffers other processes may map (the IOSurface-properties attribute).
    // Every buffer is a memfd, so this is always true in effect; it is kept
    // so callers can state it.
    bool isShareable = true;
};

class PixelBufferPool;
using PixelBufferPoolRef = std::shared_ptr<PixelBufferPool>;

// Recycles pixel buffers of one size and format. A buffer handed out by the
// pool returns to it when the last reference to it is dropped — in this
// process and, for buffers sent to other processes, once every receiving
// process has released it — and the next createPixelBuffer() hands it out
// again: same memfd, same id(). A buffer outliving its pool is freed instead.
//
// Thread-safe: buffers may be drawn and dropped on any thread.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    // Free buffers the pool keeps for reuse; more are freed when returned.
    static constexpr std::size_t kMaximumIdleBuffers = 8;

    // Nothing (with one log line) if the size or pixel format is invalid.
    static PixelBufferPoolRef create(const PixelBufferAttributes& attributes);

    ~PixelBufferPool();
    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    // A recycled buffer if one is free, otherwise a new one; nothing if the
    // memory cannot be had. Its contents are whatever it held last.
    PixelBufferRef createPixelBuffer();

    const PixelBufferAttributes& attributes() const { return attributes_; }

    // Buffers handed out and not yet returned; buffers waiting for reuse.
    std::size_t buffersInUse() const;
    std::size_t idleBuffers() const;

    // The pool's shared bookkeeping; buffers handed out refer to it weakly.
    struct State;

private:
    explicit PixelBufferPool(const PixelBufferAttributes& attributes);

    PixelBufferAttributes attributes_;
    std::shared_ptr<State> state_;
};

} // namespace orvello::media
