#include "link/ExtensionSinkConnector.h"

#include "LogCapture.h"
#include "cmio/StringRef.h"
#include "foundation/Log.h"
#include "link/CameraDeviceInterface.h"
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

constexpr cmio::Status kFailure = cmio::kStatusUnspecifiedError;

// A camera device service on a table: devices with their UID, name, streams
// and consumer-active value, and the results of the stream calls. Records
// what the connector asks.
class FakeDevices final : public CameraDeviceInterface {
public:
    struct Device {
        std::optional<std::string> uid;  // nothing: reading it fails
        std::optional<std::string> name; // nothing: reading it fails
        std::vector<ObjectID> streams;
        bool hasConsumerActive = false;
        std::optional<std::string> consumerActive; // nothing: reading it fails
        bool consumerActiveIsNull = false;         // the read succeeds without a string
        bool consumerActiveIsInteger = false;      // the value 1, as an integer
    };

    std::vector<ObjectID> deviceList;
    cmio::Status deviceListSizeStatus = cmio::kStatusOk;
    cmio::Status deviceListStatus = cmio::kStatusOk;
    std::map<ObjectID, Device> devices;
    std::map<ObjectID, std::optional<std::uint32_t>> streamDirections; // nothing: reading it fails

    cmio::Status copyQueueStatus = cmio::kStatusOk;
    bool copyQueueGivesNothing = false;
    std::int32_t queueCapacity = 4;
    cmio::Status startStatus = cmio::kStatusOk;

    int propertyCalls = 0;
    std::vector<std::pair<ObjectID, ObjectID>> starts;
    std::vector<std::pair<ObjectID, ObjectID>> stops;
    void* lastRefCon = nullptr;
    std::weak_ptr<media::SimpleQueue> lastQueue;

    bool objectHasProperty(ObjectID object, const cmio::PropertyAddress& address) override
    {
        ++propertyCalls;
        const auto device = devices.find(object);
        return device != devices.end() &&
               address.selector == CommonConfig::consumerActiveSelector &&
               address.scope == cmio::kPropertyScopeGlobal && address.element == 0 &&
               device->second.hasConsumerActive;
    }

    cmio::Status objectGetPropertyDataSize(ObjectID object, const cmio::PropertyAddress& address,
                                           std::uint32_t, const void*,
                                           std::uint32_t* dataSize) override
    {
        ++propertyCalls;
        if (object == cmio::kSystemObject && address.selector == cmio::kHardwarePropertyDevices) {
            *dataSize = static_cast<std::uint32_t>(deviceList.size() * sizeof(ObjectID));
            return deviceListSizeStatus;
        }
        if (const auto device = devices.find(object);
            device != devices.end() && address.selector == cmio::kDevicePropertyStreams) {
            *dataSize =
                static_cast<std::uint32_t>(device->second.streams.size() * sizeof(ObjectID));
            return cmio::kStatusOk;
        }
        return cmio::kStatusUnknownProperty;
    }

