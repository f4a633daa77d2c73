#include "capture/V4L2Camera.h"

#include "CaseName.h"
#include "FakeV4L2Device.h"
#include "FrameFixtures.h"
#include "capture/CaptureDeviceDiscovery.h"
#include "capture/CaptureDeviceInput.h"
#include "capture/V4L2DeviceConnection.h"

#include <atomic>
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

constexpr const char* kNode = "/dev/video0";

// Offers the larger 640x480 at just 5 frames per second, so the automatic choice should settle on
// 160x120 at 30. MJPEG has the same size and rate there, and YUYV is expected to win that tie.
FakeCameraSpec yuyvCamera()
{
    FakeCameraSpec spec;
    spec.formats = {{V4L2_PIX_FMT_YUYV, {{160, 120, {{1, 30}}}, {640, 480, {{1, 5}}}}},
                    {V4L2_PIX_FMT_MJPEG, {{160, 120, {{1, 30}}}}}};
    spec.frames = {readFixture("astronaut-160x120.yuyv")};
    return spec;
}

// YUYV reaches only 10 frames per second here against 30 for MJPEG at the same size, which steers
// the automatic choice to MJPEG and through the JPEG decoder.
FakeCameraSpec mjpegCamera()
{
    FakeCameraSpec spec;
    spec.formats = {{V4L2_PIX_FMT_YUYV, {{160, 120, {{1, 10}}}}},
                    {V4L2_PIX_FMT_MJPEG, {{160, 120, {{1, 30}}}}}};
    spec.frames = {stripHuffmanTables(readFixture("astronaut-160x120.mjpeg"))};
    return spec;
}

// Collects what a connection delivers.
struct Collector {
    // Guards the frames and the end count, which callbacks change while the test thread reads
    // them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<media::SampleBufferRef> frames;
    // A count and not a flag, so that a second end notice for the same stream shows up.
    int ended = 0;

    // The callbacks hold a pointer to this collector. Tests declare it after the connection, so
    // leaving the scope would destroy it first; stop() has to come before that.
    CaptureDeviceConnection::Callbacks callbacks()
    {
        return {[this](const media::SampleBufferRef& sample) {
                    std::lock_guard guard(lock);
                    // Limits the memory held if the fake delivers faster than the test reacts.
                    // Later frames still wake waiters but are not stored, so a wait must not ask
                    // for more than 64.
                    if (frames.size() < 64) {
                        frames.push_back(sample);
                    }
                    changed.notify_all();
                },
                [this] {
                    std::lock_guard guard(lock);
                    ++ended;
                    changed.notify_all();
                }};
    }

    // The predicate runs with the lock held, so it reads the fields directly and must not take the
    // lock itself. False means that ten seconds passed without it becoming true.
    bool waitFor(const std::function<bool()>& predicate)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, predicate);
    }
};

// The failure's message, for a test's output; empty on success.
template <typename T> std::string messageOf(const Result<T>& result)
{
    return result ? std::string() : result.error().message;
}

class V4L2CameraTest : public ::testing::Test {
protected:
    std::unique_ptr<V4L2Camera> openCamera(const std::string& node)
    {
        auto camera = V4L2Camera::open(v4l2_, node);
        // A failure is recorded with its message but does not end the test. The caller gets null
        // and has to check it before use.
        EXPECT_TRUE(camera) << messageOf(camera);
        return camera ? std::move(camera).value() : nullptr;
    }

    // The errno an open fails with; 0 when it opens.
    int openError(const std::string& node)
    {
        // A camera that does open is destroyed on return, so this leaves no open camera behind.
        const auto camera = V4L2Camera::open(v4l2_, node);
        return camera ? 0 : camera.error().code;
    }

    std::shared_ptr<FakeV4L2Device> v4l2_ = std::make_shared<FakeV4L2Device>();
};

TEST_F(V4L2CameraTest, OpensOnlyUsableCaptureNodes)
{
    // The variants start from a working camera and change one property, so a refusal can be put
    // down to that property.
    FakeCameraSpec metadata = yuyvCamera();
    metadata.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    FakeCameraSpec multiplanar = yuyvCamera();
    multiplanar.deviceCaps = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
    FakeCameraSpec refused = yuyvCamera();
    refused.openError = EACCES;
    v4l2_->addCamera("/dev/video0", yuyvCamera());
    v4l2_->addCamera("/dev/video1", metadata);
    v4l2_->addCamera("/dev/video2", multiplanar);
    v4l2_->addCamera("/dev/video3", refused);

    auto camera = openCamera("/dev/video0");
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->capabilities().card, "Fake Camera");
    EXPECT_EQ(camera->capabilities().driver, "uvcvideo");

    // Two kinds of failure are told apart: nodes that open but cannot do single-planar capture
    // give ENODEV, while errors from the open itself, EACCES and ENOENT, come through unchanged.
    EXPECT_EQ(openError("/dev/video1"), ENODEV);
    EXPECT_EQ(openError("/dev/video2"), ENODEV);
    EXPECT_EQ(openError("/dev/video3"), EACCES);
    EXPECT_EQ(openError("/dev/video9"), ENOENT);
    // Nodes that were opened for a look are closed again.
    EXPECT_EQ(v4l2_->stats("/dev/video1").opens, v4l2_->stats("/dev/video1").closes);
}

