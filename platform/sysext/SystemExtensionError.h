#pragma once

#include <string>

namespace orvello::sysext {

// Why a request failed, with a description written for the user.
struct SystemExtensionError {
    enum class Code {
        Unknown,
        ExtensionNotFound,    // no such extension ships with the application
        ExtensionMissing,     // its executable is missing or cannot be run
        InvalidExtension,     // its path cannot be written into a service file
        RequestCanceled,      // the delegate declined to replace another build
        ServiceManagerFailed, // the user service manager refused or failed
        StartFailed,          // the extension did not start or exited at once
        StopFailed,           // the extension did not stop
        AuthorizationFailed,  // the administrator step was refused or failed
        FileSystemFailed,     // a unit or autostart file could not be written
    };

    Code code = Code::Unknown;
    std::string localizedDescription;
};

} // namespace orvello::sysext
