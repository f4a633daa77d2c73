#pragma once

#include <string_view>

namespace orvello {

// The virtual camera's consumer state, as the application reads it from the
// extension's consumer-active property.
enum class VirtualCameraDemand {
    unavailable = 0, // no device, no property, a failed read, or another value
    idle = 1,        // "0": nobody reads the virtual camera
    streaming = 2,   // "1": at least one client reads it
};

// "1" gives streaming, "0" idle, everything else (also "10" or "") unavailable.
VirtualCameraDemand virtualCameraDemandFromPropertyValue(std::string_view value);

} // namespace orvello
