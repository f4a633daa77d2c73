#pragma once

#include "dispatch/DispatchQueue.h"

#include <chrono>
#include <functional>

namespace orvello::dispatch {

// The queue of the process's main thread. Blocks posted to it run on the main
// thread, one at a time, in order.
//
// Who runs them depends on the process: in the application the Qt event loop
// does (qtfoundation installs it as the executor); in processes without Qt,
// RunLoop::run() on the main thread does.
//
// Thread-safe.
DispatchQueue& mainQueue();

// Hands every block posted to the main queue to the executor instead of the
// run loop; an empty function restores the run loop. Install it once, at
// start-up, before other threads post.
using MainQueueExecutor = std::function<void(Block)>;
void setMainQueueExecutor(MainQueueExecutor executor);

// The main thread's run loop, for processes without Qt (the camera extension,
// tools) and for tests.
//
// Thread-bound to the main thread, except stop(), which any thread may call.
class RunLoop {
public:
    // Runs main-queue blocks until stop() is called.
    static void run();

    // Ends run() after the block it is running. Thread-safe.
    static void stop();

    // Runs main-queue blocks until the predicate holds (checked after every
    // block and every few milliseconds, so it may depend on other threads)
    // or the timeout passes; returns whether the predicate held. For tests
    // and for waiting on the main thread.
    static bool runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

    // Runs main-queue blocks for the given time.
    static void runFor(std::chrono::milliseconds duration);

    // Runs the blocks that are queued now, then returns.
    static void runPending();
};

} // namespace orvello::dispatch
