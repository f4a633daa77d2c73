#include "capture/CaptureSession.h"

#include "FakeV4L2Device.h"
#include "FrameFixtures.h"
#include "capture/CaptureDeviceInput.h"
#include "capture/CaptureVideoDataOutput.h"
#include "capture/V4L2DeviceConnection.h"
#include "dispatch/SerialQueue.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <mutex>
#include <thread>

namespace orvello::capture {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A delegate that can be held up, like a frame path busy with a slow frame.
class Delegate final : public CaptureVideoDataOutputSampleBufferDelegate {
public:
    void captureOutputDidOutputSampleBuffer(CaptureVideoDataOutput&,
                                            const media::SampleBufferRef& sample) override
    {
        // The frame is counted and announced before the wait, so waitForFrames can return while
        // the delegate is still held inside this call. The wait gives up the lock, which lets
        // frames() and hold() work in the meantime, but the serial queue stays blocked until
        // hold(false).
        std::unique_lock guard(lock_);
        isOnQueue_ = queue_ && queue_->isCurrent();
        ++frames_;
        sizes_.push_back(sample->imageBuffer()->width());
        changed_.notify_all();
        changed_.wait(guard, [&] { return !isHeld_; });
    }

    void hold(bool isHeld)
    {
        std::lock_guard guard(lock_);
        isHeld_ = isHeld;
        changed_.notify_all();
    }

    bool waitForFrames(int count)
    {
        std::unique_lock guard(lock_);
        // Waits for at least this many frames since the delegate was made, not for that many new
        // ones. It returns false after ten seconds.
        return changed_.wait_for(guard, 10s, [&] { return frames_ >= count; });
    }

    int frames()
    {
        std::lock_guard guard(lock_);
        return frames_;
    }

    std::vector<int> sizes()
    {
        std::lock_guard guard(lock_);
        return sizes_;
    }

    bool wasOnQueue()
    {
        std::lock_guard guard(lock_);
        return isOnQueue_;
    }

    // Set in SetUp before a session runs; the callback compares it with the queue it is running
    // on.
    std::shared_ptr<dispatch::SerialQueue> queue_;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool isHeld_ = false;
    bool isOnQueue_ = false;
    int frames_ = 0;
    std::vector<int> sizes_;
};

// One YUYV format at 30 frames per second with a single prepared picture. YUYV takes two bytes per
// pixel, so 160 by 120 needs 38400 bytes.
FakeCameraSpec camera(std::uint32_t width, std::uint32_t height)
{
    FakeCameraSpec spec;
    spec.formats = {{V4L2_PIX_FMT_YUYV, {{width, height, {{1, 30}}}}}};
    spec.frames = {std::vector<std::uint8_t>(std::size_t(width) * height * 2, 0x80)};
    return spec;
}

class CaptureSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The two cameras differ in width, so the width of a delivered frame tells which camera it
        // came from.
        v4l2_->addCamera("/dev/video0", camera(160, 120));
        v4l2_->addCamera("/dev/video1", camera(320, 240));
        delegate_->queue_ = queue_;
        output_->setSampleBufferDelegate(delegate_, queue_);
    }

    // Builds the device straight on the fake V4L2 layer, without discovery, so a test can use a
    // node it has just added.
    CaptureDeviceRef device(const std::string& node, const std::string& name)
    {
        return std::make_shared<CaptureDevice>(
            "id-" + node, name, CaptureDeviceType::External,
            std::make_shared<V4L2DeviceBackend>(v4l2_, node, name));
    }

    // A failure is recorded with its description and the empty input is still returned, so the
    // test goes on with it.
    CaptureDeviceInputRef input(const std::string& node)
    {
        auto result = CaptureDeviceInput::create(device(node, "Camera " + node));
        EXPECT_TRUE(result.input) << result.errorDescription;
        return result.input;
    }

    // Polls the fake's counter, which has no condition to wait on here, and gives up after ten
    // seconds so that a missing report fails the test instead of hanging it.
    bool cameraGoneWasReported(const std::string& node) const
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (v4l2_->stats(node).goneReports == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::shared_ptr<FakeV4L2Device> v4l2_ = std::make_shared<FakeV4L2Device>();
    std::shared_ptr<dispatch::SerialQueue> queue_ = std::make_shared<dispatch::SerialQueue>(
        "test.videoQueue", dispatch::QualityOfService::UserInteractive);
    std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
    CaptureVideoDataOutputRef output_ = CaptureVideoDataOutput::create();
};

