#pragma once

#include "dispatch/DispatchQueue.h"
#include "foundation/ThreadChecks.h"

namespace orvello::dispatch {

// Called first thing in a method that is bound to a queue: in builds with
// thread checks (debug and sanitizer builds) it aborts with the caller's
// name and the queue's label unless the calling thread is running the
// queue's blocks. Compiled out of optimised builds.
//
//     void CameraPipeline::processFrame(...)
//     {
//         dispatch::assertOnQueue(videoQueue_);
//         ...
void assertOnQueue(const DispatchQueue& queue, CallSite where = CallSite::current());

// The same for the main thread (the main queue's).
void assertOnMainQueue(CallSite where = CallSite::current());

#if !ORVELLO_THREAD_CHECKS
inline void assertOnQueue(const DispatchQueue&, CallSite)
{
}
inline void assertOnMainQueue(CallSite)
{
}
#endif

} // namespace orvello::dispatch
