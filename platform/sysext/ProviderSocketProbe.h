#pragma once

#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace orvello::sysext {

// The process serving a provider socket, as the kernel reports it.
struct ProviderPeer {
    pid_t pid = 0;
    // What /proc/<pid>/exe names; empty when it cannot be read. A program
    // replaced on disk since it started is reported with its old path and
    // isExecutableDeleted set.
    std::filesystem::path executable;
    bool isExecutableDeleted = false;
};

// Whether a process of this user answers on the provider socket (a
// SOCK_SEQPACKET Unix socket): connects, reads the peer's credentials and
// closes again. Nothing when nobody answers, or when the peer is another
// user (the camera device service serves only its own user).
//
// Reentrant.
std::optional<ProviderPeer> probeProviderSocket(const std::filesystem::path& socketPath);

// "$XDG_RUNTIME_DIR/camera-providers/<identifier>.sock", where the camera
// device service serves an extension's provider; nothing without a runtime
// directory.
std::optional<std::filesystem::path> providerSocketPath(const std::string& identifier);

} // namespace orvello::sysext
