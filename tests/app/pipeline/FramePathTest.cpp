#include "cmio/PropertyAddress.h"
#include "cmio/StringRef.h"
#include "cmio/client/HardwareCalls.h"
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

namespace {

// The virtual camera's sink as the camera device service would offer it:
// device 7 with sink stream 12 while published; nothing otherwise. The sink
// queue accepts until it is full; the test drains it.
class FakeSink final : public cmio::HardwareCalls {
public:
    bool objectHasProperty(cmio::ObjectID, const cmio::PropertyAddress&) override { return false; }

    cmio::Status objectGetPropertyDataSize(cmio::ObjectID object,
                                           const cmio::PropertyAddress& address, std::uint32_t,
                                           const void*, std::uint32_t* dataSize) override
    {
        std::lock_guard lock(mutex);
        if (object == cmio::kSystemObject && address.selector == cmio::kHardwarePropertyDevices) {
            ++deviceLookups;
            *dataSize = isPublished ? 4 : 0;
            return cmio::kStatusOk;
        }
        if (object == kDevice && address.selector == cmio::kDevicePropertyStreams) {
            *dataSize = 4;
            return cmio::kStatusOk;
        }
        return cmio::kStatusUnknownProperty;
    }

    cmio::Status objectGetPropertyData(cmio::ObjectID object, const cmio::PropertyAddress& address,
                                       std::uint32_t, const void*, std::uint32_t dataSize,
                                       std::uint32_t* dataUsed, void* data) override
    {
        std::lock_guard lock(mutex);
        if (object == cmio::kSystemObject && address.selector == cmio::kHardwarePropertyDevices) {
            if (!isPublished || dataSize < 4) {
                *dataUsed = 0;
                return cmio::kStatusOk;
            }
            *static_cast<cmio::ObjectID*>(data) = kDevice;
            *dataUsed = 4;
            return cmio::kStatusOk;
        }
        if (object == kDevice && address.selector == cmio::kDevicePropertyDeviceUID &&
            dataSize >= 8) {
            *static_cast<cmio::StringRef*>(data) =
                cmio::stringCreate(CommonConfig::deviceUUID().toString());
            *dataUsed = 8;
            return cmio::kStatusOk;
        }
        if (object == kDevice && address.selector == cmio::kDevicePropertyStreams &&
            dataSize >= 4) {
            *static_cast<cmio::ObjectID*>(data) = kSinkStream;
            *dataUsed = 4;
            return cmio::kStatusOk;
        }
        if (object == kSinkStream && address.selector == cmio::kStreamPropertyDirection &&
            dataSize >= 4) {
            *static_cast<std::uint32_t*>(data) = cmio::kStreamDirectionSinkValue;
            *dataUsed = 4;
            return cmio::kStatusOk;
        }
        return cmio::kStatusUnknownProperty;
    }

    cmio::Status streamCopyBufferQueue(cmio::ObjectID, void (*)(cmio::ObjectID, void*, void*),
                                       void*, media::SimpleQueueRef* result) override
    {
        std::lock_guard lock(mutex);
        queue = media::SimpleQueue::create(queueCapacity);
        *result = queue;
        return cmio::kStatusOk;
    }

    cmio::Status deviceStartStream(cmio::ObjectID, cmio::ObjectID) override
    {
        return cmio::kStatusOk;
    }

    cmio::Status deviceStopStream(cmio::ObjectID, cmio::ObjectID) override
    {
        std::lock_guard lock(mutex);
        ++stops;
        return cmio::kStatusOk;
    }

    static constexpr cmio::ObjectID kDevice = 7;
    static constexpr cmio::ObjectID kSinkStream = 12;