    cmio::Status objectGetPropertyData(ObjectID object, const cmio::PropertyAddress& address,
                                       std::uint32_t, const void*, std::uint32_t dataSize,
                                       std::uint32_t* dataUsed, void* data) override
    {
        ++propertyCalls;
        if (object == cmio::kSystemObject && address.selector == cmio::kHardwarePropertyDevices) {
            if (deviceListStatus != cmio::kStatusOk) {
                return deviceListStatus;
            }
            return writeList(deviceList, dataSize, dataUsed, data);
        }
        if (const auto stream = streamDirections.find(object); stream != streamDirections.end()) {
            if (address.selector != cmio::kStreamPropertyDirection || !stream->second) {
                return kFailure;
            }
            if (dataSize < sizeof(std::uint32_t)) {
                return cmio::kStatusBadPropertySize;
            }
            *static_cast<std::uint32_t*>(data) = *stream->second;
            *dataUsed = sizeof(std::uint32_t);
            return cmio::kStatusOk;
        }
        const auto found = devices.find(object);
        if (found == devices.end()) {
            return cmio::kStatusBadObject;
        }
        const Device& device = found->second;
        switch (address.selector) {
        case cmio::kDevicePropertyStreams:
            return writeList(device.streams, dataSize, dataUsed, data);
        case cmio::kDevicePropertyDeviceUID:
            return writeString(device.uid, false, dataSize, dataUsed, data);
        case cmio::kObjectPropertyName:
            return writeString(device.name, false, dataSize, dataUsed, data);
        case CommonConfig::consumerActiveSelector:
            if (!device.hasConsumerActive) {
                return cmio::kStatusUnknownProperty;
            }
            if (device.consumerActiveIsInteger && dataSize >= sizeof(cmio::StringRef)) {
                *static_cast<cmio::StringRef*>(data) = cmio::valueCreateInteger(1);
                *dataUsed = sizeof(cmio::StringRef);
                return cmio::kStatusOk;
            }
            return writeString(device.consumerActive, device.consumerActiveIsNull, dataSize,
                               dataUsed, data);
        default:
            return cmio::kStatusUnknownProperty;
        }
    }

    cmio::Status streamCopyBufferQueue(ObjectID, void (*)(ObjectID, void*, void*), void* refCon,
                                       media::SimpleQueueRef* queue) override
    {
        lastRefCon = refCon;
        if (copyQueueStatus != cmio::kStatusOk || copyQueueGivesNothing) {
            return copyQueueStatus;
        }
        *queue = media::SimpleQueue::create(queueCapacity);
        lastQueue = *queue;
        return cmio::kStatusOk;
    }

    cmio::Status deviceStartStream(ObjectID device, ObjectID stream) override
    {
        starts.emplace_back(device, stream);
        return startStatus;
    }

    cmio::Status deviceStopStream(ObjectID device, ObjectID stream) override
    {
        stops.emplace_back(device, stream);
        return cmio::kStatusOk;
    }

    // The virtual camera as the extension publishes it: device 7 with an
    // output stream 11 and a sink stream 12.
    void publishVirtualCamera(ObjectID device = 7)
    {
        deviceList.push_back(device);
        devices[device] =
            Device{CommonConfig::deviceUUID().toString(), "Orvello Camera", {11, 12}, true, "0"};
        streamDirections[11] = cmio::kStreamDirectionOutputValue;
        streamDirections[12] = cmio::kStreamDirectionSinkValue;
    }

private:
    static cmio::Status writeList(const std::vector<ObjectID>& ids, std::uint32_t dataSize,
                                  std::uint32_t* dataUsed, void* data)
    {
        const std::size_t count = std::min<std::size_t>(ids.size(), dataSize / sizeof(ObjectID));
        std::copy_n(ids.begin(), count, static_cast<ObjectID*>(data));
        *dataUsed = static_cast<std::uint32_t>(count * sizeof(ObjectID));
        return cmio::kStatusOk;
    }

    static cmio::Status writeString(const std::optional<std::string>& value, bool giveNull,
                                    std::uint32_t dataSize, std::uint32_t* dataUsed, void* data)
    {
        if (!value && !giveNull) {
            return kFailure;
        }
        if (dataSize < sizeof(cmio::StringRef)) {
            return cmio::kStatusBadPropertySize;
        }
        *static_cast<cmio::StringRef*>(data) = giveNull ? nullptr : cmio::stringCreate(*value);
        *dataUsed = sizeof(cmio::StringRef);
        return cmio::kStatusOk;
    }
};

using LogLine = testing::LogCapture::Line;
using testing::LogCapture;

const std::string kCategory = "io.orvello.MiranoApp.SinkConnector";

LogLine error(std::string message)
{
    return {kCategory, LogLevel::Error, std::move(message)};
}
LogLine info(std::string message)
{
    return {kCategory, LogLevel::Info, std::move(message)};
}

media::PixelBufferRef frame(int width = CommonConfig::defaultWidth,
                            int height = CommonConfig::defaultHeight)
{
    return media::PixelBuffer::create(width, height, media::kPixelFormat32BGRA);
}

class ExtensionSinkConnectorTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeDevices> devices_ = std::make_shared<FakeDevices>();
    ExtensionSinkConnector connector_{devices_};
    LogCapture log_;
};

TEST_F(ExtensionSinkConnectorTest, ConnectStartsTheSinkStreamOfTheVirtualCamera)
{
    devices_->publishVirtualCamera();

    EXPECT_TRUE(connector_.connect("Orvello Camera"));

    EXPECT_TRUE(connector_.isConnected());
    EXPECT_EQ(connector_.deviceID(), 7u);
    EXPECT_EQ(connector_.streamID(), 12u);
    EXPECT_EQ(devices_->starts, (std::vector<std::pair<ObjectID, ObjectID>>{{7, 12}}));
    EXPECT_EQ(devices_->lastRefCon, &connector_);
    EXPECT_EQ(log_.lines(), std::vector<LogLine>{info("Sink connected: device 7, stream 12")});
}

TEST_F(ExtensionSinkConnectorTest, ConnectWhileConnectedLooksNothingUp)
{
    devices_->publishVirtualCamera();
    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    const int callsBefore = devices_->propertyCalls;
    log_.clear();

    EXPECT_TRUE(connector_.connect("Orvello Camera"));

    EXPECT_EQ(devices_->propertyCalls, callsBefore);
    EXPECT_EQ(devices_->starts.size(), 1u);
    EXPECT_TRUE(log_.lines().empty());
}

struct ConnectFailure {
    const char* name;
    std::function<void(FakeDevices&)> arrange;
    std::vector<LogLine> log;
};

