#pragma once

#include <filesystem>
#include <string>

namespace orvello::sysext {

// What identifies one installed build of an extension: its identifier, its
// version and build number, and the executable it runs. Two installations
// with the same identifier are the same build only if all of these agree.
struct SystemExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleShortVersion; // "0.1.0"; empty when unknown
    std::string bundleVersion;      // the build number; empty when unknown
    std::filesystem::path executable;

    friend bool operator==(const SystemExtensionProperties&,
                           const SystemExtensionProperties&) = default;
};

} // namespace orvello::sysext