TEST_F(CaptureSessionTest, ConfiguresAndRunsLikeTheCaptureControlDoes)
{
    CaptureSession session;
    session.beginConfiguration();
    ASSERT_TRUE(session.canSetSessionPreset(CaptureSessionPreset::High));
    session.setSessionPreset(CaptureSessionPreset::High);
    auto camera = input("/dev/video0");
    ASSERT_TRUE(session.canAddInput(camera));
    session.addInput(camera);
    // The same input cannot be added twice, and this already holds before the configuration is
    // committed.
    EXPECT_FALSE(session.canAddInput(camera));
    output_->setAlwaysDiscardsLateVideoFrames(true);
    EXPECT_TRUE(output_->setVideoSettings({media::kPixelFormat32BGRA}));
    ASSERT_TRUE(session.canAddOutput(output_));
    session.addOutput(output_);
    session.commitConfiguration();
    EXPECT_EQ(session.outputs(), std::vector<CaptureVideoDataOutputRef>{output_});

    session.startRunning();
    ASSERT_TRUE(session.isRunning());
    ASSERT_TRUE(delegate_->waitForFrames(3));
    EXPECT_TRUE(delegate_->wasOnQueue());
    EXPECT_EQ(delegate_->sizes().front(), 160);

    session.stopRunning();
    EXPECT_FALSE(session.isRunning());
    // The queue is serial, so this returns only after the frames queued before it have been
    // delivered. Without it, a late delivery could raise the count after it was read.
    queue_->sync([] {});
    const int framesAtStop = delegate_->frames();
    std::this_thread::sleep_for(30ms);
    queue_->sync([] {});
    EXPECT_EQ(delegate_->frames(), framesAtStop);
    // Stopping has to give back the camera's mapped buffers too, not just end the deliveries.
    EXPECT_EQ(v4l2_->stats("/dev/video0").mappedBuffers, 0);
}

TEST_F(CaptureSessionTest, ASlowDelegateNeverHasMoreThanOneFrameWaiting)
{
    CaptureSession session;
    session.addInput(input("/dev/video0"));
    session.addOutput(output_);
    output_->setAlwaysDiscardsLateVideoFrames(true);
    // Held before the start, so the very first frame blocks the queue and later ones find it busy.
    delegate_->hold(true);
    session.startRunning();
    ASSERT_TRUE(delegate_->waitForFrames(1));
    // While the delegate sits on its first frame, the camera keeps going.
    const auto before = v4l2_->stats("/dev/video0").dequeued;
    while (v4l2_->stats("/dev/video0").dequeued < before + 20) {
        std::this_thread::sleep_for(1ms);
    }
    // Stopped before the delegate lets go, so no frame comes after the
    // one that waited.
    session.stopRunning();
    delegate_->hold(false);
    queue_->sync([] {});
    // The first frame, then the one that waited: everything in between was
    // discarded rather than queued.
    EXPECT_EQ(delegate_->frames(), 2);
    // At least 20 frames were dequeued while the delegate was held. One of them takes the waiting
    // place, and the bound of 18 leaves one more as slack.
    EXPECT_GE(output_->droppedFrameCount(), 18u);
}

TEST_F(CaptureSessionTest, WithoutDiscardingAtMostABoundedBacklogWaits)
{
    CaptureSession session;
    session.addInput(input("/dev/video0"));
    session.addOutput(output_);
    output_->setAlwaysDiscardsLateVideoFrames(false);
    delegate_->hold(true);
    session.startRunning();
    ASSERT_TRUE(delegate_->waitForFrames(1));
    const auto before = v4l2_->stats("/dev/video0").dequeued;
    while (v4l2_->stats("/dev/video0").dequeued < before + 30) {
        std::this_thread::sleep_for(1ms);
    }
    session.stopRunning();
    delegate_->hold(false);
    queue_->sync([] {});
    // The frame already in the delegate's hands, a full backlog, and one frame of slack.
    EXPECT_LE(delegate_->frames(), 1 + CaptureVideoDataOutput::kMaximumWaitingFrames + 1);
    // The 30 frames taken while the delegate was held have to exceed the backlog limit, or nothing
    // would be dropped.
    EXPECT_GT(output_->droppedFrameCount(), 0u);
}