TEST_F(V4L2CameraTest, EnumeratesDiscreteAndStepwiseSizes)
{
    FakeCameraSpec spec = yuyvCamera();
    spec.formats.push_back({V4L2_PIX_FMT_NV12, {{320, 240, {}}, {1280, 720, {{1, 30}}}}, true});
    v4l2_->addCamera(kNode, spec);
    auto camera = openCamera(kNode);
    ASSERT_TRUE(camera);
    const auto options = camera->frameSizeOptions(CaptureSizePreference::outputSize());
    ASSERT_EQ(options.size(), 4u);
    EXPECT_EQ(options[1].width, 640u);
    EXPECT_EQ(options[1].intervals, (std::vector<V4L2Fraction>{{1, 5}}));
    // A stepwise range below the output size is offered at its largest.
    EXPECT_EQ(options[3].pixelFormat, std::uint32_t(V4L2_PIX_FMT_NV12));
    EXPECT_EQ(options[3].width, 1280u);
    EXPECT_EQ(options[3].height, 720u);
    // Nothing covers 1920x1080: the largest at 30 frames per second.
    EXPECT_EQ(chooseCaptureFormat(options, CaptureSizePreference::outputSize()).value(),
              (V4L2FormatChoice{V4L2_PIX_FMT_NV12, 1280, 720, {1, 30}}));
}

TEST_F(V4L2CameraTest, OffersAContinuousRangeAtTheOutputSizeAndAtTheCeiling)
{
    FakeCameraSpec spec;
    FakeFormat continuous{V4L2_PIX_FMT_YUYV, {{1, 1, {}}, {8000, 6000, {{1, 30}}}}};
    continuous.isContinuous = true;
    spec.formats = {continuous};
    v4l2_->addCamera(kNode, spec);
    auto camera = openCamera(kNode);
    ASSERT_TRUE(camera);
    const auto options = camera->frameSizeOptions(CaptureSizePreference::outputSize());
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ((V4L2FrameSize{options[0].width, options[0].height}), (V4L2FrameSize{1920, 1080}));
    EXPECT_EQ((V4L2FrameSize{options[1].width, options[1].height}), (V4L2FrameSize{4096, 2160}));
    // The rates are the driver's at each of those sizes.
    EXPECT_EQ(options[0].intervals, (std::vector<V4L2Fraction>{{1, 30}}));
    EXPECT_EQ(options[1].intervals, (std::vector<V4L2Fraction>{{1, 30}}));
}

TEST_F(V4L2CameraTest, RefusesAFormatTheDriverSwapsForAnUnconvertibleOne)
{
    FakeCameraSpec spec = yuyvCamera();
    // The driver may answer a format request with a different format. YUYV is asked for and H.264
    // comes back, so the check must look at the answer and not at the request.
    spec.forcedPixelFormat = V4L2_PIX_FMT_H264;
    v4l2_->addCamera(kNode, spec);
    auto camera = openCamera(kNode);
    ASSERT_TRUE(camera);
    const auto format = camera->configure({V4L2_PIX_FMT_YUYV, 160, 120, {1, 30}});
    ASSERT_FALSE(format);
    EXPECT_EQ(format.error().code, EINVAL);
    EXPECT_NE(format.error().message.find("cannot be converted"), std::string::npos);
}

TEST_F(V4L2CameraTest, KeepsTheDriverRateWhenItCannotBeSet)
{
    FakeCameraSpec spec = yuyvCamera();
    spec.acceptsFrameInterval = false;
    v4l2_->addCamera(kNode, spec);
    auto camera = openCamera(kNode);
    ASSERT_TRUE(camera);
    const auto format = camera->configure({V4L2_PIX_FMT_YUYV, 160, 120, {1, 30}});
    ASSERT_TRUE(format);
    // The camera stays usable, but the interval is marked invalid so that callers do not take the
    // requested 1/30 for the real rate.
    EXPECT_FALSE(format->interval.isValid());
    // YUYV uses two bytes per pixel, so 160 pixels take 320 bytes.
    EXPECT_EQ(format->bytesPerLine, 320u);
}

