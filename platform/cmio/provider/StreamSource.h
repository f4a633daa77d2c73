#pragma once

#include "cmio/PropertyState.h"
#include "cmio/StreamFormat.h"
#include "cmio/provider/Client.h"
#include "cmio/provider/ExtensionError.h"
#include "cmio/provider/StreamProperties.h"

#include <optional>
#include <vector>

namespace orvello::cmio {

// What a camera extension implements for each of its streams. The service
// calls it on the provider's client queue. Where a call takes an
// ExtensionError*, it may be null.
class StreamSource {
public:
    virtual ~StreamSource() = default;

    // The formats the stream offers; applications see the one at the active
    // format index (0 when the source reports none). Asked when the stream
    // is added to a device and whenever a client connects.
    virtual std::vector<StreamFormatRef> formats() = 0;

    virtual PropertySet availableProperties() = 0;
    virtual std::optional<StreamProperties>
    streamPropertiesForProperties(const PropertySet& properties, ExtensionError* error) = 0;
    virtual bool setStreamProperties(const StreamProperties& properties, ExtensionError* error) = 0;

    // Asked before each start on behalf of a client; false refuses the start.
    virtual bool authorizedToStartStreamForClient(const ClientRef& client) = 0;

    // A client starts or stops the stream. Each client that starts the
    // stream causes one startStream(); its stop, or the end of its
    // connection, one stopStream(). Failing a start (false) reports the
    // error to that client and counts as not started.
    virtual bool startStream(ExtensionError* error) = 0;
    virtual bool stopStream(ExtensionError* error) = 0;
};

} // namespace orvello::cmio
