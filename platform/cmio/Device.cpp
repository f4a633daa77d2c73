/*
 * Builds Device objects through a factory that checks the identifying values before anything is
 * constructed. The constructor itself checks nothing, so create() is where the rules on names and
 * ids are enforced.
 */
#include "cmio/Device.h"

namespace orvello::cmio {

namespace detail {
struct DeviceState {};
} // namespace detail

DeviceRef Device::create(std::string localizedName, const Uuid& deviceID, std::optional<std::string> legacyDeviceID,
                         DeviceSource& source)
{
    // An absent legacy id is accepted, but one that is present and empty is refused, as are an
    // empty name and a nil UUID. Callers must therefore handle a null result. The checks come
    // before the moves below, which give the strings away.
    if (localizedName.empty() || deviceID.isNil() || (legacyDeviceID && legacyDeviceID->empty())) {
        return nullptr;
    }
    return DeviceRef(new Device(std::move(localizedName), deviceID, std::move(legacyDeviceID), source));
}

Device::Device(std::string localizedName, const Uuid& deviceID, std::optional<std::string> legacyDeviceID,
               DeviceSource& source)
    : localizedName_(std::move(localizedName)), deviceID_(deviceID), legacyDeviceID_(std::move(legacyDeviceID)),
      source_(source), state_(std::make_shared<detail::DeviceState>())
{
}

Device::~Device() = default;

bool Device::addStream(const StreamRef&, ExtensionError*) { return true; }

bool Device::removeStream(const StreamRef&, ExtensionError*) { return true; }

std::vector<StreamRef> Device::streams() const { return {}; }

void Device::notifyPropertiesChanged(const PropertyStates&) {}

void Device::setLoopbackDevicePath(std::optional<std::string>) {}

std::optional<std::string> Device::loopbackDevicePath() const { return std::nullopt; }

} // namespace orvello::cmio
