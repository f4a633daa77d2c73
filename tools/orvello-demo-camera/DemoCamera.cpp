#include "DemoCamera.h"

#include "SceneClock.h"
#include "cmio/StreamFormat.h"
#include "cmio/provider/DeviceProperties.h"
#include "cmio/provider/DeviceSource.h"
#include "cmio/provider/ProviderProperties.h"
#include "cmio/provider/ProviderSource.h"
#include "cmio/provider/StreamProperties.h"
#include "cmio/provider/StreamSource.h"
#include "foundation/Uuid.h"
#include "media/HostClock.h"
#include "media/SampleBuffer.h"

#include <cstdio>

namespace orvello::demo {

// Keeps no state: each client is accepted, and a request to set properties succeeds without
// storing anything.
class DemoCamera::ProviderSourceImpl final : public cmio::ProviderSource {
public:
    bool connectClient(const cmio::ClientRef&, cmio::ExtensionError*) override { return true; }
    void disconnectClient(const cmio::ClientRef&) override {}
    cmio::PropertySet availableProperties() override
    {
        return {cmio::kPropertyProviderManufacturer};
    }
    std::optional<cmio::ProviderProperties>
    providerPropertiesForProperties(const cmio::PropertySet& properties,
                                    cmio::ExtensionError*) override
    {
        cmio::ProviderProperties answer;
        // Only the properties asked for are filled in; the rest stay unset in the answer.
        if (properties.count(cmio::kPropertyProviderManufacturer) != 0) {
            answer.setManufacturer("Korvane");
        }
        return answer;
    }
    bool setProviderProperties(const cmio::ProviderProperties&, cmio::ExtensionError*) override
    {
        return true;
    }
};

class DemoCamera::DeviceSourceImpl final : public cmio::DeviceSource {
public:
    explicit DeviceSourceImpl(std::string model) : model_(std::move(model)) {}
    cmio::PropertySet availableProperties() override
    {
        return {cmio::kPropertyDeviceTransportType, cmio::kPropertyDeviceModel};
    }
    std::optional<cmio::DeviceProperties>
    devicePropertiesForProperties(const cmio::PropertySet& properties,
                                  cmio::ExtensionError*) override
    {
        cmio::DeviceProperties answer;
        if (properties.count(cmio::kPropertyDeviceTransportType) != 0) {
            answer.setTransportType(cmio::kDeviceTransportTypeVirtual);
        }
        if (properties.count(cmio::kPropertyDeviceModel) != 0) {
            answer.setModel(model_);
        }
        return answer;
    }
    bool setDeviceProperties(const cmio::DeviceProperties&, cmio::ExtensionError*) override
    {
        return true;
    }

private:
    std::string model_;
};

class DemoCamera::StreamSourceImpl final : public cmio::StreamSource {
public:
    // The counter belongs to the camera and is held by reference, so it must stay alive for as
    // long as the service can call this source.
    StreamSourceImpl(cmio::StreamFormatRef format, std::atomic<int>& consumers)
        : format_(std::move(format)), consumers_(consumers)
    {
    }
    std::vector<cmio::StreamFormatRef> formats() override { return {format_}; }
    cmio::PropertySet availableProperties() override
    {
        return {cmio::kPropertyStreamActiveFormatIndex, cmio::kPropertyStreamFrameDuration};
    }
    std::optional<cmio::StreamProperties>
    streamPropertiesForProperties(const cmio::PropertySet& properties,
                                  cmio::ExtensionError*) override
    {
        cmio::StreamProperties answer;
        if (properties.count(cmio::kPropertyStreamActiveFormatIndex) != 0) {
            // Index 0 is the single entry that formats() returns.
            answer.setActiveFormatIndex(0);
        }
        if (properties.count(cmio::kPropertyStreamFrameDuration) != 0) {
            // create() builds the format with the same duration twice, so the minimum is also the
            // camera's nominal frame duration.
            answer.setFrameDuration(format_->minFrameDuration());
        }
        return answer;
    }
    bool setStreamProperties(const cmio::StreamProperties&, cmio::ExtensionError*) override
    {
        return true;
    }
    bool authorizedToStartStreamForClient(const cmio::ClientRef&) override { return true; }
    bool startStream(cmio::ExtensionError*) override
    {
        ++consumers_;
        return true;
    }
    bool stopStream(cmio::ExtensionError*) override
    {
        // Takes one off the count but never below zero, even when stops race. With a count of 1
        // and two stops at once, one swaps 1 for 0; the other's exchange fails, reloads current as
        // 0 and leaves the loop. A plain decrement would reach -1, which sendFrame() would take
        // for a watched stream.
        int current = consumers_.load();
        while (current > 0 && !consumers_.compare_exchange_weak(current, current - 1)) {
        }
        return true;
    }

private:
    cmio::StreamFormatRef format_;
    std::atomic<int>& consumers_;
};

DemoCamera::DemoCamera(const DemoCameraOptions& options) : options_(options)
{
}

std::unique_ptr<DemoCamera> DemoCamera::create(const DemoCameraOptions& options)
{
    std::unique_ptr<DemoCamera> camera(new DemoCamera(options));
    std::string reason;
    camera->picture_ = DemoPicture::create(
        {options.portrait, options.portraitX, options.portraitY, options.portraitSide},
        options.width, options.height, options.framesPerSecond, &reason);
    if (!camera->picture_) {
        std::fprintf(stderr, "orvello-demo-camera: %s\n", reason.c_str());
        return nullptr;
    }

    camera->formatDescription_ = media::VideoFormatDescription::create(
        media::kPixelFormat32BGRA, options.width, options.height);
    camera->pool_ = media::PixelBufferPool::create(
        {options.width, options.height, media::kPixelFormat32BGRA, true});
    const auto duration = media::MediaTime::make(1, options.framesPerSecond);
    const auto format = cmio::StreamFormat::create(camera->formatDescription_, duration, duration);
    if (!camera->formatDescription_ || !camera->pool_ || !format) {
        std::fprintf(stderr, "orvello-demo-camera: cannot make %dx%d frames\n", options.width,
                     options.height);
        return nullptr;
    }

    camera->providerSource_ = std::make_unique<ProviderSourceImpl>();
    camera->deviceSource_ = std::make_unique<DeviceSourceImpl>(options.name);
    camera->streamSource_ = std::make_unique<StreamSourceImpl>(format, camera->consumers_);
    camera->provider_ = cmio::Provider::create(*camera->providerSource_);
    const auto deviceID = Uuid::parse(options.uid).value_or(Uuid::random());
    camera->device_ =
        cmio::Device::create(options.name, deviceID, options.uid, *camera->deviceSource_);
    camera->stream_ = cmio::Stream::create(options.name + " Stream", Uuid::random(),
                                           cmio::StreamDirection::Source,
                                           cmio::StreamClockType::HostTime, *camera->streamSource_);
    if (camera->device_ && !options.loopbackNode.empty()) {
        camera->device_->setLoopbackDevicePath(options.loopbackNode);
    }
    cmio::ExtensionError error;
    if (!camera->provider_ || !camera->device_ || !camera->stream_ ||
        !camera->device_->addStream(camera->stream_, &error) ||
        !camera->provider_->addDevice(camera->device_, &error)) {
        std::fprintf(stderr, "orvello-demo-camera: cannot build the device: %s\n",
                     error.localizedDescription.c_str());
        return nullptr;
    }
    return camera;
}

DemoCamera::~DemoCamera()
{
    stop();
}

bool DemoCamera::start()
{
    cmio::ServiceOptions service;
    // One socket per camera, so several demo cameras can run side by side;
    // named by a hash of the UID, as socket paths are short.
    std::uint64_t hash = 0xcbf29ce484222325ULL; // FNV-1a
    for (const char c : options_.uid) {
        hash = (hash ^ std::uint8_t(c)) * 0x100000001b3ULL;
    }
    char id[48];
    std::snprintf(id, sizeof(id), "io.orvello.DemoCamera-%016llx",
                  static_cast<unsigned long long>(hash));
    service.extensionId = id;
    service.socketDirectory = options_.socketDirectory;
    if (!cmio::Provider::startService(provider_, service)) {
        std::fprintf(stderr, "orvello-demo-camera: the camera device service did not start\n");
        return false;
    }
    startNanoseconds_ = media::HostClock::nowNanoseconds();
    if (!options_.sceneClock.empty()) {
        const SceneClock clock{
            startNanoseconds_,
            options_.framesPerSecond,
            options_.width,
            options_.height,
            {options_.portrait, options_.portraitX, options_.portraitY, options_.portraitSide}};
        std::string error;
        if (!clock.write(options_.sceneClock, &error)) {
            std::fprintf(stderr, "orvello-demo-camera: %s\n", error.c_str());
            cmio::Provider::stopService(provider_);
            return false;
        }
    }
    frameTimer_ = std::make_unique<dispatch::TimerSource>(frameQueue_);
    frameTimer_->setEventHandler([this] { sendFrame(); });
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / options_.framesPerSecond);
    frameTimer_->schedule(std::chrono::nanoseconds::zero(), interval, interval / 10);
    frameTimer_->resume();
    return true;
}

