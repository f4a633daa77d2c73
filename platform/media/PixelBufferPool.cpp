/*
 * Hands out pixel buffers whose shared pointers carry a custom deleter, so that dropping the last
 * reference puts the buffer back on an idle list. Pool and deleters meet in State, which the pool
 * owns and the deleters reach weakly; a buffer can therefore outlive its pool. The idle list holds
 * plain owning references, and a fresh deleter is attached at each hand-out.
 */
#include "media/PixelBufferPool.h"

#include "foundation/Log.h"
#include "foundation/Mutex.h"

#include <vector>

namespace orvello::media {

namespace {

const Logger& log()
{
    static const Logger& logger = *new Logger("io.orvello.media", "PixelBufferPool");
    return logger;
}

} // namespace

struct PixelBufferPool::State {
    Mutex buffersLock;
    // Used from the back, so the buffer returned last is reused first.
    std::vector<PixelBufferRef> idle GUARDED_BY(buffersLock);
    std::size_t inUse GUARDED_BY(buffersLock) = 0;
};

namespace {

// Runs when the last reference to a pooled buffer goes: the buffer object
// itself goes back to the pool (or is freed if the pool is gone or full).
struct ReturnToPool {
    std::weak_ptr<PixelBufferPool::State> pool;
    PixelBufferRef backing;

    void operator()(PixelBuffer*)
    {
        // Declared before the lock, so a buffer that is not kept is unmapped only after the lock
        // is released.
        PixelBufferRef buffer = std::move(backing);
        const auto state = pool.lock();
        if (!state) {
            return;
        }
        MutexLock lock(state->buffersLock);
        --state->inUse;
        if (state->idle.size() < PixelBufferPool::kMaximumIdleBuffers) {
            state->idle.push_back(std::move(buffer));
        }
    }
};

} // namespace

PixelBufferPoolRef PixelBufferPool::create(const PixelBufferAttributes& attributes)
{
    if (attributes.width < 1 || attributes.height < 1 ||
        attributes.width > PixelBuffer::kMaxDimension ||
        attributes.height > PixelBuffer::kMaxDimension ||
        PixelBuffer::bytesPerPixel(attributes.pixelFormat) == 0) {
        log().error("Refusing pixel buffer pool %dx%d '%s'", attributes.width, attributes.height,
                    fourCharCodeToString(attributes.pixelFormat).c_str());
        return nullptr;
    }
    return PixelBufferPoolRef(new PixelBufferPool(attributes));
}

PixelBufferPool::PixelBufferPool(const PixelBufferAttributes& attributes)
    : attributes_(attributes), state_(std::make_shared<State>())
{
}

PixelBufferPool::~PixelBufferPool() = default;

PixelBufferRef PixelBufferPool::createPixelBuffer()
{
    PixelBufferRef backing;
    {
        MutexLock lock(state_->buffersLock);
        if (!state_->idle.empty()) {
            backing = std::move(state_->idle.back());
            state_->idle.pop_back();
        }
    }
    // Creation makes system calls, so it runs without the lock and does not hold up other threads.
    if (!backing) {
        backing =
            PixelBuffer::create(attributes_.width, attributes_.height, attributes_.pixelFormat);
        if (!backing) {
            return nullptr;
        }
    }
    {
        MutexLock lock(state_->buffersLock);
        // Counted only once a buffer exists, so a failed creation leaves the count alone. The
        // deleter makes the matching decrement.
        ++state_->inUse;
    }
    // Read before the move below empties backing. The returned pointer has its own reference
    // count, while the real ownership sits inside the deleter.
    PixelBuffer* const raw = backing.get();
    return PixelBufferRef(raw, ReturnToPool{state_, std::move(backing)});
}

std::size_t PixelBufferPool::buffersInUse() const
{
    MutexLock lock(state_->buffersLock);
    return state_->inUse;
}

std::size_t PixelBufferPool::idleBuffers() const
{
    MutexLock lock(state_->buffersLock);
    return state_->idle.size();
}

} // namespace orvello::media