TEST_F(V4L2CameraTest, CyclesEveryBufferBackToTheDriver)
{
    v4l2_->addCamera(kNode, yuyvCamera());
    auto camera = openCamera(kNode);
    ASSERT_TRUE(camera);
    ASSERT_TRUE(camera->configure({V4L2_PIX_FMT_YUYV, 160, 120, {1, 30}}));
    ASSERT_TRUE(camera->startStreaming(4));
    EXPECT_EQ(v4l2_->stats(kNode).mappedBuffers, 4);
    EXPECT_EQ(v4l2_->stats(kNode).queuedBuffers, 4);

    int frames = 0;
    // Twenty frames over four buffers take each buffer round about five times. If buffers were not
    // handed back, the driver would run dry after four frames.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(camera->waitForFrame(-1, 1000), V4L2Camera::WaitResult::FrameReady);
        ASSERT_EQ(camera->dequeue([&](const std::uint8_t*, std::size_t size) {
            EXPECT_EQ(size, 160u * 120u * 2u);
            ++frames;
        }),
                  V4L2Camera::DequeueResult::Frame);
        // Every buffer taken is back with the driver before the next.
        EXPECT_EQ(v4l2_->stats(kNode).queuedBuffers, 4);
    }
    EXPECT_EQ(frames, 20);
    camera->stopStreaming();
    const auto stats = v4l2_->stats(kNode);
    // Both counts must drop to zero: stopping unmaps the buffers and also gives the driver's grant
    // back.
    EXPECT_EQ(stats.mappedBuffers, 0);
    EXPECT_EQ(stats.grantedBuffers, 0);
    EXPECT_EQ(stats.streamOffs, 1);
}

TEST_F(V4L2CameraTest, SkipsBrokenAndShortBuffersButKeepsThemCycling)
{
    FakeCameraSpec spec = yuyvCamera();
    spec.brokenEvery = 3;
    // Every second payload is a truncated transfer.
    spec.frames.push_back(std::vector<std::uint8_t>(100, 0x10));
    v4l2_->addCamera(kNode, spec);
    auto camera = openCamera(kNode);
    ASSERT_TRUE(camera);
    ASSERT_TRUE(camera->configure({V4L2_PIX_FMT_YUYV, 160, 120, {1, 30}}));
    ASSERT_TRUE(camera->startStreaming(3));
    int shown = 0;
    int skipped = 0;
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(camera->waitForFrame(-1, 1000), V4L2Camera::WaitResult::FrameReady);
        const auto result = camera->dequeue([&](const std::uint8_t*, std::size_t) { ++shown; });
        ASSERT_NE(result, V4L2Camera::DequeueResult::DeviceLost);
        // A skipped buffer is a normal result and the loop goes on; losing the device is the one
        // outcome ruled out above.
        skipped += result == V4L2Camera::DequeueResult::NoFrame ? 1 : 0;
    }
    // Frames 1..12: even ones are short, every third is flagged broken.
    EXPECT_EQ(shown, 4);
    // The flagged frames are 3, 6, 9 and 12, and the short ones are 2, 4, 6, 8, 10 and 12. That
    // leaves 1, 5, 7 and 11 to show; 6 and 12 are both short and flagged but count once, so eight
    // are skipped.
    EXPECT_EQ(skipped, 8);
    // With three buffers and eight skips, a skip that kept its buffer would soon leave the driver
    // with none.
    EXPECT_EQ(v4l2_->stats(kNode).queuedBuffers, 3);
}

TEST_F(V4L2CameraTest, RefusesAnImplausibleBufferGrant)
{
    FakeCameraSpec spec = yuyvCamera();
    // Four buffers are requested, and the driver may grant another number. A thousand is refused
    // before a single buffer is mapped, as the last check shows.
    spec.grantedBuffers = 1000;
    v4l2_->addCamera(kNode, spec);
    auto camera = openCamera(kNode);
    ASSERT_TRUE(camera);
    ASSERT_TRUE(camera->configure({V4L2_PIX_FMT_YUYV, 160, 120, {1, 30}}));
    const auto streaming = camera->startStreaming(4);
    ASSERT_FALSE(streaming);
    EXPECT_EQ(streaming.error().code, EIO);
    EXPECT_EQ(streaming.error().message, "/dev/video0: the driver granted 1000 buffers");
    EXPECT_EQ(v4l2_->stats(kNode).mappedBuffers, 0);
}

