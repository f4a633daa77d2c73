#include "pipewire/LibPipeWire.h"

#include <mutex>

namespace orvello::pipewire {

void ensurePipeWireInitialised()
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

} // namespace orvello::pipewire
