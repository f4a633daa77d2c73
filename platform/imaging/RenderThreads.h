#pragma once

#include <functional>

namespace orvello::imaging {

// The renderer's threads, for other work of the frame path that splits into
// independent tasks: the calling thread and one helper that sleeps on a
// condition variable while there is nothing to do. Tasks go to whichever
// thread is free; while the helper works for another caller, the tasks run
// on the calling thread alone. Returns when every task has run.
void runOnRenderThreads(int tasks, const std::function<void(int)>& body);

// How many threads runOnRenderThreads() uses at most.
int renderThreadCount();

// 0 on any thread but the helper, 1 on the helper.
int renderThreadIndex();

} // namespace orvello::imaging
