#pragma once

#include "cmio/PropertyState.h"
#include "cmio/provider/Client.h"
#include "cmio/provider/ExtensionError.h"
#include "cmio/provider/ProviderProperties.h"

#include <optional>

namespace orvello::cmio {

// What a camera extension implements for its provider. The service calls it
// on the provider's client queue (one serial queue: never two calls at once).
// Where a call takes an ExtensionError*, it may be null.
class ProviderSource {
public:
    virtual ~ProviderSource() = default;

    // A client process connected. Refusing (false) closes its connection.
    virtual bool connectClient(const ClientRef& client, ExtensionError* error) = 0;
    // A client's connection ended, for whatever reason. Every stream it had
    // started has been stopped before this call.
    virtual void disconnectClient(const ClientRef& client) = 0;

    virtual PropertySet availableProperties() = 0;
    // The states of the requested properties; properties left out are
    // reported as absent. Nothing (with the error filled in) means failure.
    virtual std::optional<ProviderProperties>
    providerPropertiesForProperties(const PropertySet& properties, ExtensionError* error) = 0;
    virtual bool setProviderProperties(const ProviderProperties& properties,
                                       ExtensionError* error) = 0;
};

} // namespace orvello::cmio
