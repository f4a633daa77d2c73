#include "TestExtension.h"

#include "media/HostClock.h"

namespace orvello::cmio::test {

namespace {

const ExtensionProperty kConsumerActive = "4cc_vcac_glob_0000";

} // namespace

std::string uidOf(const Uuid& deviceId)
{
    return deviceId.toString();
}

// ---------------------------------------------------------------------------

TestStreamSource::TestStreamSource(TestDevice& device, StreamDirection direction,
                                   StreamFormatRef format)
    : device_(device), direction_(direction), format_(std::move(format))
{
}

std::vector<StreamFormatRef> TestStreamSource::formats()
{
    return {format_};
}

PropertySet TestStreamSource::availableProperties()
{
    PropertySet properties{kPropertyStreamActiveFormatIndex, kPropertyStreamFrameDuration};
    if (direction_ == StreamDirection::Sink) {
        properties.insert(kPropertyStreamSinkBufferQueueSize);
    }
    return properties;
}

std::optional<StreamProperties>
TestStreamSource::streamPropertiesForProperties(const PropertySet& properties, ExtensionError*)
{
    StreamProperties answer;
    if (properties.count(kPropertyStreamActiveFormatIndex) != 0) {
        answer.setActiveFormatIndex(0);
    }
    if (properties.count(kPropertyStreamFrameDuration) != 0) {
        answer.setFrameDuration(media::MediaTime::make(1, 30));
    }
    return answer;
}

bool TestStreamSource::setStreamProperties(const StreamProperties&, ExtensionError*)
{
    return true;
}

bool TestStreamSource::authorizedToStartStreamForClient(const ClientRef& client)
{
    if (isRefusingClients) {
        return false;
    }
    std::lock_guard lock(clientLock_);
    client_ = client;
    return true;
}

bool TestStreamSource::startStream(ExtensionError* error)
{
    if (isFailingStart) {
        if (error != nullptr) {
            *error = ExtensionError{-42, "start refused by the test"};
        }
        return false;
    }
    ++starts;
    if (direction_ == StreamDirection::Source) {
        device_.startStreaming();
    } else {
        ClientRef client;
        {
            std::lock_guard lock(clientLock_);
            client = client_;
        }
        if (client) {
            device_.startSinkStreaming(client);
        }
    }
    return true;
}

bool TestStreamSource::stopStream(ExtensionError*)
{
    ++stops;
    if (direction_ == StreamDirection::Source) {
        device_.stopStreaming();
    } else {
        device_.stopSinkStreaming();
    }
    return true;
}

// ---------------------------------------------------------------------------

TestDevice::TestDevice(const std::string& name, const Uuid& deviceId, int width, int height)
{
    device = Device::create(name, deviceId, uidOf(deviceId), *this);
    const auto description =
        media::VideoFormatDescription::create(media::kPixelFormat32BGRA, width, height);
    const auto format = StreamFormat::create(description, media::MediaTime::make(1, 30),
                                             media::MediaTime::make(1, 30));
    output = std::make_unique<TestStreamSource>(*this, StreamDirection::Source, format);
    sink = std::make_unique<TestStreamSource>(*this, StreamDirection::Sink, format);
    output->stream = Stream::create(name + " Stream", Uuid::random(), StreamDirection::Source,
                                    StreamClockType::HostTime, *output);
    sink->stream = Stream::create(name + " Sink", Uuid::random(), StreamDirection::Sink,
                                  StreamClockType::HostTime, *sink);
    device->addStream(output->stream, nullptr);
    device->addStream(sink->stream, nullptr);
}

TestDevice::~TestDevice()
{
    *alive_ = false;
}

// Custom properties of every kind of value, and one listed but never given.
const ExtensionProperty kIntegerProperty = "4cc_intv_glob_0000";
const ExtensionProperty kRealProperty = "4cc_real_glob_0000";
const ExtensionProperty kDataProperty = "4cc_data_glob_0000";
const ExtensionProperty kTimeProperty = "4cc_time_glob_0000";
const ExtensionProperty kAbsentProperty = "4cc_none_glob_0000";

PropertySet TestDevice::availableProperties()
{
    return {kPropertyDeviceTransportType,
            kPropertyDeviceModel,
            kConsumerActive,
            kIntegerProperty,
            kRealProperty,
            kDataProperty,
            kTimeProperty,
            kAbsentProperty};
}

std::optional<DeviceProperties>
TestDevice::devicePropertiesForProperties(const PropertySet& properties, ExtensionError*)
{
    DeviceProperties answer;
    if (properties.count(kPropertyDeviceTransportType) != 0) {
        answer.setTransportType(kDeviceTransportTypeVirtual);
    }
    if (properties.count(kPropertyDeviceModel) != 0) {
        answer.setModel("Test Virtual Camera");
    }
    if (properties.count(kConsumerActive) != 0) {
        answer.setPropertyState(PropertyState(std::string(consumers() > 0 ? "1" : "0")),
                                kConsumerActive);
    }
    if (properties.count(kIntegerProperty) != 0) {
        answer.setPropertyState(PropertyState(std::int64_t(7)), kIntegerProperty);
    }
    if (properties.count(kRealProperty) != 0) {
        answer.setPropertyState(PropertyState(2.5), kRealProperty);
    }
    if (properties.count(kDataProperty) != 0) {
        answer.setPropertyState(PropertyState(std::vector<std::uint8_t>{1, 2, 3}), kDataProperty);
    }
    if (properties.count(kTimeProperty) != 0) {
        answer.setPropertyState(PropertyState(media::MediaTime::make(1, 30)), kTimeProperty);
    }
    return answer;
}

bool TestDevice::setDeviceProperties(const DeviceProperties&, ExtensionError*)
{
    return true;
}

void TestDevice::startStreaming()
{
    {
        std::lock_guard lock(consumerLock_);
        ++consumers_;
    }
    changed();
    notifyConsumerActiveChanged();
}

void TestDevice::stopStreaming()
{
    {
        std::lock_guard lock(consumerLock_);
        if (consumers_ > 0) {
            --consumers_;
        }
    }
    changed();
    notifyConsumerActiveChanged();
}

void TestDevice::notifyConsumerActiveChanged()
{
    device->notifyPropertiesChanged(
        {{kConsumerActive, PropertyState(std::string(consumers() > 0 ? "1" : "0"))}});
}

void TestDevice::startSinkStreaming(const ClientRef& client)
{
    {
        std::lock_guard lock(consumerLock_);
        sinkClient_ = client;
    }
    isSinkStarted_ = true;
    if (isConsumingAutomatically_) {
        consumeOnce();
    }
}

void TestDevice::stopSinkStreaming()
{
    isSinkStarted_ = false;
}

void TestDevice::consumeOnce()
{
    ClientRef client;
    {
        std::lock_guard lock(consumerLock_);
        client = sinkClient_;
    }
    if (!client) {
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    sink->stream->consumeSampleBufferFromClient(
        client, [this, alive](media::SampleBufferRef sample, std::uint64_t sequenceNumber,
                              StreamDiscontinuityFlags, bool, std::optional<ExtensionError> error) {
            if (alive.lock()) {
                handleConsumed(sample, sequenceNumber, error);
            }
        });
}

void TestDevice::handleConsumed(const media::SampleBufferRef& sample, std::uint64_t sequenceNumber,
                                const std::optional<ExtensionError>& error)
{
    if (sample) {
        const std::uint64_t now = media::HostClock::nowNanoseconds();
        if (consumers() > 0) {
            output->stream->sendSampleBuffer(sample, kStreamDiscontinuityNone, now);
        }
        sink->stream->notifyScheduledOutputChanged(ScheduledOutput{sequenceNumber, now});
        {
            std::lock_guard lock(consumerLock_);
            lastConsumed_ = sample;
        }
        ++consumed_;
    } else if (error) {
        ++failedConsumes_;
    }
    changed();
    if (isSinkStarted_ && isConsumingAutomatically_) {
        consumeOnce();
    }
}

int TestDevice::consumers() const
{
    std::lock_guard lock(consumerLock_);
    return consumers_;
}

media::SampleBufferRef TestDevice::lastConsumed() const
{
    std::lock_guard lock(consumerLock_);
    return lastConsumed_;
}

void TestDevice::changed() const
{
    std::lock_guard lock(consumerLock_);
    changed_.notify_all();
}

bool TestDevice::waitFor(const std::function<bool()>& predicate,
                         std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        std::unique_lock lock(consumerLock_);
        if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                             std::chrono::milliseconds(20))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return predicate();
        }
    }
    return true;
}