void PrintTo(const ConnectFailure& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class ConnectFailureTest : public ExtensionSinkConnectorTest,
                           public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(ConnectFailureTest, LeavesTheConnectorDisconnectedWithOneLine)
{
    devices_->publishVirtualCamera();
    GetParam().arrange(*devices_);

    EXPECT_FALSE(connector_.connect("Orvello Camera"));

    EXPECT_FALSE(connector_.isConnected());
    EXPECT_EQ(log_.lines(), GetParam().log);
    EXPECT_TRUE(devices_->lastQueue.expired()) << "a copied queue is released";
    EXPECT_FALSE(connector_.send(frame()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailureTest,
    ::testing::Values(
        ConnectFailure{"NoDevices",
                       [](FakeDevices& d) { d.deviceList.clear(); },
                       {error("Virtual camera device not found")}},
        ConnectFailure{"DeviceListSizeFails",
                       [](FakeDevices& d) { d.deviceListSizeStatus = kFailure; },
                       {error("Virtual camera device not found")}},
        ConnectFailure{"DeviceListReadFails",
                       [](FakeDevices& d) { d.deviceListStatus = kFailure; },
                       {error("Virtual camera device not found")}},
        ConnectFailure{"OtherUID",
                       [](FakeDevices& d) { d.devices[7].uid = Uuid::random().toString(); },
                       {error("Virtual camera device not found")}},
        ConnectFailure{
            "OutputStreamsOnly",
            [](FakeDevices& d) { d.streamDirections[12] = cmio::kStreamDirectionOutputValue; },
            {error("No sink stream on device 7")}},
        ConnectFailure{"StreamDirectionsUnreadable",
                       [](FakeDevices& d) { d.streamDirections[12] = std::nullopt; },
                       {error("No sink stream on device 7")}},
        ConnectFailure{"NoStreams",
                       [](FakeDevices& d) { d.devices[7].streams.clear(); },
                       {error("No sink stream on device 7")}},
        ConnectFailure{"QueueCopyFails",
                       [](FakeDevices& d) { d.copyQueueStatus = -5; },
                       {error("Copy sink queue failed: -5, stream 12")}},
        ConnectFailure{"QueueCopyGivesNoQueue",
                       [](FakeDevices& d) { d.copyQueueGivesNothing = true; },
                       {error("Copy sink queue failed: 0, stream 12")}},
        ConnectFailure{"StartFails",
                       [](FakeDevices& d) { d.startStatus = cmio::kStatusNotAuthorized; },
                       {error("Sink start failed: 1635087464, device 7, stream 12")}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(ExtensionSinkConnectorTest, DeviceLookupTakesTheFirstMatchAndSkipsUnreadableDevices)
{
    const std::string uid = CommonConfig::deviceUUID().toString();
    std::string lowerUID = uid;
    std::transform(lowerUID.begin(), lowerUID.end(), lowerUID.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    devices_->deviceList = {3, 4, 5, 6};
    devices_->devices[3] =
        FakeDevices::Device{std::nullopt, std::nullopt, {}, false, std::nullopt, false};
    devices_->devices[4] =
        FakeDevices::Device{"SOMETHING-ELSE", "Orvello Camera", {}, false, std::nullopt, false};
    devices_->devices[5] = FakeDevices::Device{lowerUID, "Webcam", {}, false, std::nullopt, false};
    devices_->devices[6] =
        FakeDevices::Device{uid, "Orvello Camera", {}, false, std::nullopt, false};

    EXPECT_EQ(connector_.findDevice("Orvello Camera"), 5u) << "by UID, ignoring case, first match";
    EXPECT_EQ(connector_.findDevice("Webcam"), 5u) << "other names match the name exactly";
    EXPECT_EQ(connector_.findDevice("webcam"), 0u);
    EXPECT_EQ(connector_.findDevice("Nothing"), 0u);
}

TEST_F(ExtensionSinkConnectorTest, EveryConnectLooksTheDeviceUpAgain)
{
    devices_->publishVirtualCamera(7);
    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    connector_.disconnect();

    // The extension was restarted: its device has a new id.
    devices_->deviceList = {};
    devices_->publishVirtualCamera(9);

    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    EXPECT_EQ(connector_.deviceID(), 9u);
    EXPECT_EQ(devices_->starts.back(), (std::pair<ObjectID, ObjectID>{9, 12}));
}

TEST_F(ExtensionSinkConnectorTest, SendEnqueuesATimedSampleBufferOfTheFrame)
{
    devices_->publishVirtualCamera();
    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    const auto queue = devices_->lastQueue.lock();
    const auto pixels = frame();

    const std::int64_t before = media::HostClock::now().nanoseconds();
    ASSERT_TRUE(connector_.send(pixels));
    const std::int64_t after = media::HostClock::now().nanoseconds();

    const media::SampleBufferRef sample = queue->dequeue();
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->imageBuffer(), pixels) << "the caller's buffer, not a copy";
    EXPECT_TRUE(sample->isDataReady());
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
    devices_->publishVirtualCamera();
    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    const auto queue = devices_->lastQueue.lock();
    const auto pixels = frame();
    log_.clear();

    for (int i = 0; i < 601; ++i) {
        ASSERT_TRUE(connector_.send(pixels));
        queue->dequeue();
    }

    EXPECT_EQ(connector_.sentFrameCount(), 601);
    EXPECT_EQ(log_.lines(), (std::vector<LogLine>{info("Frames accepted by sink queue: 1"),
                                                  info("Frames accepted by sink queue: 300"),
                                                  info("Frames accepted by sink queue: 600")}));
}

TEST_F(ExtensionSinkConnectorTest, OnlyTheFirstRejectionOfARunIsLogged)
{
    devices_->queueCapacity = 1;
    devices_->publishVirtualCamera();
    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    const auto queue = devices_->lastQueue.lock();
    const auto pixels = frame();
    ASSERT_TRUE(connector_.send(pixels));
    log_.clear();

    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(connector_.send(pixels));
    }
    EXPECT_EQ(connector_.rejectedFrameCount(), 10);
    EXPECT_EQ(log_.lines(),
              std::vector<LogLine>{error("Enqueue failed: -12773, accepted 1, queued 1")});

    // An accepted frame ends the run; the next rejection is logged again.
    queue->dequeue();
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
    devices_->publishVirtualCamera();
    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    log_.clear();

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
    devices_->publishVirtualCamera();
    // Before any connect: refused, and not a line in the log.
    EXPECT_FALSE(connector_.send(frame()));
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_EQ(devices_->propertyCalls, 0) << "nothing is looked up";

    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    connector_.disconnect();
    log_.clear();

    EXPECT_FALSE(connector_.send(frame()));
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ExtensionSinkConnectorTest, DisconnectStopsTheStreamOnlyWhenConnected)
{
    devices_->publishVirtualCamera();
    connector_.disconnect();
    EXPECT_TRUE(devices_->stops.empty());

    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    connector_.disconnect();
    EXPECT_EQ(devices_->stops, (std::vector<std::pair<ObjectID, ObjectID>>{{7, 12}}));
    EXPECT_FALSE(connector_.isConnected());
    EXPECT_TRUE(devices_->lastQueue.expired()) << "the queue is let go";

    connector_.disconnect();
    EXPECT_EQ(devices_->stops.size(), 1u);
}

TEST_F(ExtensionSinkConnectorTest, ACountRestartsAtEveryConnect)
{
    devices_->publishVirtualCamera();
    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    ASSERT_TRUE(connector_.send(frame()));
    connector_.disconnect();
    EXPECT_EQ(connector_.sentFrameCount(), 1) << "counters survive a disconnect";

    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    EXPECT_EQ(connector_.sentFrameCount(), 0);
    log_.clear();
    ASSERT_TRUE(connector_.send(frame()));
    EXPECT_EQ(log_.lines(), std::vector<LogLine>{info("Frames accepted by sink queue: 1")});
}

struct ConsumerStateCase {
    const char* name;
    std::function<void(FakeDevices&)> arrange;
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
    devices_->publishVirtualCamera();
    GetParam().arrange(*devices_);

    EXPECT_EQ(connector_.queryConsumerState(), GetParam().expected);
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_TRUE(devices_->starts.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsumerStateTest,
    ::testing::Values(
        ConsumerStateCase{"One", [](FakeDevices& d) { d.devices[7].consumerActive = "1"; },
                          VirtualCameraDemand::streaming},
        ConsumerStateCase{"Zero", [](FakeDevices& d) { d.devices[7].consumerActive = "0"; },
                          VirtualCameraDemand::idle},
        ConsumerStateCase{"Two", [](FakeDevices& d) { d.devices[7].consumerActive = "2"; },
                          VirtualCameraDemand::unavailable},
        ConsumerStateCase{"Empty", [](FakeDevices& d) { d.devices[7].consumerActive = ""; },
                          VirtualCameraDemand::unavailable},
        ConsumerStateCase{"Longer", [](FakeDevices& d) { d.devices[7].consumerActive = "10"; },
                          VirtualCameraDemand::unavailable},
        ConsumerStateCase{"ReadFails",
                          [](FakeDevices& d) { d.devices[7].consumerActive = std::nullopt; },
                          VirtualCameraDemand::unavailable},
        ConsumerStateCase{"NoString",
                          [](FakeDevices& d) { d.devices[7].consumerActiveIsNull = true; },
                          VirtualCameraDemand::unavailable},
        ConsumerStateCase{"AnInteger",
                          [](FakeDevices& d) { d.devices[7].consumerActiveIsInteger = true; },
                          VirtualCameraDemand::unavailable},
        ConsumerStateCase{"NoProperty",
                          [](FakeDevices& d) { d.devices[7].hasConsumerActive = false; },
                          VirtualCameraDemand::unavailable},
        ConsumerStateCase{"NoDevice", [](FakeDevices& d) { d.deviceList.clear(); },
                          VirtualCameraDemand::unavailable},
        ConsumerStateCase{"OnlyByName",
                          [](FakeDevices& d) {
                              d.devices[7].uid = "SOMETHING-ELSE";
                              d.devices[7].consumerActive = "1";
                          },
                          VirtualCameraDemand::unavailable}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

} // namespace
} // namespace orvello
