/*
 * Keeps a device's fixed identity beside a shared state block holding its streams, its loopback
 * path and a weak link to the service. Changes follow one pattern: alter the state under its lock,
 * take a strong reference to the service, release the lock, then tell the service. A device not
 * being served has no such reference, so the change is simply stored. The device owns its streams,
 * while each stream points back weakly, so the two form no ownership cycle.
 */
#include "cmio/provider/Device.h"

#include "cmio/CmioStatus.h"
#include "cmio/detail/ObjectStates.h"
#include "cmio/detail/ServiceCore.h"
#include "foundation/Log.h"
#include "foundation/Mutex.h"

namespace orvello::cmio {

namespace {

const Logger& log()
{
    // Allocated once and never freed, so logging still works while other static objects are
    // destroyed at exit.
    static const Logger& logger = *new Logger("io.orvello.cmio", "Device");
    return logger;
}

void setError(ExtensionError* error, Status code, std::string text)
{
    if (error != nullptr) {
        *error = ExtensionError{code, std::move(text)};
    }
}

} // namespace

DeviceRef Device::create(std::string localizedName, const Uuid& deviceID,
                         std::optional<std::string> legacyDeviceID, DeviceSource& source)
{
    // An absent legacy id is accepted; only one that is present but empty is refused.
    if (localizedName.empty() || deviceID.isNil() || (legacyDeviceID && legacyDeviceID->empty())) {
        log().error("Refusing a device without a name, a device id or with an empty legacy id");
        return nullptr;
    }
    return DeviceRef(
        new Device(std::move(localizedName), deviceID, std::move(legacyDeviceID), source));
}

Device::Device(std::string localizedName, const Uuid& deviceID,
               std::optional<std::string> legacyDeviceID, DeviceSource& source)
    : localizedName_(std::move(localizedName)), deviceID_(deviceID),
      legacyDeviceID_(std::move(legacyDeviceID)), source_(source),
      state_(std::make_shared<detail::DeviceState>())
{
}

Device::~Device() = default;

bool Device::addStream(const StreamRef& stream, ExtensionError* error)
{
    if (!stream) {
        setError(error, kStatusBadObject, "No stream");
        return false;
    }
    // Asked before any lock is taken, so the source's own code does not run under the stream's or
    // the device's lock.
    if (stream->source().formats().empty()) {
        setError(error, kStatusIllegalOperation,
                 "The stream \"" + stream->localizedName() + "\" offers no format");
        return false;
    }
    std::shared_ptr<detail::ServiceCore> core;
    {
        // The stream's lock is taken first and the device's inside it. Holding both makes the
        // check and the two-way link one step, so two devices adding the same stream at once
        // cannot both succeed.
        MutexLock streamLock(stream->state()->lock);
        // The back link is weak, so a stream whose device has been destroyed counts as free.
        if (stream->state()->device.lock()) {
            setError(error, kStatusIllegalOperation, "The stream is already on a device");
            return false;
        }
        MutexLock lock(state_->lock);
        // With 16 streams present the next one is refused, leaving both objects unchanged.
        if (state_->streams.size() >= kMaximumStreams) {
            setError(error, kStatusIllegalOperation, "The device has too many streams");
            return false;
        }
        for (const auto& existing : state_->streams) {
            if (existing->streamID() == stream->streamID()) {
                setError(error, kStatusIllegalOperation,
                         "A stream with the id " + stream->streamID().toString() +
                             " is already on the device");
                return false;
            }
        }
        state_->streams.push_back(stream);
        stream->state()->device = weak_from_this();
        core = state_->core.lock();
    }
    if (core) {
        core->topologyChanged();
    }
    return true;
}

bool Device::removeStream(const StreamRef& stream, ExtensionError* error)
{
    std::shared_ptr<detail::ServiceCore> core;
    {
        MutexLock lock(state_->lock);
        auto& streams = state_->streams;
        // Matches the object itself, not its id. A null stream is never in the list, so it ends
        // here as not found before anything dereferences it.
        const auto it = std::find(streams.begin(), streams.end(), stream);
        if (it == streams.end()) {
            setError(error, kStatusBadObject, "The stream is not on this device");
            return false;
        }
        streams.erase(it);
        core = state_->core.lock();
    }
    {
        // The device's lock is already released: nesting it around this one would reverse the
        // order used in addStream and could deadlock.
        MutexLock streamLock(stream->state()->lock);
        stream->state()->device.reset();
    }
    if (core) {
        core->topologyChanged();
    }
    return true;
}

std::vector<StreamRef> Device::streams() const
{
    MutexLock lock(state_->lock);
    // Returns a copy, so callers can iterate without the lock while streams come and go.
    return state_->streams;
}

void Device::notifyPropertiesChanged(const PropertyStates& propertyStates)
{
    std::shared_ptr<detail::ServiceCore> core;
    {
        MutexLock lock(state_->lock);
        core = state_->core.lock();
    }
    // Without a service there are no clients to tell, and the announcement is dropped, not kept
    // for later.
    if (!core) {
        return;
    }
    core->broadcastPropertiesChanged(state_->objectId, propertyStates);
}

void Device::setLoopbackDevicePath(std::optional<std::string> path)
{
    std::shared_ptr<detail::ServiceCore> core;
    {
        MutexLock lock(state_->lock);
        state_->loopbackDevicePath = std::move(path);
        core = state_->core.lock();
    }
    if (core) {
        core->topologyChanged();
    }
}

std::optional<std::string> Device::loopbackDevicePath() const
{
    MutexLock lock(state_->lock);
    return state_->loopbackDevicePath;
}

} // namespace orvello::cmio
