#pragma once

#include <filesystem>
#include <string>

namespace orvello::cmio {

// Where the service of a provider listens.
struct ServiceOptions {
    // The extension's identifier; the socket is "<extensionId>.sock". Letters,
    // digits, '.', '-' and '_' only, not beginning with '.'. Empty: the main
    // bundle's "CFBundleIdentifier" info value.
    std::string extensionId;
    // The provider directory. Empty: $XDG_RUNTIME_DIR/camera-providers.
    std::filesystem::path socketDirectory;
};

} // namespace orvello::cmio
