/*
 * Forwards split work to the shared stripe workers and reports their thread count and index.
 */
#include "imaging/RenderThreads.h"

#include "imaging/detail/StripeWorkers.h"

namespace orvello::imaging {

void runOnRenderThreads(int tasks, const std::function<void(int)>& body)
{
    detail::StripeWorkers::shared().run(tasks, body);
}

int renderThreadCount()
{
    return detail::StripeWorkers::kThreads;
}

// Two different calling threads both get 0, so per-thread scratch space indexed by this must
// belong to one call.
int renderThreadIndex()
{
    return detail::StripeWorkers::isHelperThread() ? 1 : 0;
}

} // namespace orvello::imaging