void DemoCamera::stop()
{
    if (frameTimer_) {
        frameTimer_->cancel();
        frameTimer_.reset();
    }
    if (provider_ && provider_->isServing()) {
        cmio::Provider::stopService(provider_);
        if (!options_.sceneClock.empty()) {
            std::error_code ignored;
            std::filesystem::remove(options_.sceneClock, ignored);
        }
    }
}

std::optional<std::filesystem::path> DemoCamera::socketPath() const
{
    return provider_ ? provider_->socketPath() : std::nullopt;
}

void DemoCamera::sendFrame()
{
    // The scene runs on whether anybody watches; frames are made only then.
    if (consumers_.load() == 0) {
        return;
    }
    const auto now = media::HostClock::now();
    const std::uint64_t frame =
        picture_->scene().frameAt(std::uint64_t(now.nanoseconds()) - startNanoseconds_);
    auto buffer = pool_->createPixelBuffer();
    if (!buffer || !render(frame, *buffer)) {
        return;
    }
    media::SampleBufferRef sample;
    if (media::SampleBuffer::createForImageBuffer(
            std::move(buffer), true, formatDescription_,
            {media::MediaTime::make(1, options_.framesPerSecond), now, media::MediaTime::invalid()},
            &sample) != media::kStatusOk) {
        return;
    }
    stream_->sendSampleBuffer(sample, cmio::kStreamDiscontinuityNone,
                              std::uint64_t(now.nanoseconds()));
}

bool DemoCamera::render(std::uint64_t frame, media::PixelBuffer& buffer) const
{
    if (!buffer.isWritable()) {
        return false;
    }
    cv::Mat target(buffer.height(), buffer.width(), CV_8UC4, buffer.baseAddress(),
                   buffer.bytesPerRow());
    return picture_->render(frame, target);
}

} // namespace orvello::demo