    std::mutex mutex;
    bool isPublished = true;
    std::int32_t queueCapacity = 1000;
    media::SimpleQueueRef queue;
    int deviceLookups = 0;
    int stops = 0;
};

class RecordingDelegate final : public CameraPipelineDelegate {
public:
    void didOutputFrame(const PreviewImage& image, const std::optional<Rect>& faceBox,
                        const Rect& crop) override
    {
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

// A frame whose pixels tell where they came from: blue and green encode the
// column and the row (memory order, top row 0) in steps of 8 pixels, red 255
// on the left half.
media::PixelBufferRef codedFrame(int width, int height)
{
    auto buffer = media::PixelBuffer::create(width, height, media::kPixelFormat32BGRA);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = buffer->baseAddress() + std::size_t(y) * buffer->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            row[4 * x + 0] = std::uint8_t(std::min(255, x / 8));
            row[4 * x + 1] = std::uint8_t(std::min(255, y / 8));
            row[4 * x + 2] = x < width / 2 ? 255 : 0;
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

const std::uint8_t* pixel(const PreviewImage& image, int x, int y)
{
    return image.pixels() + std::size_t(y) * image.bytesPerRow() + std::size_t(x) * 4;
}

class FramePathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit().constData(), 1);
        sink_ = std::make_shared<FakeSink>();
        CameraPipeline::Environment environment;
        environment.cameraDevices = sink_;
        environment.modelDirectory = runtime_.filePath(QStringLiteral("no-models")).toStdString();
        pipeline_ = CameraPipeline::create(std::move(environment));
        delegate_ = std::make_shared<RecordingDelegate>();
        pipeline_->setDelegate(delegate_);
        pipeline_->setFaceTrackingEnabled(false);
    }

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
        const std::size_t expected = delegate_->previews.size() + std::size_t(count);
        const media::SampleBuffer sample(frame, true, nullptr, {});
        for (int i = 0; i < count; ++i) {
            pipeline_->videoProcessingQueueForTesting().sync(
                [&] { pipeline_->processFrame(sample); });
        }
        dispatch::RunLoop::runUntil([&] { return delegate_->previews.size() >= expected; }, 10s);
    }

    // Lets the crop settle on its target at once.
    void settleInstantly() { pipeline_->setSmoothingFactor(1.0); }

    QTemporaryDir runtime_;
    std::shared_ptr<FakeSink> sink_;
    std::shared_ptr<CameraPipeline> pipeline_;
    std::shared_ptr<RecordingDelegate> delegate_;
};

} // namespace

TEST_F(FramePathTest, FramesBeforeTheStartAreDropped)
{
    const media::SampleBuffer sample(codedFrame(64, 36), true, nullptr, {});
    pipeline_->videoProcessingQueueForTesting().sync([&] { pipeline_->processFrame(sample); });
    dispatch::RunLoop::runFor(20ms);
    EXPECT_TRUE(delegate_->previews.empty());
}

TEST_F(FramePathTest, TrackingOffGivesTheCentreCrop)
{
    settleInstantly();
    start();
    process(codedFrame(1280, 720), 2);
    ASSERT_FALSE(delegate_->previews.empty());
    const Rect crop = delegate_->crops.back();
    EXPECT_NEAR(crop.x, 0.1875, 1e-9);
    EXPECT_NEAR(crop.y, 0.1875, 1e-9);
    EXPECT_NEAR(crop.width, 0.625, 1e-9);
    EXPECT_FALSE(delegate_->faceBoxes.back());

    const PreviewImage& preview = delegate_->previews.back();
    ASSERT_EQ(preview.width(), 1920);
    ASSERT_EQ(preview.height(), 1080);
    // The output's top-left corner shows the camera pixel at the crop's
    // top-left: column 0.1875 × 1280 = 240, memory row (1 − 0.8125) × 720 = 135.
    EXPECT_NEAR(pixel(preview, 0, 0)[0], 240 / 8, 1);
    EXPECT_NEAR(pixel(preview, 0, 0)[1], 135 / 8, 1);
    // ... and its bottom-right the pixel at the crop's bottom-right.
    EXPECT_NEAR(pixel(preview, 1919, 1079)[0], (240 + 800) / 8, 1);
    EXPECT_NEAR(pixel(preview, 1919, 1079)[1], (135 + 450) / 8, 1);
}

