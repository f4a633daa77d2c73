#include "pipeline/FramePathThreads.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <thread>
#include <vector>

namespace orvello {
namespace {

// Runs a parallel loop over `count` indices and returns how often each ran
// and on how many threads.
struct LoopRun {
    std::vector<int> runs;
    std::size_t threads = 0;
};

LoopRun runLoop(int count, bool isNested = false)
{
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
    std::mutex mutex;
    std::set<std::thread::id> threads;
    cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            if (isNested) {
                cv::parallel_for_(cv::Range(0, 4), [](const cv::Range&) {});
            }
            runs[std::size_t(i)].fetch_add(1);
        }
        EXPECT_GE(cv::getThreadNum(), 0);
        EXPECT_LT(cv::getThreadNum(), 2);
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
    });
    LoopRun result;
    for (const auto& run : runs) {
        result.runs.push_back(run.load());
    }
    result.threads = threads.size();
    return result;
}

// Process-wide: each test of this binary runs in a process of its own.
TEST(FramePathThreadsTest, OpenCvLoopsRunOnTheTwoRenderThreads)
{
    applyFramePathThreadPolicy(FramePathOpenCvThreads::renderThreads);
    EXPECT_EQ(cv::getNumThreads(), 2);
    // A request for more threads is not followed.
    cv::setNumThreads(8);
    EXPECT_EQ(cv::getNumThreads(), 2);

    for (const int count : {1, 2, 7, 1000}) {
        SCOPED_TRACE(count);
        for (const bool isNested : {false, true}) {
            const LoopRun run = runLoop(count, isNested);
            EXPECT_TRUE(std::all_of(run.runs.begin(), run.runs.end(), [](int n) { return n == 1; }))
                << "every index exactly once";
            EXPECT_LE(run.threads, 2u);
        }
    }

    // Two callers at once, as the face and the mask networks run: both
    // finish, and each index runs once.
    std::vector<LoopRun> runs(2);
    std::thread other([&] { runs[1] = runLoop(5000); });
    runs[0] = runLoop(5000);
    other.join();
    for (const LoopRun& run : runs) {
        EXPECT_TRUE(std::all_of(run.runs.begin(), run.runs.end(), [](int n) { return n == 1; }));
    }

    // OpenCV's own work gives the result it gives on one thread.
    cv::Mat image(720, 1280, CV_8UC4);
    cv::randu(image, 0, 255);
    cv::Mat shared, serial;
    cv::GaussianBlur(image, shared, cv::Size(0, 0), 5);
    cv::parallel_for_(cv::Range(0, 1), [&](const cv::Range&) {
        // Nested: OpenCV runs it on this thread alone.
        cv::GaussianBlur(image, serial, cv::Size(0, 0), 5);
    });
    EXPECT_EQ(cv::norm(shared, serial, cv::NORM_INF), 0);
}

} // namespace
} // namespace orvello
