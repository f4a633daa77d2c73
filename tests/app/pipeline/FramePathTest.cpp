/*
 * Drives a whole camera pipeline without a camera: coded frames go in on the video queue, and a
 * recording delegate and a fake sink show what comes out. Previews arrive while the test thread
 * runs the run loop, so a test has to submit frames, run the loop and only then look at the
 * recordings. The tests cover frames before the start, the periodic reconnect to the sink, and
 * settings written from another queue during processing.
 */
#include "CodedFrame.h"
#include "FakeSink.h"
#include "dispatch/MainQueue.h"
#include "dispatch/SerialQueue.h"
#include "link/ExtensionSinkConnector.h"
#include "media/SimpleQueue.h"
#include "pipeline/CameraPipeline.h"
#include "shared/CommonConfig.h"

#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>

using namespace orvello;
using namespace std::chrono_literals;
using orvello::testing::codedFrame;
using orvello::testing::FakeSink;

namespace {

class RecordingDelegate final : public CameraPipelineDelegate {
public:
    void didOutputFrame(const PreviewImage& image, const std::optional<Rect>& faceBox,
                        const Rect& crop) override
    {
        // These three vectors have no lock, and process() reads them on the test thread: the
        // fixture relies on this method being called from the run loop there.
        previews.push_back(image);
        faceBoxes.push_back(faceBox);
        crops.push_back(crop);
    }
    void didUpdateStatus(const QString& message) override
    {
        std::lock_guard lock(mutex);
        statuses.push_back(message);
    }
    void didUpdateCameras(const std::vector<VideoDeviceInfo>&) override {}
    void didChangeCaptureActive(bool) override {}

    std::mutex mutex;
    std::vector<QString> statuses; // guarded by mutex
    std::vector<PreviewImage> previews;
    std::vector<std::optional<Rect>> faceBoxes;
    std::vector<Rect> crops;
};

class FramePathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to precede create(), so that the pipeline finds the temporary directory from its
        // first use of the variable.
        setenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit().constData(), 1);
        sink_ = std::make_shared<FakeSink>();
        CameraPipeline::Environment environment;
        environment.cameraDevices = sink_;
        // Nothing creates this subdirectory, so the pipeline runs without model files.
        environment.modelDirectory = runtime_.filePath(QStringLiteral("no-models")).toStdString();
        pipeline_ = CameraPipeline::create(std::move(environment));
        delegate_ = std::make_shared<RecordingDelegate>();
        pipeline_->setDelegate(delegate_);
        pipeline_->setFaceTrackingEnabled(false);
    }

    // Ends the pipeline while the sink, the delegate and the temporary directory still exist.
    void TearDown() override { pipeline_.reset(); }

    void start()
    {
        pipeline_->videoProcessingQueueForTesting().sync(
            [&] { pipeline_->beginAcceptingFramesForTesting(); });
    }

    // Processes frames on the video queue and waits for their previews
    // (none come while the path does not accept frames).
    void process(const media::PixelBufferRef& frame, int count = 1)
    {
        // A running total, since previews are not cleared between calls: two calls of 60 frames
        // wait for 60, then 120.
        const std::size_t expected = delegate_->previews.size() + std::size_t(count);
        const media::SampleBuffer sample(frame, true, nullptr, {});
        for (int i = 0; i < count; ++i) {
            pipeline_->videoProcessingQueueForTesting().sync(
                [&] { pipeline_->processFrame(sample); });
        }
        // The result is dropped, so a timeout does not fail here; a test that depends on the
        // previews checks their number itself.
        dispatch::RunLoop::runUntil([&] { return delegate_->previews.size() >= expected; }, 10s);
    }

    QTemporaryDir runtime_;
    std::shared_ptr<FakeSink> sink_;
    std::shared_ptr<CameraPipeline> pipeline_;
    std::shared_ptr<RecordingDelegate> delegate_;
};

} // namespace

TEST_F(FramePathTest, FramesBeforeTheStartAreDropped)
{
    // Bypasses process(), which would wait its full 10 s for a preview that must not come.
    const media::SampleBuffer sample(codedFrame(64, 36), true, nullptr, {});
    pipeline_->videoProcessingQueueForTesting().sync([&] { pipeline_->processFrame(sample); });
    dispatch::RunLoop::runFor(20ms);
    EXPECT_TRUE(delegate_->previews.empty());
}

// The pipeline composes the sink link's rule (SinkLinkTest) with rendering
// and the preview: frames go on to the preview while nothing receives them,
// and the retry that connects is announced.
TEST_F(FramePathTest, WhileDisconnectedFramesArePreviewedAndTheReconnectIsAnnounced)
{
    sink_->isPublished = false;
    start(); // one attempt at the start
    const auto frame = codedFrame(320, 180);
    process(frame, 60);
    // One lookup from start() and one from the 60 frames: retries are spaced out, not made on
    // every frame.
    EXPECT_EQ(sink_->deviceLookups, 2);
    EXPECT_EQ(delegate_->previews.size(), 60u);
    {
        std::lock_guard lock(delegate_->mutex);
        EXPECT_TRUE(delegate_->statuses.empty()) << "a failed attempt is not announced";
    }

    sink_->isPublished = true;
    process(frame, 60);
    EXPECT_EQ(sink_->deviceLookups, 3);
    EXPECT_TRUE(pipeline_->isSinkConnectedForTesting());
    ASSERT_NE(sink_->queue, nullptr);
    // Nothing drains the queue, so a count of 1 also shows that the retry fell on the last of
    // these 60 frames.
    EXPECT_EQ(sink_->queue->count(), 1) << "the frame that connected is sent";
    std::lock_guard lock(delegate_->mutex);
    EXPECT_EQ(delegate_->statuses,
              std::vector<QString>{QStringLiteral("Connected to virtual camera")});
}

TEST_F(FramePathTest, SettingsChangeWhileFramesAreProcessed)
{
    start();
    const auto frame = codedFrame(320, 180);
    std::atomic<bool> done{false};
    dispatch::SerialQueue writer("io.orvello.test.settings");
    // Zoom cycles through 1 to 2.9, brightness through 0 to 0.06 and smoothing through 0.02 to
    // 0.22, so successive writes differ.
    writer.async([&] {
        for (int i = 0; !done; ++i) {
            pipeline_->setZoomFactor(1 + (i % 20) * 0.1);
            VideoEffects effects;
            effects.brightness = (i % 7) * 0.01;
            effects.isMirrored = i % 2;
            pipeline_->setCurrentEffects(effects);
            pipeline_->setSmoothingFactor(0.02 + (i % 5) * 0.05);
        }
    });
    process(frame, 40);
    done = true;
    // The queue is serial, so this returns only after the loop has ended, which needs `done` set
    // first. The loop uses locals by reference and must not outlive them.
    writer.sync([] {});
    EXPECT_EQ(delegate_->previews.size(), 40u);
}
