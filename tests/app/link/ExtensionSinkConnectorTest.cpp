/*
 * Checks a connector that looks up the virtual camera device, copies the queue of its sink stream,
 * starts that stream and enqueues frames as timed sample buffers. The tests arrange devices and
 * failures in a FakeHardware shared with the connector, call the connector, and read back the
 * starts, stops, property calls and queue the fake recorded. Captured log lines are compared too,
 * so their exact text is part of the tested behaviour. Two parameterized tables start from one
 * published camera, alter it in a single row's callback, and check either a failed connect or the
 * demand read from the consumer-active property.
 */
#include "link/ExtensionSinkConnector.h"

#include "FakeHardware.h"
#include "LogCapture.h"
#include "foundation/Log.h"
#include "media/HostClock.h"
#include "media/MediaStatus.h"
#include "shared/CommonConfig.h"

#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvello {
namespace {

using cmio::ObjectID;

using testing::FakeHardware;

// The virtual camera as the extension publishes it: the device with an
// output stream 11 and a sink stream 12, consumer-active "0".
void publishVirtualCamera(FakeHardware& devices, ObjectID device = 7)
{
    // The stream ids stay 11 and 12 whatever the device id is, so a camera republished as device 9
    // still has its sink at 12. The output stream is listed first, so taking the first stream
    // without reading its direction would pick the wrong one.
    devices.addDevice(
        device, CommonConfig::deviceUUID().toString(), "Orvello Camera",
        {{11, cmio::kStreamDirectionOutputValue}, {12, cmio::kStreamDirectionSinkValue}});
    // The value is a string on purpose: the integer 1 reads as unavailable, as the AnInteger row
    // below shows.
    devices.set(device, CommonConfig::consumerActiveSelector, std::string("0"));
}

constexpr cmio::PropertySelector kConsumerActive = CommonConfig::consumerActiveSelector;

using LogLine = testing::LogCapture::Line;
using testing::LogCapture;

// Both helpers below put this category into the expected line, so a log comparison covers
// category, level and text.
const std::string kCategory = "io.orvello.MiranoApp.SinkConnector";

LogLine error(std::string message)
{
    return {kCategory, LogLevel::Error, std::move(message)};
}
LogLine info(std::string message)
{
    return {kCategory, LogLevel::Info, std::move(message)};
}

// The default size is the one the connector accepts. Another size, such as 1280 by 720, makes send
// fail before it reaches the queue.
media::PixelBufferRef frame(int width = CommonConfig::defaultWidth,
                            int height = CommonConfig::defaultHeight)
{
    return media::PixelBuffer::create(width, height, media::kPixelFormat32BGRA);
}

class ExtensionSinkConnectorTest : public ::testing::Test {
protected:
    // Must stay above connector_: members are built in declaration order, and the connector
    // receives this pointer in its constructor.
    std::shared_ptr<FakeHardware> devices_ = std::make_shared<FakeHardware>();
    ExtensionSinkConnector connector_{devices_};
    // Declared last, so it is built after the connector and destroyed before it. Nothing logged
    // while the connector is constructed or destroyed can reach a test's expectations.
    LogCapture log_;
};

TEST_F(ExtensionSinkConnectorTest, ConnectStartsTheSinkStreamOfTheVirtualCamera)
{
    publishVirtualCamera(*devices_);

    EXPECT_TRUE(connector_.connect("Orvello Camera"));

    EXPECT_TRUE(connector_.isConnected());
    EXPECT_EQ(connector_.deviceID(), 7u);
    EXPECT_EQ(connector_.streamID(), 12u);
    EXPECT_EQ(devices_->starts, (std::vector<std::pair<ObjectID, ObjectID>>{{7, 12}}));
    // The connector hands over its own address as the context pointer, so that pointer is good
    // only as long as the connector stays where it is.
    EXPECT_EQ(devices_->lastRefCon, &connector_);
    EXPECT_EQ(log_.lines(), std::vector<LogLine>{info("Sink connected: device 7, stream 12")});
}

TEST_F(ExtensionSinkConnectorTest, ConnectWhileConnectedLooksNothingUp)
{
    publishVirtualCamera(*devices_);
    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    // Taken after the first connect, which reads properties itself. Only reads made by the second
    // connect can change the number.
    const int callsBefore = devices_->propertyCalls;
    log_.clear();

    EXPECT_TRUE(connector_.connect("Orvello Camera"));

    EXPECT_EQ(devices_->propertyCalls, callsBefore);
    // One start in total, the one from the first connect; the second returns true without starting
    // the stream again.
    EXPECT_EQ(devices_->starts.size(), 1u);
    EXPECT_TRUE(log_.lines().empty());
}

// One row of the failure table. The arrange callback runs after the camera is published, so it
// breaks a setup that would otherwise connect, and log holds the complete expected output rather
// than a part of it.
struct ConnectFailure {
    const char* name;
    std::function<void(FakeHardware&)> arrange;
    std::vector<LogLine> log;
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay in the
// same namespace as the struct. Without it a failing case would be printed as raw bytes instead of
// its name.
void PrintTo(const ConnectFailure& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class ConnectFailureTest : public ExtensionSinkConnectorTest,
                           public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(ConnectFailureTest, LeavesTheConnectorDisconnectedWithOneLine)
{
    publishVirtualCamera(*devices_);
    // Has to follow the publishing, which would otherwise overwrite the values this callback sets.
    GetParam().arrange(*devices_);

    EXPECT_FALSE(connector_.connect("Orvello Camera"));

    EXPECT_FALSE(connector_.isConnected());
    EXPECT_EQ(log_.lines(), GetParam().log);
    // The fake keeps only a weak reference, so expired means that nobody owns a queue any more. In
    // the StartFails row the queue was already copied when the start was refused, and the
    // connector has to let go of it. In the lookup rows no queue was handed out, and an empty weak
    // pointer counts as expired as well.
    EXPECT_TRUE(devices_->lastQueue.expired()) << "a copied queue is released";
    EXPECT_FALSE(connector_.send(frame()));
}

// The rows follow the steps of connecting: find the device, find its sink stream, copy the queue,
// start the stream. The message tells how far the connector got. A copy that reports status 0 but
// yields no queue is a failure too, which is why one expected message ends in "failed: 0, stream
// 12".
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailureTest,
    ::testing::Values(
        ConnectFailure{"NoDevices",
                       [](FakeHardware& d) {
                           d.set(cmio::kSystemObject, cmio::kHardwarePropertyDevices,
                                 std::vector<ObjectID>{});
                       },
                       {error("Virtual camera device not found")}},
        ConnectFailure{"DeviceListSizeFails",
                       [](FakeHardware& d) {
                           // A property list is read in two steps, first its size and then its
                           // data. This row fails the first step and the next row the second, and
                           // both end like an empty list.
                           d.failSizeReads(cmio::kSystemObject, cmio::kHardwarePropertyDevices);
                       },
                       {error("Virtual camera device not found")}},
        ConnectFailure{"DeviceListReadFails",
                       [](FakeHardware& d) {
                           d.failReads(cmio::kSystemObject, cmio::kHardwarePropertyDevices);
                       },
                       {error("Virtual camera device not found")}},
        ConnectFailure{"OtherUID",
                       [](FakeHardware& d) {
                           // The device is still named "Orvello Camera", yet it is not found: for
                           // this name the UID decides and a matching name does not help.
                           d.set(7, cmio::kDevicePropertyDeviceUID, Uuid::random().toString());
                       },
                       {error("Virtual camera device not found")}},
        ConnectFailure{"OutputStreamsOnly",
                       [](FakeHardware& d) {
                           // Stream 12 turns into a second output stream, so the device is found
                           // but has no sink. An unreadable direction and an empty stream list
                           // give the same message in the next two rows.
                           d.set(12, cmio::kStreamPropertyDirection,
                                 cmio::kStreamDirectionOutputValue);
                       },
                       {error("No sink stream on device 7")}},
        ConnectFailure{"StreamDirectionsUnreadable",
                       [](FakeHardware& d) { d.failReads(12, cmio::kStreamPropertyDirection); },
                       {error("No sink stream on device 7")}},
        ConnectFailure{"NoStreams",
                       [](FakeHardware& d) {
                           d.set(7, cmio::kDevicePropertyStreams, std::vector<ObjectID>{});
                       },
                       {error("No sink stream on device 7")}},
        ConnectFailure{"QueueCopyFails",
                       [](FakeHardware& d) { d.copyQueueStatus = -5; },
                       {error("Copy sink queue failed: -5, stream 12")}},
        ConnectFailure{"QueueCopyGivesNoQueue",
                       [](FakeHardware& d) { d.copyQueueGivesNothing = true; },
                       {error("Copy sink queue failed: 0, stream 12")}},
        ConnectFailure{"StartFails",
                       [](FakeHardware& d) { d.startStatus = cmio::kStatusNotAuthorized; },
                       {error("Sink start failed: 1635087464, device 7, stream 12")}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The order of the devices carries the test. Looking for "Orvello Camera" passes device 3, which
// cannot be read, and device 4, which has the name but another UID, then stops at 5, whose UID
// differs only in case. Device 6 matches both UID and name exactly but comes later.
TEST_F(ExtensionSinkConnectorTest, DeviceLookupTakesTheFirstMatchAndSkipsUnreadableDevices)
{
    const std::string uid = CommonConfig::deviceUUID().toString();
    std::string lowerUID = uid;
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char may hold.
    std::transform(lowerUID.begin(), lowerUID.end(), lowerUID.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    devices_->addDevice(3, "", "");
    // Both properties fail, so a search by UID and a search by name each meet an unreadable device
    // first and have to carry on.
    devices_->failReads(3, cmio::kDevicePropertyDeviceUID);
    devices_->failReads(3, cmio::kObjectPropertyName);
    devices_->addDevice(4, "SOMETHING-ELSE", "Orvello Camera");
    devices_->addDevice(5, lowerUID, "Webcam");
    devices_->addDevice(6, uid, "Orvello Camera");

    EXPECT_EQ(connector_.findDevice("Orvello Camera"), 5u) << "by UID, ignoring case, first match";
    EXPECT_EQ(connector_.findDevice("Webcam"), 5u) << "other names match the name exactly";
    // Names are compared with case, unlike UIDs: "Webcam" gives 5 and "webcam" gives 0, the answer
    // for no device.
    EXPECT_EQ(connector_.findDevice("webcam"), 0u);
    EXPECT_EQ(connector_.findDevice("Nothing"), 0u);
}

TEST_F(ExtensionSinkConnectorTest, EveryConnectLooksTheDeviceUpAgain)
{
    publishVirtualCamera(*devices_, 7);
    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    connector_.disconnect();

    // The extension was restarted: its device has a new id.
    devices_->set(cmio::kSystemObject, cmio::kHardwarePropertyDevices, std::vector<ObjectID>{});
    // Same UID as before under a new id. The device list was emptied first, so only 9 is listed
    // now, and a connector that remembered the old id would still report 7.
    publishVirtualCamera(*devices_, 9);

    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    EXPECT_EQ(connector_.deviceID(), 9u);
    // The list also holds the start of the first connection, {7, 12}, so only its last entry is
    // compared.
    EXPECT_EQ(devices_->starts.back(), (std::pair<ObjectID, ObjectID>{9, 12}));
}

TEST_F(ExtensionSinkConnectorTest, SendEnqueuesATimedSampleBufferOfTheFrame)
{
    publishVirtualCamera(*devices_);
    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    // Locking the weak reference gives the test a share in the queue the connector writes to, so
    // it can take out what send put in.
    const auto queue = devices_->lastQueue.lock();
    const auto pixels = frame();

    // The exact timestamp cannot be known, so the host clock is read on both sides of send. The
    // presentation time must lie between the two readings, which holds only if send stamps the
    // frame with the current time of that clock.
    const std::int64_t before = media::HostClock::now().nanoseconds();
    ASSERT_TRUE(connector_.send(pixels));
    const std::int64_t after = media::HostClock::now().nanoseconds();

    const media::SampleBufferRef sample = queue->dequeue();
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->imageBuffer(), pixels) << "the caller's buffer, not a copy";
    EXPECT_TRUE(sample->isDataReady());
    // One thirtieth of a second, the length of a frame at 30 frames per second.
    EXPECT_EQ(sample->duration(), media::MediaTime::make(1, 30));
    EXPECT_FALSE(sample->decodeTimeStamp().isValid());
    EXPECT_GE(sample->presentationTimeStamp().nanoseconds(), before);
    EXPECT_LE(sample->presentationTimeStamp().nanoseconds(), after);
    ASSERT_TRUE(sample->formatDescription());
    EXPECT_EQ(sample->formatDescription()->mediaSubType(), media::kPixelFormat32BGRA);
    EXPECT_EQ(sample->formatDescription()->dimensions(),
              (media::VideoFormatDescription::Dimensions{1920, 1080}));
}

TEST_F(ExtensionSinkConnectorTest, AcceptedFramesAreLoggedAtTheFirstAndEvery300th)
{
    publishVirtualCamera(*devices_);
    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    const auto queue = devices_->lastQueue.lock();
    const auto pixels = frame();
    log_.clear();

    // Of 601 accepted frames, numbers 1, 300 and 600 are logged. The extra frame shows that 601 is
    // silent: the first line belongs to frame 1 alone and does not recur after each block of 300.
    for (int i = 0; i < 601; ++i) {
        ASSERT_TRUE(connector_.send(pixels));
        // Taking each frame out again keeps the queue from filling up, which would turn later
        // sends into rejections.
        queue->dequeue();
    }

    EXPECT_EQ(connector_.sentFrameCount(), 601);
    EXPECT_EQ(log_.lines(), (std::vector<LogLine>{info("Frames accepted by sink queue: 1"),
                                                  info("Frames accepted by sink queue: 300"),
                                                  info("Frames accepted by sink queue: 600")}));
}

TEST_F(ExtensionSinkConnectorTest, OnlyTheFirstRejectionOfARunIsLogged)
{
    // Must be set before connect, because that is when the connector gets its queue from the fake.
    devices_->queueCapacity = 1;
    publishVirtualCamera(*devices_);
    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    const auto queue = devices_->lastQueue.lock();
    const auto pixels = frame();
    // Fills the only slot, so the sends in the loop below are all refused.
    ASSERT_TRUE(connector_.send(pixels));
    log_.clear();

    // Ten refusals raise the counter to 10 but log one line. Its figures are one frame accepted
    // since the connect and one still waiting in the queue.
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(connector_.send(pixels));
    }
    EXPECT_EQ(connector_.rejectedFrameCount(), 10);
    EXPECT_EQ(log_.lines(),
              std::vector<LogLine>{error("Enqueue failed: -12773, accepted 1, queued 1")});

    // An accepted frame ends the run; the next rejection is logged again.
    queue->dequeue();
    // The dequeue made room for one frame. Accepting it sets the rejection count back to 0 and
    // raises the accepted count to 2, the figure in the next error line.
    ASSERT_TRUE(connector_.send(pixels));
    EXPECT_EQ(connector_.rejectedFrameCount(), 0);
    log_.clear();
    EXPECT_FALSE(connector_.send(pixels));
    EXPECT_EQ(log_.lines(),
              std::vector<LogLine>{error("Enqueue failed: -12773, accepted 2, queued 1")});
    EXPECT_EQ(queue->count(), 1) << "rejected frames are not kept";
}

TEST_F(ExtensionSinkConnectorTest, AFrameOfAnotherSizeIsNotSent)
{
    publishVirtualCamera(*devices_);
    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    log_.clear();

    // Neither call gets as far as the queue. A wrong size and a missing frame are logged with
    // different codes, and neither counts as accepted or as rejected, since a rejection means that
    // the queue refused a finished sample buffer.
    EXPECT_FALSE(connector_.send(frame(1280, 720)));
    EXPECT_FALSE(connector_.send(nullptr));

    EXPECT_EQ(log_.lines(), (std::vector<LogLine>{error("Sample buffer creation failed: -12712"),
                                                  error("Sample buffer creation failed: -12710")}));
    EXPECT_EQ(connector_.sentFrameCount(), 0);
    EXPECT_EQ(connector_.rejectedFrameCount(), 0);
    EXPECT_EQ(devices_->lastQueue.lock()->count(), 0);
}

TEST_F(ExtensionSinkConnectorTest, SendWhileDisconnectedDoesNothing)
{
    publishVirtualCamera(*devices_);
    // Before any connect: refused, and not a line in the log.
    EXPECT_FALSE(connector_.send(frame()));
    EXPECT_TRUE(log_.lines().empty());
    // The camera is published and could be found, so zero property calls show that send does not
    // try to connect by itself.
    EXPECT_EQ(devices_->propertyCalls, 0) << "nothing is looked up";

    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    connector_.disconnect();
    log_.clear();

    EXPECT_FALSE(connector_.send(frame()));
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ExtensionSinkConnectorTest, DisconnectStopsTheStreamOnlyWhenConnected)
{
    publishVirtualCamera(*devices_);
    // Nothing was started yet, so there is no stream to stop and the fake must not receive a call.
    connector_.disconnect();
    EXPECT_TRUE(devices_->stops.empty());

    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    connector_.disconnect();
    EXPECT_EQ(devices_->stops, (std::vector<std::pair<ObjectID, ObjectID>>{{7, 12}}));
    EXPECT_FALSE(connector_.isConnected());
    EXPECT_TRUE(devices_->lastQueue.expired()) << "the queue is let go";

    // The first disconnect cleared the connection, so this one finds nothing to stop and the total
    // stays at one.
    connector_.disconnect();
    EXPECT_EQ(devices_->stops.size(), 1u);
}

TEST_F(ExtensionSinkConnectorTest, ACountRestartsAtEveryConnect)
{
    publishVirtualCamera(*devices_);
    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    ASSERT_TRUE(connector_.send(frame()));
    connector_.disconnect();
    // The count can still be read after the connection ended; the next connect sets it to 0, not
    // the disconnect.
    EXPECT_EQ(connector_.sentFrameCount(), 1) << "counters survive a disconnect";

    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    EXPECT_EQ(connector_.sentFrameCount(), 0);
    log_.clear();
    ASSERT_TRUE(connector_.send(frame()));
    // The frame counts as number 1 again, so the line for the first frame appears once per
    // connection.
    EXPECT_EQ(log_.lines(), std::vector<LogLine>{info("Frames accepted by sink queue: 1")});
}

// One row of the consumer-state table: a change to the published camera and the demand that must
// be read from it.
struct ConsumerStateCase {
    const char* name;
    std::function<void(FakeHardware&)> arrange;
    VirtualCameraDemand expected;
};

void PrintTo(const ConsumerStateCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class ConsumerStateTest : public ExtensionSinkConnectorTest,
                          public ::testing::WithParamInterface<ConsumerStateCase> {};

TEST_P(ConsumerStateTest, MapsThePropertyToADemand)
{
    publishVirtualCamera(*devices_);
    GetParam().arrange(*devices_);

    EXPECT_EQ(connector_.queryConsumerState(), GetParam().expected);
    // The query works without a connection. Whatever the row, it logs nothing and starts no
    // stream, even when the property cannot be read.
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_TRUE(devices_->starts.empty());
}

// Only the exact strings "1" and "0" carry a meaning, streaming and idle. "2", "10", an empty
// string, a null handle, an integer, a failed read and a missing property or device all give
// unavailable, so a caller can tell "nobody is watching" from "cannot tell".
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsumerStateTest,
    ::testing::Values(
        ConsumerStateCase{"One",
                          [](FakeHardware& d) { d.set(7, kConsumerActive, std::string("1")); },
                          VirtualCameraDemand::streaming},
        ConsumerStateCase{"Zero",
                          [](FakeHardware& d) { d.set(7, kConsumerActive, std::string("0")); },
                          VirtualCameraDemand::idle},
        ConsumerStateCase{"Two",
                          [](FakeHardware& d) { d.set(7, kConsumerActive, std::string("2")); },
                          VirtualCameraDemand::unavailable},
        ConsumerStateCase{"Empty",
                          [](FakeHardware& d) { d.set(7, kConsumerActive, std::string()); },
                          VirtualCameraDemand::unavailable},
        ConsumerStateCase{"Longer",
                          [](FakeHardware& d) { d.set(7, kConsumerActive, std::string("10")); },
                          VirtualCameraDemand::unavailable},
        ConsumerStateCase{"ReadFails", [](FakeHardware& d) { d.failReads(7, kConsumerActive); },
                          VirtualCameraDemand::unavailable},
        ConsumerStateCase{
            "NoString",
            [](FakeHardware& d) { d.set(7, kConsumerActive, FakeHardware::NullHandle{}); },
            VirtualCameraDemand::unavailable},
        ConsumerStateCase{"AnInteger",
                          [](FakeHardware& d) { d.set(7, kConsumerActive, std::int64_t{1}); },
                          VirtualCameraDemand::unavailable},
        ConsumerStateCase{"NoProperty", [](FakeHardware& d) { d.remove(7, kConsumerActive); },
                          VirtualCameraDemand::unavailable},
        ConsumerStateCase{"NoDevice",
                          [](FakeHardware& d) {
                              d.set(cmio::kSystemObject, cmio::kHardwarePropertyDevices,
                                    std::vector<ObjectID>{});
                          },
                          VirtualCameraDemand::unavailable},
        ConsumerStateCase{"OnlyByName",
                          [](FakeHardware& d) {
                              d.set(7, cmio::kDevicePropertyDeviceUID,
                                    std::string("SOMETHING-ELSE"));
                              // The property says "1" so that a lookup by name would answer
                              // streaming and fail the row. The UID no longer matches, so the
                              // device must not be consulted.
                              d.set(7, kConsumerActive, std::string("1"));
                          },
                          VirtualCameraDemand::unavailable}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

} // namespace
} // namespace orvello
