#pragma once

#include "cmio/provider/Device.h"
#include "cmio/provider/DeviceSource.h"
#include "cmio/provider/Provider.h"
#include "cmio/provider/ProviderSource.h"
#include "cmio/provider/Stream.h"
#include "cmio/provider/StreamSource.h"
#include "media/SampleBuffer.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

// A small camera extension for the tests: one device with an output stream
// and a sink stream. Each frame consumed from the sink is sent on the output
// stream while at least one reader has started it; the device publishes the
// consumer-active property "4cc_vcac_glob_0000" ("1" or "0").
namespace orvello::cmio::test {

class TestDevice;

class TestStreamSource : public StreamSource {
public:
    TestStreamSource(TestDevice& device, StreamDirection direction, StreamFormatRef format);

    std::vector<StreamFormatRef> formats() override;
    PropertySet availableProperties() override;
    std::optional<StreamProperties> streamPropertiesForProperties(const PropertySet& properties,
                                                                  ExtensionError* error) override;
    bool setStreamProperties(const StreamProperties& properties, ExtensionError* error) override;
    bool authorizedToStartStreamForClient(const ClientRef& client) override;
    bool startStream(ExtensionError* error) override;
    bool stopStream(ExtensionError* error) override;

    StreamRef stream;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<bool> isRefusingClients{false};
    std::atomic<bool> isFailingStart{false};

private:
    TestDevice& device_;
    const StreamDirection direction_;
    StreamFormatRef format_;
    std::mutex clientLock_; // guards client_
    ClientRef client_;
};

class TestDevice : public DeviceSource {
public:
    TestDevice(const std::string& name, const Uuid& deviceId, int width, int height);
    ~TestDevice() override;

    PropertySet availableProperties() override;
    std::optional<DeviceProperties> devicePropertiesForProperties(const PropertySet& properties,
                                                                  ExtensionError* error) override;
    bool setDeviceProperties(const DeviceProperties& properties, ExtensionError* error) override;

    // From the streams.
    void startStreaming();
    void stopStreaming();
    void startSinkStreaming(const ClientRef& client);
    void stopSinkStreaming();

    // With automatic consumption off, the sink is only drained by consumeOnce().
    void setAutomaticConsumption(bool isOn) { isConsumingAutomatically_ = isOn; }
    void consumeOnce();

    int consumers() const;
    std::uint64_t consumed() const { return consumed_.load(); }
    std::uint64_t failedConsumes() const { return failedConsumes_.load(); }
    media::SampleBufferRef lastConsumed() const;

    // Waits until the predicate over this device holds, at most `timeout`.
    bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;

    DeviceRef device;
    std::unique_ptr<TestStreamSource> output;
    std::unique_ptr<TestStreamSource> sink;

private:
    void handleConsumed(const media::SampleBufferRef& sample, std::uint64_t sequenceNumber,
                        const std::optional<ExtensionError>& error);
    void notifyConsumerActiveChanged();
    void changed() const;

    mutable std::mutex consumerLock_; // guards consumers_, sinkClient_, lastConsumed_
    mutable std::condition_variable changed_;
    int consumers_ = 0;
    ClientRef sinkClient_;
    media::SampleBufferRef lastConsumed_;
    std::atomic<bool> isSinkStarted_{false};
    std::atomic<bool> isConsumingAutomatically_{true};
    std::atomic<std::uint64_t> consumed_{0};
    std::atomic<std::uint64_t> failedConsumes_{0};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class TestProviderSource : public ProviderSource {
public:
    bool connectClient(const ClientRef& client, ExtensionError* error) override;
    void disconnectClient(const ClientRef& client) override;
    PropertySet availableProperties() override;
    std::optional<ProviderProperties>
    providerPropertiesForProperties(const PropertySet& properties, ExtensionError* error) override;
    bool setProviderProperties(const ProviderProperties& properties,
                               ExtensionError* error) override;

    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::atomic<bool> isRefusingClients{false};
};

// The provider and its device; serve() publishes it in a directory.
struct TestExtension {
    TestExtension(const std::string& name, const Uuid& deviceId, int width = 1920,
                  int height = 1080);
    ~TestExtension();

    bool serve(const std::filesystem::path& directory, const std::string& extensionId);

    TestProviderSource providerSource;
    TestDevice device;
    ProviderRef provider;
};

// The UID the test extension publishes for a device id: its upper-case form.
std::string uidOf(const Uuid& deviceId);

} // namespace orvello::cmio::test
