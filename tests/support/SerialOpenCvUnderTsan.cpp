// OpenCV's worker threads are not instrumented, so ThreadSanitizer cannot see
// how they hand results back and reports every parallel loop as a race.
// Under ThreadSanitizer the tests therefore run OpenCV on the calling thread.

#include <opencv2/core/utility.hpp>

#if defined(__SANITIZE_THREAD__)
namespace {
const bool kOpenCvRunsSerially = [] {
    cv::setNumThreads(1);
    return true;
}();
} // namespace
#endif