TEST_F(CaptureSessionTest, SwitchesCamerasWhileRunning)
{
    CaptureSession session;
    auto first = input("/dev/video0");
    session.addInput(first);
    session.addOutput(output_);
    session.startRunning();
    ASSERT_TRUE(delegate_->waitForFrames(1));

    auto second = input("/dev/video1");
    // Removal and addition are committed as one change while the session runs, and it has to come
    // out still running with the first camera's buffers unmapped.
    session.beginConfiguration();
    session.removeInput(first);
    ASSERT_TRUE(session.canAddInput(second));
    session.addInput(second);
    session.commitConfiguration();
    EXPECT_TRUE(session.isRunning());
    EXPECT_EQ(v4l2_->stats("/dev/video0").mappedBuffers, 0);
    // A frame from the first camera may still be waiting when this count is read. Three more are
    // therefore awaited and only the last width is checked: 320 belongs to the second camera, 160
    // to the first.
    const int seen = delegate_->frames();
    ASSERT_TRUE(delegate_->waitForFrames(seen + 3));
    EXPECT_EQ(delegate_->sizes().back(), 320);
    session.stopRunning();
}

TEST_F(CaptureSessionTest, AnUnpluggedCameraStopsDeliveringAndNothingBreaks)
{
    CaptureSession session;
    session.addInput(input("/dev/video0"));
    session.addOutput(output_);
    session.startRunning();
    ASSERT_TRUE(delegate_->waitForFrames(2));
    v4l2_->unplug("/dev/video0");
    // Once the capture thread has heard that the camera is gone, a frame it
    // took just before has been handed on; after that nothing may come.
    ASSERT_TRUE(cameraGoneWasReported("/dev/video0"));
    queue_->sync([] {});
    const int framesAfterUnplug = delegate_->frames();
    std::this_thread::sleep_for(50ms);
    queue_->sync([] {});
    EXPECT_EQ(delegate_->frames(), framesAfterUnplug);
    // The session stays running until it is told otherwise, and still holds
    // the input; the camera's node is free all the same (the driver could
    // be unloaded).
    EXPECT_TRUE(session.isRunning());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!session.hasStreamEnded() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(session.hasStreamEnded());
    ASSERT_EQ(session.inputs().size(), 1u);
    EXPECT_EQ(v4l2_->stats("/dev/video0").mappedBuffers, 0);
    EXPECT_EQ(v4l2_->stats("/dev/video0").opens, v4l2_->stats("/dev/video0").closes);
    // A new camera can take over.
    session.beginConfiguration();
    session.removeInput(session.inputs().front());
    session.addInput(input("/dev/video1"));
    session.commitConfiguration();
    ASSERT_TRUE(delegate_->waitForFrames(framesAfterUnplug + 1));
    session.stopRunning();
}

TEST_F(CaptureSessionTest, ACameraThatCannotStreamLeavesTheSessionStopped)
{
    // H.264 is the only format offered. Creating the input still succeeds, so the failure shows up
    // at startRunning, as a session that is not running.
    FakeCameraSpec h264;
    h264.formats = {{V4L2_PIX_FMT_H264, {{1920, 1080, {{1, 30}}}}}};
    v4l2_->addCamera("/dev/video2", h264);
    CaptureSession session;
    session.addInput(input("/dev/video2"));
    session.addOutput(output_);
    session.startRunning();
    EXPECT_FALSE(session.isRunning());
}

TEST_F(CaptureSessionTest, InputErrorsAndMembership)
{
    FakeCameraSpec locked = camera(160, 120);
    locked.openError = EACCES;
    v4l2_->addCamera("/dev/video3", locked);
    const auto refused = CaptureDeviceInput::create(device("/dev/video3", "Locked"));
    EXPECT_FALSE(refused.input);
    // The description has to carry the device's name, so that the user can tell which camera was
    // refused.
    EXPECT_NE(refused.errorDescription.find("Locked"), std::string::npos);

    // An input belongs to one session at a time.
    auto shared = input("/dev/video0");
    CaptureSession one;
    CaptureSession two;
    one.addInput(shared);
    // The second session has to refuse the input while the first holds it, and accept it once it
    // is removed there.
    EXPECT_FALSE(two.canAddInput(shared));
    one.removeInput(shared);
    EXPECT_TRUE(two.canAddInput(shared));
    EXPECT_FALSE(output_->setVideoSettings({fourCharCode("420v")}));
}

} // namespace
} // namespace orvello::capture
