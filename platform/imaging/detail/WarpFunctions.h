#pragma once

#include "imaging/WarpKernelAbi.h"

#include <memory>
#include <string>

namespace orvello::imaging::detail {

// A warp function and, where it came from a library, the handle that keeps
// the library loaded.
struct WarpFunctions {
    std::string name;
    OrvelloWarpFunction warp = nullptr;
    OrvelloWarpDomainFunction domain = nullptr;
    std::shared_ptr<void> library;
};

} // namespace orvello::imaging::detail
