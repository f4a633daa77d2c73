/*
 * In builds with thread checks, asks the queue whether the calling thread is its own and reports a
 * mismatch through failThreadCheck().
 */
#include "dispatch/QueueChecks.h"

#include "dispatch/MainQueue.h"

#include <string>

namespace orvello::dispatch {

#if ORVELLO_THREAD_CHECKS

void assertOnQueue(const DispatchQueue& queue, CallSite where)
{
    if (!queue.isCurrent()) {
        const std::string rule = "bound to queue '" + queue.label() + "'";
        failThreadCheck(rule.c_str(), where);
    }
}

void assertOnMainQueue(CallSite where)
{
    // Passing the call site on makes the report name the original caller, not this function.
    assertOnQueue(mainQueue(), where);
}

#endif

} // namespace orvello::dispatch
