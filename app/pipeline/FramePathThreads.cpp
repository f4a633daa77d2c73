#include "pipeline/FramePathThreads.h"

#include "imaging/RenderThreads.h"

#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>

namespace orvello {

namespace {

// OpenCV's parallel loops on the renderer's two threads.
class RenderThreadsBackend final : public cv::parallel::ParallelForAPI {
public:
    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override
    {
        imaging::runOnRenderThreads(tasks, [body, data](int task) { body(task, task + 1, data); });
    }
    int getThreadNum() const override { return imaging::renderThreadIndex(); }
    int getNumThreads() const override { return imaging::renderThreadCount(); }
    // The threads are fixed; a request for another number changes nothing.
    int setNumThreads(int) override { return imaging::renderThreadCount(); }
    const char* getName() const override { return "orvello-render-threads"; }
};

} // namespace

void applyFramePathThreadPolicy(FramePathOpenCvThreads openCvThreads)
{
    switch (openCvThreads) {
    case FramePathOpenCvThreads::callingThread:
        // One thread: OpenCV runs each parallel loop where it is called.
        cv::setNumThreads(1);
        break;
    case FramePathOpenCvThreads::renderThreads:
        cv::parallel::setParallelForBackend(std::make_shared<RenderThreadsBackend>(), true);
        break;
    }
}

} // namespace orvello
