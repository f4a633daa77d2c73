/*
 * A bounded first-in, first-out queue of samples with an optional observer that can veto each
 * addition. enqueue() adds the element first and calls the observer after releasing the lock, then
 * takes the element back out if the observer fails. The one lock in State covers both the elements
 * and the observer.
 */
#include "media/SimpleQueue.h"

#include "foundation/Mutex.h"

#include <deque>

namespace orvello::media {

struct SimpleQueue::State {
    mutable Mutex elementsLock;
    std::deque<SampleBufferRef> elements GUARDED_BY(elementsLock);
    // Shared so that enqueue() can keep a replaced observer alive until its call returns.
    std::shared_ptr<const EnqueueObserver> observer GUARDED_BY(elementsLock);
};

SimpleQueueRef SimpleQueue::create(std::int32_t capacity)
{
    if (capacity < 1) {
        return nullptr;
    }
    return std::make_shared<SimpleQueue>(capacity);
}

SimpleQueue::SimpleQueue(std::int32_t capacity)
    : capacity_(capacity), state_(std::make_unique<State>())
{
}

SimpleQueue::~SimpleQueue() = default;

Status SimpleQueue::enqueue(SampleBufferRef element)
{
    if (!element) {
        // Refusing null here lets dequeue() and head() use null to mean an empty queue.
        return kStatusInvalidParameter;
    }
    std::shared_ptr<const EnqueueObserver> observer;
    const SampleBuffer* const identity = element.get();
    {
        MutexLock lock(state_->elementsLock);
        if (std::int32_t(state_->elements.size()) >= capacity_) {
            return kStatusQueueFull;
        }
        state_->elements.push_back(element);
        observer = state_->observer;
    }
    if (!observer) {
        return kStatusOk;
    }
    // Called without the lock, so the observer may use this queue itself. The element is already
    // visible, so another thread may have dequeued it before a refusal arrives; the search below
    // then may find nothing, and the status is still returned.
    const Status status = (*observer)(element);
    if (status != kStatusOk) {
        // The element was refused downstream: take it out again (the newest
        // copy of it, which is the one just added).
        MutexLock lock(state_->elementsLock);
        auto& elements = state_->elements;
        for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
            if (it->get() == identity) {
                // A reverse iterator's base() is one place past its element, hence the extra step.
                // In [A, B, C] with a match on B, it.base() is C and std::next(it).base() is B.
                elements.erase(std::next(it).base());
                break;
            }
        }
    }
    return status;
}

SampleBufferRef SimpleQueue::dequeue()
{
    MutexLock lock(state_->elementsLock);
    if (state_->elements.empty()) {
        return nullptr;
    }
    SampleBufferRef element = std::move(state_->elements.front());
    state_->elements.pop_front();
    return element;
}

SampleBufferRef SimpleQueue::head() const
{
    MutexLock lock(state_->elementsLock);
    return state_->elements.empty() ? nullptr : state_->elements.front();
}

std::int32_t SimpleQueue::count() const
{
    MutexLock lock(state_->elementsLock);
    return std::int32_t(state_->elements.size());
}

bool SimpleQueue::remove(const SampleBufferRef& element)
{
    SampleBufferRef removed; // released after the lock
    MutexLock lock(state_->elementsLock);
    auto& elements = state_->elements;
    for (auto it = elements.begin(); it != elements.end(); ++it) {
        // Compares pointers, not contents, and takes the oldest match; further copies of the same
        // sample stay queued.
        if (*it == element) {
            removed = std::move(*it);
            elements.erase(it);
            return true;
        }
    }
    return false;
}

void SimpleQueue::reset()
{
    // Receives the elements so that they are released after the lock; dropping a sample can free
    // its pixel buffer or return it to a pool.
    std::deque<SampleBufferRef> dropped;
    {
        MutexLock lock(state_->elementsLock);
        dropped.swap(state_->elements);
    }
}

void SimpleQueue::setEnqueueObserver(EnqueueObserver observer)
{
    MutexLock lock(state_->elementsLock);
    // An empty function is stored as null, which enqueue() reads as having no observer.
    state_->observer =
        observer ? std::make_shared<const EnqueueObserver>(std::move(observer)) : nullptr;
}

} // namespace orvello::media