TEST_F(V4L2CameraTest, WakesUpForTheStopDescriptorAndReportsUnplugging)
{
    v4l2_->addCamera(kNode, yuyvCamera());
    // After one frame the fake goes quiet, so the waits below cannot end because of a picture.
    v4l2_->setMaxFrames(kNode, 1);
    auto camera = openCamera(kNode);
    ASSERT_TRUE(camera);
    ASSERT_TRUE(camera->configure({V4L2_PIX_FMT_YUYV, 160, 120, {1, 30}}));
    ASSERT_TRUE(camera->startStreaming(2));
    ASSERT_EQ(camera->dequeue([](const std::uint8_t*, std::size_t) {}),
              V4L2Camera::DequeueResult::Frame);
    // The camera is quiet now: the wait times out...
    EXPECT_EQ(camera->waitForFrame(-1, 20), V4L2Camera::WaitResult::TimedOut);
    // ... or ends for the wake-up descriptor...
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    // The byte makes the read end readable, and it is not read back, so the wait must end at once
    // instead of running to its timeout.
    ASSERT_EQ(write(wake[1], "x", 1), 1);
    EXPECT_EQ(camera->waitForFrame(wake[0], 1000), V4L2Camera::WaitResult::Woken);
    ::close(wake[0]);
    ::close(wake[1]);
    // ... or reports the camera gone.
    v4l2_->unplug(kNode);
    EXPECT_EQ(camera->waitForFrame(-1, 1000), V4L2Camera::WaitResult::DeviceLost);
    // Dequeuing reports the loss as well, so a caller that skips the wait still learns of it.
    EXPECT_EQ(camera->dequeue([](const std::uint8_t*, std::size_t) {}),
              V4L2Camera::DequeueResult::DeviceLost);
}

class V4L2DeviceConnectionTest : public V4L2CameraTest {
protected:
    std::unique_ptr<CaptureDeviceConnection> open()
    {
        // The backend is a temporary that is gone once this statement ends, so the connection has
        // to work without it.
        auto connection = V4L2DeviceBackend(v4l2_, kNode, "Fake Camera").open();
        EXPECT_TRUE(connection) << messageOf(connection);
        return connection ? std::move(connection).value() : nullptr;
    }
};

