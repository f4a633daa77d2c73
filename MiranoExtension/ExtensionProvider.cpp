#include "MiranoExtension/ExtensionProvider.h"

#include "MiranoExtension/CameraExtensionDeviceSource.h"
#include "MiranoExtension/CameraExtensionStreamSource.h"
#include "MiranoExtension/ExtensionFailure.h"
#include "cmio/provider/ServiceOptions.h"
#include "dispatch/MainQueue.h"
#include "pipewire/PipeWireCameraBridge.h"
#include "shared/CommonConfig.h"
#include "v4l2loopback/LoopbackPublisher.h"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <thread>
#include <utility>

namespace orvello {

CameraExtensionProviderSource::CameraExtensionProviderSource(
    std::shared_ptr<dispatch::DispatchQueue> clientQueue)
{
    _provider = cmio::Provider::create(*this, std::move(clientQueue));
    _deviceSource = std::make_shared<CameraExtensionDeviceSource>(
        std::string(CommonConfig::cameraExtensionDeviceName));

    cmio::ExtensionError error;
    if (!_provider || !_provider->addDevice(_deviceSource->device(), &error)) {
        stopExtension("Failed to add device to provider: " + error.localizedDescription);
    }
}

CameraExtensionProviderSource::~CameraExtensionProviderSource() = default;

bool CameraExtensionProviderSource::connectClient(const cmio::ClientRef&, cmio::ExtensionError*)
{
    const auto use = _useChecker.use();
    return true;
}

void CameraExtensionProviderSource::disconnectClient(const cmio::ClientRef&)
{
    const auto use = _useChecker.use();
}

cmio::PropertySet CameraExtensionProviderSource::availableProperties()
{
    const auto use = _useChecker.use();
    return {cmio::kPropertyProviderManufacturer};
}

std::optional<cmio::ProviderProperties>
CameraExtensionProviderSource::providerPropertiesForProperties(const cmio::PropertySet& properties,
                                                               cmio::ExtensionError*)
{
    const auto use = _useChecker.use();
    cmio::ProviderProperties answer{cmio::PropertyStates{}};
    if (properties.contains(cmio::kPropertyProviderManufacturer)) {
        answer.setManufacturer(std::string(kManufacturer));
    }
    return answer;
}

bool CameraExtensionProviderSource::setProviderProperties(const cmio::ProviderProperties&,
                                                          cmio::ExtensionError*)
{
    const auto use = _useChecker.use();
    return true;
}

namespace {

// The provider source lives for the whole process.
std::unique_ptr<CameraExtensionProviderSource> processProviderSource;

} // namespace

int runCameraExtension()
{
    // SIGTERM and SIGINT end the run loop. They are blocked in every thread
    // (threads inherit the mask) and taken by one thread with sigwait(), so
    // no signal handler has to be async-signal-safe.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A peer that vanishes mid-write must not end the process.
    signal(SIGPIPE, SIG_IGN);

    std::thread signalThread([stopSignals] {
        int signalNumber = 0;
        sigwait(&stopSignals, &signalNumber);
        dispatch::RunLoop::stop();
    });

    processProviderSource = std::make_unique<CameraExtensionProviderSource>();

    cmio::ServiceOptions options;
    options.extensionId = std::string(CommonConfig::extensionBundleId);
    const bool isServing = cmio::Provider::startService(processProviderSource->provider(), options);
    // The output stream also appears as a PipeWire camera node and, where
    // Orvello's v4l2loopback device exists, as that V4L2 device (for
    // programs that read only V4L2 devices); readers of either count as
    // consumers like the service's own clients.
    std::unique_ptr<pipewire::PipeWireCameraBridge> pipeWireBridge;
    std::unique_ptr<v4l2loopback::LoopbackPublisher> loopback;
    if (isServing) {
        const auto& outputStream = processProviderSource->deviceSource()->streamSource().stream();
        pipeWireBridge = pipewire::PipeWireCameraBridge::createForStream(outputStream);
        if (pipeWireBridge) {
            pipeWireBridge->start();
        }
        v4l2loopback::LoopbackPublisher::Options loopbackOptions;
        loopbackOptions.devicePathChanged = [weakDevice = std::weak_ptr<cmio::Device>(
                                                 processProviderSource->deviceSource()->device())](
                                                const std::optional<std::string>& path) {
            if (const auto device = weakDevice.lock()) {
                device->setLoopbackDevicePath(path);
            }
        };
        loopback = std::make_unique<v4l2loopback::LoopbackPublisher>(
            outputStream, v4l2loopback::LoopbackSystem::system(), loopbackOptions);
        loopback->start();
        dispatch::RunLoop::run();
    } else {
        std::fprintf(stderr, "Failed to start the camera extension service\n");
    }

    // Wakes the signal thread if the loop ended some other way.
    pthread_kill(signalThread.native_handle(), SIGTERM);
    signalThread.join();

    // Their readers detach through the service, so they go before the service.
    loopback.reset();
    pipeWireBridge.reset();
    cmio::Provider::stopService(processProviderSource->provider());
    processProviderSource.reset();
    return isServing ? EXIT_SUCCESS : EXIT_FAILURE;
}

} // namespace orvello
