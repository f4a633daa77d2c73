/*
 * Maps the property's text to a demand state by whole-string comparison; other text falls through
 * to unavailable.
 */
#include "shared/VirtualCameraDemand.h"

namespace orvello {

VirtualCameraDemand virtualCameraDemandFromPropertyValue(std::string_view value)
{
    if (value == "1") {
        return VirtualCameraDemand::streaming;
    }
    if (value == "0") {
        return VirtualCameraDemand::idle;
    }
    return VirtualCameraDemand::unavailable;
}

} // namespace orvello
