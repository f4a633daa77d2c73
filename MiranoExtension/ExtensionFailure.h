#pragma once

#include <string_view>

namespace orvello {

// Ends the extension process at once: the message on standard error, exit
// status 1. Only for failures while the extension builds its device, after
// which there is no camera to publish.
[[noreturn]] void stopExtension(std::string_view message);

} // namespace orvello