// ---------------------------------------------------------------------------

bool TestProviderSource::connectClient(const ClientRef&, ExtensionError* error)
{
    if (isRefusingClients) {
        if (error != nullptr) {
            *error = ExtensionError{-1, "refused by the test"};
        }
        return false;
    }
    ++connects;
    return true;
}

void TestProviderSource::disconnectClient(const ClientRef&)
{
    ++disconnects;
}

PropertySet TestProviderSource::availableProperties()
{
    return {kPropertyProviderManufacturer};
}

std::optional<ProviderProperties>
TestProviderSource::providerPropertiesForProperties(const PropertySet& properties, ExtensionError*)
{
    ProviderProperties answer;
    if (properties.count(kPropertyProviderManufacturer) != 0) {
        answer.setManufacturer("Korvane");
    }
    return answer;
}

bool TestProviderSource::setProviderProperties(const ProviderProperties&, ExtensionError*)
{
    return true;
}

// ---------------------------------------------------------------------------

TestExtension::TestExtension(const std::string& name, const Uuid& deviceId, int width, int height)
    : device(name, deviceId, width, height), provider(Provider::create(providerSource))
{
    provider->addDevice(device.device, nullptr);
}

TestExtension::~TestExtension()
{
    Provider::stopService(provider);
}

bool TestExtension::serve(const std::filesystem::path& directory, const std::string& extensionId)
{
    return Provider::startService(provider, ServiceOptions{extensionId, directory});
}

} // namespace orvello::cmio::test