TEST_F(V4L2DeviceConnectionTest, DeliversRecordedYuyvAsBgra)
{
    v4l2_->addCamera(kNode, yuyvCamera());
    auto connection = open();
    ASSERT_TRUE(connection);
    Collector collector;
    const auto started = connection->start(collector.callbacks());
    ASSERT_TRUE(started) << messageOf(started);
    ASSERT_TRUE(collector.waitFor([&] { return collector.frames.size() >= 5; }));
    // Stopping comes before the statistics are read, because the mapped buffers are expected to be
    // gone by then.
    connection->stop();

    const auto stats = v4l2_->stats(kNode);
    // The test asked for no format. These values show the connection's own choice: YUYV at 160x120
    // and 30 frames per second, not the larger but slower 640x480.
    EXPECT_EQ(stats.setPixelFormat, std::uint32_t(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(stats.setWidth, 160u);
    EXPECT_EQ(stats.setIntervalDenominator, 30u);
    EXPECT_EQ(stats.mappedBuffers, 0);

    std::lock_guard guard(collector.lock);
    const auto& sample = collector.frames.front();
    ASSERT_TRUE(sample->imageBuffer());
    EXPECT_EQ(sample->imageBuffer()->pixelFormat(), media::kPixelFormat32BGRA);
    EXPECT_EQ(sample->formatDescription()->dimensions(),
              (media::VideoFormatDescription::Dimensions{160, 120}));
    // The duration follows from the chosen interval, one thirtieth of a second.
    EXPECT_EQ(sample->duration(), media::MediaTime::make(1, 30));
    EXPECT_TRUE(sample->presentationTimeStamp().isValid());
    // YUYV shares chroma between pixel pairs and rounds its values, so an exact match with the
    // reference is not to be expected. More than 30 dB means a mean squared error below about 65.
    EXPECT_GT(compare(*sample->imageBuffer(), readReferenceImage()).psnr, 30.0);
    // Frames are stamped in order.
    EXPECT_LE(collector.frames[0]->presentationTimeStamp().nanoseconds(),
              collector.frames[1]->presentationTimeStamp().nanoseconds());
    // A requested stop is not an end of the stream and must not be reported as one.
    EXPECT_EQ(collector.ended, 0);
}

TEST_F(V4L2DeviceConnectionTest, DeliversRecordedMjpegAsBgra)
{
    v4l2_->addCamera(kNode, mjpegCamera());
    auto connection = open();
    ASSERT_TRUE(connection);
    Collector collector;
    const auto started = connection->start(collector.callbacks());
    ASSERT_TRUE(started) << messageOf(started);
    ASSERT_TRUE(collector.waitFor([&] { return collector.frames.size() >= 3; }));
    connection->stop();
    EXPECT_EQ(v4l2_->stats(kNode).setPixelFormat, std::uint32_t(V4L2_PIX_FMT_MJPEG));
    std::lock_guard guard(collector.lock);
    // A close match here also shows that the frames decode without their own Huffman tables. Size
    // and pixel format alone would not tell a wrongly decoded picture from a good one.
    EXPECT_GT(compare(*collector.frames.back()->imageBuffer(), readReferenceImage()).psnr, 30.0);
}

TEST_F(V4L2DeviceConnectionTest, UnpluggingEndsTheStreamOnce)
{
    v4l2_->addCamera(kNode, yuyvCamera());
    auto connection = open();
    ASSERT_TRUE(connection);
    Collector collector;
    const auto started = connection->start(collector.callbacks());
    ASSERT_TRUE(started) << messageOf(started);
    ASSERT_TRUE(collector.waitFor([&] { return !collector.frames.empty(); }));
    v4l2_->unplug(kNode);
    ASSERT_TRUE(collector.waitFor([&] { return collector.ended > 0; }));
    // The end notice must be the last callback. The frame count is taken after it, and the pause
    // leaves time for a late frame or a second notice to turn up.
    std::size_t framesAtEnd = 0;
    {
        std::lock_guard guard(collector.lock);
        framesAtEnd = collector.frames.size();
    }
    std::this_thread::sleep_for(50ms);
    // Stopping a stream that has already ended must not report the end again.
    connection->stop();
    std::lock_guard guard(collector.lock);
    EXPECT_EQ(collector.ended, 1);
    EXPECT_EQ(collector.frames.size(), framesAtEnd);
}

TEST_F(V4L2DeviceConnectionTest, AStartAfterTheCameraEndedTriesAgain)
{
    v4l2_->addCamera(kNode, yuyvCamera());
    auto connection = open();
    ASSERT_TRUE(connection);
    Collector collector;
    const auto started = connection->start(collector.callbacks());
    ASSERT_TRUE(started) << messageOf(started);
    ASSERT_TRUE(collector.waitFor([&] { return !collector.frames.empty(); }));
    v4l2_->unplug(kNode);
    ASSERT_TRUE(collector.waitFor([&] { return collector.ended > 0; }));
    // Not "already running": the camera is gone, and the start says so.
    Collector again;
    // A separate collector takes the second attempt, so its callbacks cannot mix with those of the
    // first stream.
    const auto restarted = connection->start(again.callbacks());
    ASSERT_FALSE(restarted);
    EXPECT_FALSE(restarted.error().message.empty());
    // Stopping has to work after a failed start as well, and it comes before either collector is
    // destroyed.
    connection->stop();
}

TEST_F(V4L2DeviceConnectionTest, StopWaitsForTheCaptureThreadAndCanRestart)
{
    v4l2_->addCamera(kNode, yuyvCamera());
    auto connection = open();
    ASSERT_TRUE(connection);
    // The collector lives for one round, so a capture thread still running after stop() would call
    // into a destroyed object. The same connection is reused to show that stopping leaves it ready
    // for another start.
    for (int round = 0; round < 3; ++round) {
        Collector collector;
        const auto started = connection->start(collector.callbacks());
        ASSERT_TRUE(started) << messageOf(started);
        ASSERT_TRUE(collector.waitFor([&] { return !collector.frames.empty(); }));
        connection->stop();
        std::size_t count = 0;
        {
            std::lock_guard guard(collector.lock);
            // The count is taken straight after stop() and compared again 20 ms later, so a
            // straggling frame would show.
            count = collector.frames.size();
        }
        std::this_thread::sleep_for(20ms);
        std::lock_guard guard(collector.lock);
        EXPECT_EQ(collector.frames.size(), count) << "a frame after stop() returned";
        EXPECT_EQ(collector.ended, 0);
    }
    // One stream start per round reached the driver, so stopping really ended the stream each time
    // instead of leaving it running.
    EXPECT_EQ(v4l2_->stats(kNode).streamOns, 3);
}

V4L2NodeInfo webcamNode(const std::string& sysname)
{
    V4L2NodeInfo info;
    info.devnode = "/dev/" + sysname;
    info.sysname = sysname;
    info.index = 0;
    info.portRemovable = "removable";
    info.properties = {{"ID_BUS", "usb"},
                       {"ID_VENDOR_ID", "046d"},
                       {"ID_MODEL_ID", "0825"},
                       {"ID_SERIAL_SHORT", "2F6A1C30"},
                       {"ID_PATH", "pci-0000:00:14.0-usb-0:2:1.0"},
                       {"ID_V4L_CAPABILITIES", ":capture:"}};
    return info;
}

TEST_F(V4L2DeviceConnectionTest, AnUnpluggedCameraIsLetGoAtOnceAndStreamsAgainAtItsNewNode)
{
    v4l2_->addCamera(kNode, yuyvCamera());
    const auto nodes = std::make_shared<FakeNodeEnumerator>();
    nodes->setNodes({webcamNode("video0")});
    const CaptureDeviceDiscovery discovery({v4l2_, nodes, false});
    const auto device = discovery.v4l2Devices().at(0);
    const std::string uniqueID = device->uniqueID();
    auto [input, error] = CaptureDeviceInput::create(device);
    ASSERT_TRUE(input) << error;

    // What the driver sees when the connection says the camera ended.
    std::mutex lock;
    std::condition_variable changed;
    int frames = 0;
    int ended = 0;
    FakeCameraStats atEnd;
    const auto started = input->connection().start({[&](const media::SampleBufferRef&) {
                                                        std::lock_guard guard(lock);
                                                        ++frames;
                                                        changed.notify_all();
                                                    },
                                                    [&] {
                                                        const FakeCameraStats stats =
                                                            v4l2_->stats(kNode);
                                                        std::lock_guard guard(lock);
                                                        atEnd = stats;
                                                        ++ended;
                                                        changed.notify_all();
                                                    }});
    ASSERT_TRUE(started) << messageOf(started);
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return frames > 0; }));
    }
    v4l2_->unplug(kNode);
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return ended > 0; }));
    }
    // Before `ended` ran: every mapping gone, every descriptor closed.
    EXPECT_EQ(atEnd.mappedBuffers, 0);
    EXPECT_EQ(atEnd.opens, atEnd.closes);
    // And nothing touches the dead node afterwards, a stop included.
    std::this_thread::sleep_for(50ms);
    input->connection().stop();
    EXPECT_EQ(v4l2_->stats(kNode).ioctls, atEnd.ioctls);
    EXPECT_EQ(v4l2_->stats(kNode).opens, atEnd.opens);

    // A start while the node is gone fails and leaves nothing open.
    const auto whileGone = input->connection().start({});
    ASSERT_FALSE(whileGone);
    EXPECT_EQ(whileGone.error().message, "The camera \u201cFake Camera\u201d is not connected.");
    EXPECT_EQ(v4l2_->stats(kNode).opens, v4l2_->stats(kNode).closes);

    // The camera comes back at another node: the same unique id, and a new
    // input for it streams.
    v4l2_->addCamera("/dev/video2", yuyvCamera());
    nodes->setNodes({webcamNode("video2")});
    const auto returned = discovery.deviceWithUniqueID(uniqueID);
    ASSERT_TRUE(returned);
    auto [again, againError] = CaptureDeviceInput::create(returned);
    ASSERT_TRUE(again) << againError;
    Collector collector;
    const auto restarted = again->connection().start(collector.callbacks());
    ASSERT_TRUE(restarted) << messageOf(restarted);
    EXPECT_TRUE(collector.waitFor([&] { return !collector.frames.empty(); }));
    input.reset(); // the old input goes; the new camera streams on
    EXPECT_GT(v4l2_->stats("/dev/video2").streamOns, 0);
    EXPECT_EQ(v4l2_->stats("/dev/video2").streamOffs, 0);
    again->connection().stop();
    EXPECT_EQ(v4l2_->stats("/dev/video2").mappedBuffers, 0);
}

