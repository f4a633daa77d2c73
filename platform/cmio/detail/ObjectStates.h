#pragma once

#include "cmio/CmioStatus.h"
#include "cmio/provider/Client.h"
#include "cmio/provider/Device.h"
#include "cmio/provider/ExtensionError.h"
#include "cmio/provider/OutputStreamReader.h"
#include "cmio/provider/ScheduledOutput.h"
#include "cmio/provider/Stream.h"
#include "foundation/Mutex.h"
#include "foundation/Uuid.h"
#include "media/SampleBuffer.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The state the service shares with the device and stream objects of the
// extension side. Each Device and Stream owns its state; the service core
// reaches it from any thread, under the state's own lock.
namespace orvello::cmio::detail {

class ServiceCore;
class ServiceConnection;

// Ids of devices and streams on the wire: unique in the process, never
// reused, never 0 (0 names the provider).
std::uint32_t nextWireObjectId();

struct DeviceState {
    const std::uint32_t objectId = nextWireObjectId();
    mutable Mutex lock;
    std::weak_ptr<ServiceCore> core GUARDED_BY(lock);
    std::vector<StreamRef> streams GUARDED_BY(lock);
    std::optional<std::string> loopbackDevicePath GUARDED_BY(lock);
};

struct PendingSinkFrame {
    media::SampleBufferRef sampleBuffer;
    std::uint64_t sequenceNumber = 0;
};

// One client's side of a sink stream: the frames it enqueued that no consume
// has taken yet, and the consume calls waiting for its frames.
struct SinkClient {
    std::weak_ptr<ServiceConnection> connection;
    bool isStarted = false;
    std::deque<PendingSinkFrame> frames;
    std::deque<Stream::ConsumeCompletion> consumes;
};

struct LocalReader {
    std::weak_ptr<OutputStreamReader> reader;
    const OutputStreamReader* identity = nullptr;
    ClientRef client;
};

struct StreamState {
    const std::uint32_t objectId = nextWireObjectId();
    mutable Mutex lock;
    std::weak_ptr<Device> device GUARDED_BY(lock);
    std::map<Uuid, SinkClient> sinkClients GUARDED_BY(lock);
    std::vector<std::weak_ptr<ServiceConnection>> remoteReaders GUARDED_BY(lock);
    std::vector<LocalReader> localReaders GUARDED_BY(lock);
    std::optional<ScheduledOutput> lastScheduledOutput GUARDED_BY(lock);
    std::uint64_t outputSequenceNumber GUARDED_BY(lock) = 0;
};

// The service of the stream's device's provider, if the stream is on a device
// that is on a provider.
std::shared_ptr<ServiceCore> serviceOf(const StreamState& state);

// The device, or the stream (of the device if deviceId is not 0), of those
// listed, by wire id; nothing if none has it.
DeviceRef findDevice(const std::vector<DeviceRef>& devices, std::uint32_t deviceId);
StreamRef findStream(const std::vector<DeviceRef>& devices, std::uint32_t streamId,
                     std::uint32_t deviceId = 0);

// The status a source's refusal is answered with: its code, or the
// unspecified error when it gave none.
Status statusOf(const ExtensionError& error);

} // namespace orvello::cmio::detail
