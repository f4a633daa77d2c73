#pragma once

#include "media/MediaStatus.h"
#include "media/SampleBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace orvello::media {

class SimpleQueue;
using SimpleQueueRef = std::shared_ptr<SimpleQueue>;

// A bounded first-in first-out queue of sample buffers. Each element is one
// reference to its sample buffer: enqueue takes a reference, dequeue hands it
// to the caller.
//
// Thread-safe: any thread may enqueue, dequeue and count.
//
// The camera device service attaches an observer to the queues it hands out
// (a sink stream's queue forwards each accepted element to the extension).
// The observer runs on the enqueuing thread after the element is in the
// queue, outside the queue's lock; when it returns a non-zero status the
// element is taken out again and enqueue() returns that status.
class SimpleQueue {
public:
    using EnqueueObserver = std::function<Status(const SampleBufferRef& element)>;

    // A queue holding at most `capacity` elements; nothing if capacity < 1.
    static SimpleQueueRef create(std::int32_t capacity);

    // kStatusOk when the element was taken; kStatusQueueFull when the queue
    // holds `capacity` elements already (the element is not taken, the caller
    // still owns its reference); kStatusInvalidParameter for a null element;
    // the observer's status if it refused the element.
    Status enqueue(SampleBufferRef element);

    // The oldest element, removed from the queue; nothing when empty.
    SampleBufferRef dequeue();

    // The oldest element, left in the queue; nothing when empty.
    SampleBufferRef head() const;

    std::int32_t count() const;
    std::int32_t capacity() const { return capacity_; }

    // Takes the oldest copy of the element out, wherever it is in the queue;
    // false if it is not there. The camera device service uses it for frames
    // the extension consumed or refused.
    bool remove(const SampleBufferRef& element);

    // Drops every element.
    void reset();

    // Installs the observer told about every accepted enqueue. For the camera
    // device service; an empty function removes it.
    void setEnqueueObserver(EnqueueObserver observer);

    explicit SimpleQueue(std::int32_t capacity);
    ~SimpleQueue();
    SimpleQueue(const SimpleQueue&) = delete;
    SimpleQueue& operator=(const SimpleQueue&) = delete;

private:
    struct State;
    const std::int32_t capacity_;
    std::unique_ptr<State> state_;
};

} // namespace orvello::media
