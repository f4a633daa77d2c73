#pragma once

#include "foundation/Log.h"

namespace orvello::cmio::detail {

// The loggers of the camera device service's two sides, shared by the units
// each side is made of. Never destroyed; any thread.
const Logger& serviceLog(); // the provider's side
const Logger& clientLog();  // the application's side

} // namespace orvello::cmio::detail
