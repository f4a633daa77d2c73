/*
 * Hands out object ids and finds the way between streams, devices and the service core. The
 * lookups are linear scans that return null when nothing matches.
 */
#include "cmio/detail/ObjectStates.h"

#include "cmio/detail/ServiceCore.h"
#include "cmio/provider/Device.h"
#include "foundation/Mutex.h"

#include <atomic>

namespace orvello::cmio::detail {

std::uint32_t nextWireObjectId()
{
    // Pre-increment makes the first id 1, which leaves 0 free to mean "any device" in findStream.
    static std::atomic<std::uint32_t> counter{0};
    return ++counter;
}

std::shared_ptr<ServiceCore> serviceOf(const StreamState& state)
{
    std::shared_ptr<Device> device;
    {
        // The stream's lock is released before the device's is taken, so the two are never held
        // together here; the local reference keeps the device alive in between.
        MutexLock lock(state.lock);
        device = state.device.lock();
    }
    if (!device) {
        return nullptr;
    }
    MutexLock lock(device->state()->lock);
    return device->state()->core.lock();
}

DeviceRef findDevice(const std::vector<DeviceRef>& devices, std::uint32_t deviceId)
{
    for (const auto& device : devices) {
        if (device->state()->objectId == deviceId) {
            return device;
        }
    }
    return nullptr;
}

StreamRef findStream(const std::vector<DeviceRef>& devices, std::uint32_t streamId,
                     std::uint32_t deviceId)
{
    for (const auto& device : devices) {
        if (deviceId != 0 && device->state()->objectId != deviceId) {
            continue;
        }
        for (const auto& stream : device->streams()) {
            if (stream->state()->objectId == streamId) {
                return stream;
            }
        }
    }
    return nullptr;
}

Status statusOf(const ExtensionError& error)
{
    // A zero code is replaced, so that an error never turns into status 0.
    return error.code != 0 ? error.code : kStatusUnspecifiedError;
}

} // namespace orvello::cmio::detail