TEST_F(FramePathTest, AFrameThatIsNotSixteenByNineIsStretched)
{
    settleInstantly();
    pipeline_->setZoomFactor(1.0);
    start();
    process(codedFrame(640, 480), 2);
    const PreviewImage& preview = delegate_->previews.back();
    // The whole 640 × 480 frame fills 1920 × 1080: x scales by 3, y by 2.25.
    EXPECT_NEAR(pixel(preview, 960, 540)[0], 320 / 8, 1);
    EXPECT_NEAR(pixel(preview, 960, 540)[1], 240 / 8, 1);
    EXPECT_NEAR(pixel(preview, 1910, 1070)[0], (1910 / 3) / 8, 1);
    EXPECT_NEAR(pixel(preview, 1910, 1070)[1], int(1070 / 2.25) / 8, 1);
}

TEST_F(FramePathTest, MirroringFlipsTheOutputButNotTheReportedRectangles)
{
    settleInstantly();
    pipeline_->setZoomFactor(1.0);
    start();
    process(codedFrame(1280, 720), 2);
    const Rect plainCrop = delegate_->crops.back();
    EXPECT_EQ(pixel(delegate_->previews.back(), 10, 540)[2], 255); // left half is red

    VideoEffects mirrored;
    mirrored.isMirrored = true;
    pipeline_->setCurrentEffects(mirrored);
    process(codedFrame(1280, 720));
    const PreviewImage& preview = delegate_->previews.back();
    EXPECT_EQ(pixel(preview, 10, 540)[2], 0);
    EXPECT_EQ(pixel(preview, 1909, 540)[2], 255);
    EXPECT_NEAR(pixel(preview, 1919, 540)[0], 0, 1); // the left column is now on the right
    EXPECT_EQ(delegate_->crops.back(), plainCrop);
}

TEST_F(FramePathTest, TwentyNineFailedSendsThenASuccessKeepTheConnection)
{
    sink_->queueCapacity = 1;
    start();
    const auto frame = codedFrame(320, 180);
    process(frame); // fills the queue
    process(frame, 29);
    EXPECT_EQ(pipeline_->failedSendCounterForTesting(), 29);
    sink_->queue->dequeue();
    process(frame);
    EXPECT_EQ(pipeline_->failedSendCounterForTesting(), 0);
    EXPECT_TRUE(pipeline_->isSinkConnectedForTesting());
    EXPECT_EQ(sink_->stops, 0);

    // Thirty failures in a row drop the connection.
    process(frame, 30);
    EXPECT_FALSE(pipeline_->isSinkConnectedForTesting());
    EXPECT_EQ(sink_->stops, 1);
    EXPECT_EQ(pipeline_->failedSendCounterForTesting(), 0);
}

TEST_F(FramePathTest, WhileDisconnectedEverySixtiethFrameTriesAgain)
{
    sink_->isPublished = false;
    start(); // one attempt at the start
    EXPECT_EQ(sink_->deviceLookups, 1);
    const auto frame = codedFrame(320, 180);
    process(frame, 59);
    EXPECT_EQ(sink_->deviceLookups, 1);
    process(frame);
    EXPECT_EQ(sink_->deviceLookups, 2);
    EXPECT_EQ(pipeline_->reconnectFrameCounterForTesting(), 0);
    // Frames are still rendered and previewed while nothing receives them.
    EXPECT_EQ(delegate_->previews.size(), 60u);

    sink_->isPublished = true;
    process(frame, 60);
    EXPECT_EQ(sink_->deviceLookups, 3);
    EXPECT_TRUE(pipeline_->isSinkConnectedForTesting());
    std::lock_guard lock(delegate_->mutex);
    ASSERT_FALSE(delegate_->statuses.empty());
    EXPECT_EQ(delegate_->statuses.back(), QStringLiteral("Connected to virtual camera"));
}

TEST_F(FramePathTest, SettingsChangeWhileFramesAreProcessed)
{
    start();
    const auto frame = codedFrame(320, 180);
    std::atomic<bool> done{false};
    dispatch::SerialQueue writer("io.orvello.test.settings");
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
    writer.sync([] {});
    EXPECT_EQ(delegate_->previews.size(), 40u);
}
