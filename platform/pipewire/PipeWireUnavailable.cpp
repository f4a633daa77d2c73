/*
 * Supplies the connection factory that offers no PipeWire connection: callers get null.
 */
#include "pipewire/PipeWireConnection.h"

namespace orvello::pipewire {

std::unique_ptr<PipeWireConnection> createPipeWireConnection()
{
    return nullptr;
}

} // namespace orvello::pipewire
