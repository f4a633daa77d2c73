/*
 * Gives the extension a small public face over the service core, which does the work and holds the
 * device and client lists. Calls are forwarded to the core, and its results are turned into a bool
 * plus an optional error. The core is created with the provider and stays until the provider is
 * destroyed, so devices can be added before serving starts.
 */
#include "cmio/provider/Provider.h"

#include "cmio/CmioStatus.h"
#include "cmio/detail/ServiceCore.h"

namespace orvello::cmio {

namespace {

// The service's answer in the shape the extension's calls give it: whether
// it worked, and if not, why (when the caller asked).
bool succeeded(const Result<void>& result, ExtensionError* error)
{
    // On success the caller's error is left as it was, so only the returned bool tells whether the
    // call worked.
    if (!result && error != nullptr) {
        *error = ExtensionError{result.error().code, result.error().message};
    }
    return result.ok();
}

} // namespace

// Defined here so that the public header need not include the service core.
struct Provider::State {
    std::shared_ptr<detail::ServiceCore> core;
};

ProviderRef Provider::create(ProviderSource& source,
                             std::shared_ptr<dispatch::DispatchQueue> clientQueue)
{
    return ProviderRef(new Provider(source, std::move(clientQueue)));
}

Provider::Provider(ProviderSource& source, std::shared_ptr<dispatch::DispatchQueue> clientQueue)
    : source_(source), state_(std::make_unique<State>())
{
    state_->core = std::make_shared<detail::ServiceCore>(source, std::move(clientQueue));
    // Read back from the core, not kept from the argument, so that clientQueue() also returns the
    // queue the core uses when the caller gave none.
    clientQueue_ = state_->core->sharedClientQueue();
}

Provider::~Provider()
{
    // Stops explicitly, since another thread may briefly hold a strong reference to the core. As
    // with stopService, this waits for the client queue, so the last reference to a provider must
    // not be dropped there.
    state_->core->stop();
}

bool Provider::addDevice(const DeviceRef& device, ExtensionError* error)
{
    return succeeded(state_->core->addDevice(device), error);
}

bool Provider::removeDevice(const DeviceRef& device, ExtensionError* error)
{
    return succeeded(state_->core->removeDevice(device), error);
}

std::vector<DeviceRef> Provider::devices() const
{
    return state_->core->devices();
}

void Provider::notifyPropertiesChanged(const PropertyStates& propertyStates)
{
    state_->core->broadcastPropertiesChanged(protocol::kProviderObject, propertyStates);
}

std::vector<ClientRef> Provider::clients() const
{
    return state_->core->clients();
}

bool Provider::startService(const ProviderRef& provider, const ServiceOptions& options)
{
    // A null provider gives false without reaching the core.
    return provider && provider->state_->core->start(options);
}

void Provider::stopService(const ProviderRef& provider)
{
    if (provider) {
        provider->state_->core->stop();
    }
}

bool Provider::isServing() const
{
    return state_->core->isServing();
}

std::optional<std::filesystem::path> Provider::socketPath() const
{
    return state_->core->socketPath();
}

} // namespace orvello::cmio