TEST_F(V4L2DeviceConnectionTest, AStartAfterALossReopensTheSameCameraAtTheSameNode)
{
    v4l2_->addCamera(kNode, yuyvCamera());
    auto connection = open();
    ASSERT_TRUE(connection);
    Collector first;
    ASSERT_TRUE(connection->start(first.callbacks()));
    ASSERT_TRUE(first.waitFor([&] { return !first.frames.empty(); }));
    v4l2_->unplug(kNode);
    ASSERT_TRUE(first.waitFor([&] { return first.ended > 0; }));

    // The driver is reloaded and the camera gets its old number back.
    v4l2_->addCamera(kNode, yuyvCamera());
    Collector second;
    const auto restarted = connection->start(second.callbacks());
    ASSERT_TRUE(restarted) << messageOf(restarted);
    EXPECT_TRUE(second.waitFor([&] { return !second.frames.empty(); }));
    connection->stop();

    // Unplugged while not streaming: the next start finds it gone and
    // lets go of the node.
    v4l2_->unplug(kNode);
    const auto gone = connection->start({});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "The camera \u201cFake Camera\u201d is not connected.");
    EXPECT_EQ(v4l2_->stats(kNode).opens, v4l2_->stats(kNode).closes);

    // Another camera at that number is not the one that was lost.
    FakeCameraSpec other = yuyvCamera();
    other.card = "Other Camera";
    other.busInfo = "usb-0000:00:14.0-3";
    v4l2_->addCamera(kNode, other);
    const auto refused = connection->start({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ENODEV);
    EXPECT_EQ(v4l2_->stats(kNode).opens, v4l2_->stats(kNode).closes);
}

