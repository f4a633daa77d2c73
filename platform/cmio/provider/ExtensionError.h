#pragma once

#include <cstdint>
#include <string>

namespace orvello::cmio {

// Why an extension-side call failed, with a text for people. Sources fill it
// in when they refuse something; the service fills it in when it does.
struct ExtensionError {
    std::int32_t code = 0;
    std::string localizedDescription;
};

} // namespace orvello::cmio
