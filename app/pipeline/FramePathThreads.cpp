#include "pipeline/FramePathThreads.h"

#include <opencv2/core.hpp>

namespace orvello {

void applyFramePathThreadPolicy()
{
    // One thread: OpenCV runs each parallel loop where it is called.
    cv::setNumThreads(1);
}

} // namespace orvello