TEST_F(V4L2DeviceConnectionTest, AVividLikeScalerIsAskedForTheOutputSize)
{
    // vivid with its scaler: every even size from 16 x 16 to 16384 x 8640.
    FakeCameraSpec spec;
    spec.driver = "vivid";
    spec.formats = {{V4L2_PIX_FMT_YUYV, {{16, 16, {}}, {16384, 8640, {{1, 30}, {1, 60}}}}, true},
                    {V4L2_PIX_FMT_NV12, {{16, 16, {}}, {16384, 8640, {{1, 30}, {1, 60}}}}, true}};
    spec.frames = {std::vector<std::uint8_t>(1920 * 1080 * 3 / 2, 0x80)};
    v4l2_->addCamera(kNode, spec);
    auto connection = open();
    ASSERT_TRUE(connection);
    Collector collector;
    const auto started = connection->start(collector.callbacks());
    ASSERT_TRUE(started) << messageOf(started);
    ASSERT_TRUE(collector.waitFor([&] { return !collector.frames.empty(); }));
    connection->stop();
    const auto stats = v4l2_->stats(kNode);
    EXPECT_EQ(stats.setPixelFormat, std::uint32_t(V4L2_PIX_FMT_NV12));
    EXPECT_EQ(stats.setWidth, 1920u);
    EXPECT_EQ(stats.setHeight, 1080u);
    EXPECT_EQ(stats.setIntervalDenominator, 30u);
    std::lock_guard guard(collector.lock);
    EXPECT_EQ(collector.frames.front()->formatDescription()->dimensions(),
              (media::VideoFormatDescription::Dimensions{1920, 1080}));
}

TEST_F(V4L2DeviceConnectionTest, TheSizePreferenceOfTheProcessIsWhatTheCameraIsAskedFor)
{
    // A 4K webcam: 1080p for the output, 4K when the user asks for the
    // largest.
    FakeCameraSpec spec;
    spec.formats = {{V4L2_PIX_FMT_MJPEG,
                     {{3840, 2160, {{1, 30}}}, {1920, 1080, {{1, 30}}}, {1280, 720, {{1, 30}}}}}};
    spec.frames = {std::vector<std::uint8_t>(16, 0)};
    v4l2_->addCamera(kNode, spec);
    auto camera = openCamera(kNode);
    ASSERT_TRUE(camera);
    const auto chosen = [&](const CaptureSizePreference& preference) {
        const auto choice = chooseCaptureFormat(camera->frameSizeOptions(preference), preference);
        return choice ? V4L2FrameSize{choice->width, choice->height} : V4L2FrameSize{};
    };
    EXPECT_EQ(chosen(CaptureSizePreference::outputSize()), (V4L2FrameSize{1920, 1080}));
    EXPECT_EQ(chosen(CaptureSizePreference::largest()), (V4L2FrameSize{3840, 2160}));
    EXPECT_EQ(chosen(CaptureSizePreference::covering(1280, 720)), (V4L2FrameSize{1280, 720}));

    // The connection reads the process's preference at every start.
    camera.reset();
    const CaptureSizePreference before = CaptureSizePreference::processDefault();
    CaptureSizePreference::setProcessDefault(CaptureSizePreference::largest());
    auto connection = open();
    ASSERT_TRUE(connection);
    // The frames are no JPEG: the stream starts, nothing is delivered.
    const auto started = connection->start({});
    CaptureSizePreference::setProcessDefault(before);
    ASSERT_TRUE(started) << messageOf(started);
    connection->stop();
    EXPECT_EQ(v4l2_->stats(kNode).setWidth, 3840u);
}

struct IntervalCase {
    const char* name;
    std::function<void(FakeCameraSpec&)> driver;
    V4L2Fraction expected;
};

class FrameIntervalReadBack : public V4L2CameraTest,
                              public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(FrameIntervalReadBack, IsWhatTheDriverRunsAt)
{
    FakeCameraSpec spec = yuyvCamera();
    GetParam().driver(spec);
    v4l2_->addCamera(kNode, spec);
    auto camera = openCamera(kNode);
    ASSERT_TRUE(camera);
    const auto preference = CaptureSizePreference::outputSize();
    const auto choice = chooseCaptureFormat(camera->frameSizeOptions(preference), preference);
    ASSERT_TRUE(choice);
    const auto format = camera->configure(*choice);
    ASSERT_TRUE(format) << messageOf(format);
    EXPECT_EQ(format->interval, GetParam().expected);
}

// 1080p60 as CEA-861 times it: 2200 x 1125 pixels a frame at 148.5 MHz.
FakeDvTimings hdmi1080p(std::uint64_t pixelClock)
{
    FakeDvTimings timings;
    timings.width = 1920;
    timings.height = 1080;
    timings.pixelClock = pixelClock;
    timings.horizontalBlanking = 280;
    timings.verticalBlanking = 45;
    return timings;
}

