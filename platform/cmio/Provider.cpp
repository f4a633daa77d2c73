/*
 * Creates providers through a factory that passes a source and a client queue to the constructor,
 * which keeps them beside a newly allocated State.
 */
#include "cmio/Provider.h"

namespace orvello::cmio {

struct Provider::State {};

ProviderRef Provider::create(ProviderSource& source, std::shared_ptr<dispatch::DispatchQueue> clientQueue)
{
    return ProviderRef(new Provider(source, std::move(clientQueue)));
}

Provider::Provider(ProviderSource& source, std::shared_ptr<dispatch::DispatchQueue> clientQueue)
    : source_(source), clientQueue_(std::move(clientQueue)), state_(std::make_unique<State>())
{
}

// Defaulted here, where State is a complete type, because destroying a std::unique_ptr needs the
// full definition of what it owns.
Provider::~Provider() = default;

bool Provider::addDevice(const DeviceRef&, ExtensionError*) { return true; }

bool Provider::removeDevice(const DeviceRef&, ExtensionError*) { return true; }

std::vector<DeviceRef> Provider::devices() const { return {}; }

void Provider::notifyPropertiesChanged(const PropertyStates&) {}

std::vector<ClientRef> Provider::clients() const { return {}; }

bool Provider::startService(const ProviderRef&, const ServiceOptions&) { return false; }

void Provider::stopService(const ProviderRef&) {}

bool Provider::isServing() const { return false; }

std::optional<std::filesystem::path> Provider::socketPath() const { return std::nullopt; }

} // namespace orvello::cmio
