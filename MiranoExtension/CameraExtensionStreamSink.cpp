/*
 * Implements the stream that a frame-writing program feeds, and decides which program may do so.
 * Authorisation comes first and remembers the client; startStream then passes that client to the
 * device source, whose loop does the consuming, and stopStream asks the loop to end. No frame
 * passes through this class. The device is held weakly and looked up on each use, so start and
 * stop still report success when it is gone.
 */
#include "MiranoExtension/CameraExtensionStreamSink.h"

#include "MiranoExtension/CameraExtensionDeviceSource.h"
#include "foundation/Log.h"
#include "shared/CommonConfig.h"

#include <cerrno>
#include <signal.h>
#include <utility>

namespace orvello {

CameraExtensionStreamSink::CameraExtensionStreamSink(const std::string& localizedName,
                                                     const Uuid& streamID,
                                                     cmio::StreamFormatRef streamFormat,
                                                     const cmio::DeviceRef& device)
    : _streamFormat(std::move(streamFormat)), _device(device)
{
    // Passing *this makes this object the source behind the platform stream.
    _stream = cmio::Stream::create(localizedName, streamID, cmio::StreamDirection::Sink,
                                   cmio::StreamClockType::HostTime, *this);
}

CameraExtensionStreamSink::~CameraExtensionStreamSink() = default;

std::vector<cmio::StreamFormatRef> CameraExtensionStreamSink::formats()
{
    // Held until the method returns, so that the checker covers the whole body; the other
    // overrides do the same.
    const auto use = _useChecker.use();
    return {_streamFormat};
}

cmio::PropertySet CameraExtensionStreamSink::availableProperties()
{
    const auto use = _useChecker.use();
    return {cmio::kPropertyStreamActiveFormatIndex,
            cmio::kPropertyStreamFrameDuration,
            cmio::kPropertyStreamSinkBufferQueueSize,
            cmio::kPropertyStreamSinkBuffersRequiredForStartup,
            cmio::kPropertyStreamSinkBufferUnderrunCount,
            cmio::kPropertyStreamSinkEndOfData};
}

std::optional<cmio::StreamProperties>
CameraExtensionStreamSink::streamPropertiesForProperties(const cmio::PropertySet& properties,
                                                         cmio::ExtensionError*)
{
    const auto use = _useChecker.use();
    // The underrun count and end of data are offered but never given a value.
    cmio::StreamProperties answer{cmio::PropertyStates{}};
    if (properties.contains(cmio::kPropertyStreamActiveFormatIndex)) {
        answer.setActiveFormatIndex(0);
    }
    if (properties.contains(cmio::kPropertyStreamFrameDuration)) {
        answer.setFrameDuration(media::MediaTime::make(1, CommonConfig::defaultFps));
    }
    if (properties.contains(cmio::kPropertyStreamSinkBufferQueueSize)) {
        answer.setSinkBufferQueueSize(kSinkBufferQueueSize);
    }
    if (properties.contains(cmio::kPropertyStreamSinkBuffersRequiredForStartup)) {
        answer.setSinkBuffersRequiredForStartup(kSinkBuffersRequiredForStartup);
    }
    return answer;
}

// The index is kept as given, without a range check, and is read back only through
// activeFormatIndex(). Other properties in the request are ignored, and the result is still
// success.
bool CameraExtensionStreamSink::setStreamProperties(const cmio::StreamProperties& properties,
                                                    cmio::ExtensionError*)
{
    const auto use = _useChecker.use();
    if (const auto index = properties.activeFormatIndex()) {
        _activeFormatIndex = *index;
    }
    return true;
}

namespace {

bool isProcessAlive(std::int32_t processID)
{
    // Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it
    // exists but may not be signalled, so it counts as alive. Ids of 0 and below are excluded
    // because kill() takes them to mean process groups or all processes.
    return processID > 0 && (::kill(processID, 0) == 0 || errno == EPERM);
}

} // namespace

bool CameraExtensionStreamSink::authorizedToStartStreamForClient(const cmio::ClientRef& client)
{
    const auto use = _useChecker.use();
    // One writer at a time: while the writer's sink runs and its process
    // lives, another program's start is refused, so it cannot take over what
    // readers see. A writer whose process is gone, or a new connection of
    // the same process (the app reconnecting), starts at once.
    const auto* source = deviceSource();
    // A start is refused only if every condition holds. With a running writer in live process 100,
    // a client from process 200 is refused, but a new client id from process 100 is accepted. Once
    // the sink is stopping, or process 100 has exited, process 200 is accepted too.
    if (client && _client && _client->clientID() != client->clientID() && source &&
        source->isSinkStarted() && _client->processID() != client->processID() &&
        isProcessAlive(_client->processID())) {
        static const Logger& log =
            *new Logger(std::string(CommonConfig::extensionBundleId), "Sink");
        log.error("Refused a sink start by process %d (%s): process %d writes into the sink",
                  int(client->processID()), client->executableName().c_str(),
                  int(_client->processID()));
        return false;
    }
    // Reached only on acceptance, so a refused program leaves the current writer in place. An
    // empty client is accepted as well and clears the remembered one, after which startStream
    // begins no loop.
    _client = client;
    return true;
}

bool CameraExtensionStreamSink::startStream(cmio::ExtensionError*)
{
    const auto use = _useChecker.use();
    // Without an authorised client there is nobody to consume for; a later
    // start with one begins the loop.
    if (_client) {
        if (auto* source = deviceSource()) {
            source->startSinkStreaming(_client);
        }
    }
    return true;
}

// The remembered client is kept, so a later start without a new authorisation would use it again.
bool CameraExtensionStreamSink::stopStream(cmio::ExtensionError*)
{
    const auto use = _useChecker.use();
    if (auto* source = deviceSource()) {
        source->stopSinkStreaming();
    }
    return true;
}

// Gives null when the device no longer exists or its source is of another class; the callers then
// skip their step.
CameraExtensionDeviceSource* CameraExtensionStreamSink::deviceSource() const
{
    const auto device = _device.lock();
    return device ? dynamic_cast<CameraExtensionDeviceSource*>(&device->source()) : nullptr;
}

} // namespace orvello