// An HDMI input states no intervals and takes none.
void hdmiInput(FakeCameraSpec& spec, const FakeDvTimings& timings)
{
    spec.driver = "vivid";
    spec.formats = {{V4L2_PIX_FMT_YUYV, {{160, 120, {}}}}};
    spec.acceptsFrameInterval = false;
    spec.dvTimings = timings;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameIntervalReadBack,
    ::testing::Values(
        IntervalCase{"as set", [](FakeCameraSpec&) {}, {1, 30}},
        // The driver rounds the request to a rate of its own.
        IntervalCase{"adjusted by the driver",
                     [](FakeCameraSpec& spec) {
                         spec.adjustedInterval = {1, 25};
                     },
                     {1, 25}},
        IntervalCase{"fixed rate, not settable",
                     [](FakeCameraSpec& spec) {
                         spec.acceptsFrameInterval = false;
                         spec.ownInterval = {1001, 30000};
                     },
                     {1001, 30000}},
        IntervalCase{
            "not said at all", [](FakeCameraSpec& spec) { spec.acceptsFrameInterval = false; }, {}},
        IntervalCase{"HDMI 1080p60",
                     [](FakeCameraSpec& spec) { hdmiInput(spec, hdmi1080p(148500000)); },
                     {1, 60}},
        // 59.94: the clock divided by 1.001.
        IntervalCase{"HDMI 1080p59.94",
                     [](FakeCameraSpec& spec) { hdmiInput(spec, hdmi1080p(148351648)); },
                     {309375, 18543956}},
        IntervalCase{"HDMI timings only from QUERY_DV_TIMINGS",
                     [](FakeCameraSpec& spec) {
                         auto timings = hdmi1080p(74250000);
                         timings.answersQueryOnly = true;
                         hdmiInput(spec, timings);
                     },
                     {1, 30}},
        // 1080i: 1125 lines a frame over both fields, 30 frames a second.
        IntervalCase{"HDMI 1080i60",
                     [](FakeCameraSpec& spec) {
                         FakeDvTimings timings = hdmi1080p(74250000);
                         timings.isInterlaced = true;
                         timings.verticalBlanking = 22;
                         timings.secondFieldVerticalBlanking = 23;
                         hdmiInput(spec, timings);
                     },
                     {1, 30}},
        // No signal: the timings say nothing, and nor does G_PARM.
        IntervalCase{"HDMI without a clock",
                     [](FakeCameraSpec& spec) { hdmiInput(spec, hdmi1080p(0)); },
                     {}}),
    caseName<IntervalCase>);

TEST_F(V4L2DeviceConnectionTest, AnHdmiInputsFramesLastWhatItsTimingsSay)
{
    FakeCameraSpec spec = yuyvCamera();
    hdmiInput(spec, hdmi1080p(148500000));
    v4l2_->addCamera(kNode, spec);
    auto connection = open();
    ASSERT_TRUE(connection);
    Collector collector;
    ASSERT_TRUE(connection->start(collector.callbacks()));
    ASSERT_TRUE(collector.waitFor([&] { return !collector.frames.empty(); }));
    connection->stop();
    std::lock_guard guard(collector.lock);
    EXPECT_EQ(collector.frames.front()->duration(), media::MediaTime::make(1, 60));
}

TEST_F(V4L2DeviceConnectionTest, ExplainsWhyACameraCannotBeOpenedOrStarted)
{
    FakeCameraSpec refused = yuyvCamera();
    refused.openError = EACCES;
    v4l2_->addCamera("/dev/video1", refused);
    FakeCameraSpec compressedOnly = yuyvCamera();
    // H.264 is the sole format on offer, and it is not one that can be converted. The node itself
    // is a proper capture node, so opening works and the failure appears at start, where the
    // format is chosen.
    compressedOnly.formats = {{V4L2_PIX_FMT_H264, {{1920, 1080, {{1, 30}}}}}};
    v4l2_->addCamera("/dev/video2", compressedOnly);

    const auto locked = V4L2DeviceBackend(v4l2_, "/dev/video1", "Locked Camera").open();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code, EACCES);
    // Messages carry the display name given to the backend and not the node path. A refused open
    // adds the system's error text, while a missing node is put in plain words as not connected.
    EXPECT_EQ(locked.error().message,
              "The camera \u201cLocked Camera\u201d could not be opened: Permission denied.");

    const auto gone = V4L2DeviceBackend(v4l2_, "/dev/video9", "Gone Camera").open();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ENOENT);
    EXPECT_EQ(gone.error().message, "The camera \u201cGone Camera\u201d is not connected.");

    auto connection = V4L2DeviceBackend(v4l2_, "/dev/video2", "H.264 Camera").open();
    ASSERT_TRUE(connection);
    Collector collector;
    const auto started = (*connection)->start(collector.callbacks());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, EINVAL);
    EXPECT_EQ(started.error().message,
              "The camera \u201cH.264 Camera\u201d offers no picture format Orvello can read.");
}

} // namespace
} // namespace orvello::capture
