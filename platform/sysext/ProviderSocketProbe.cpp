/*
 * Finds out who serves a provider socket by connecting to it, asking the kernel for the peer's
 * credentials and looking that pid up in /proc. No data is sent, and the connection is closed
 * before the credentials are judged. A peer whose executable link cannot be read is still
 * returned, with an empty path.
 */
#include "sysext/ProviderSocketProbe.h"

#include "sysext/XdgDirectories.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace orvello::sysext {

std::optional<ProviderPeer> probeProviderSocket(const std::filesystem::path& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = socketPath.native();
    // A path of exactly sizeof sun_path bytes is refused too, because the copy below includes the
    // terminating NUL.
    if (text.empty() || text.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    int result = 0;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The credentials are read only after a successful connect(), and the one close() below serves
    // success and failure alike.
    const bool hasPeer = result == 0 &&
                         ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
                         credentials.pid > 0;
    ::close(fd);
    if (!hasPeer || credentials.uid != ::getuid()) {
        return std::nullopt;
    }

    ProviderPeer peer;
    peer.pid = credentials.pid;
    std::error_code error;
    auto executable =
        std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", error);
    if (!error) {
        std::string name = executable.string();
        constexpr std::string_view kDeleted = " (deleted)";
        // Linux appends the suffix to the link text itself: "/opt/a (deleted)" has 16 characters
        // and loses 10, leaving "/opt/a".
        if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) {
            name.resize(name.size() - kDeleted.size());
            peer.isExecutableDeleted = true;
        }
        peer.executable = name;
    }
    return peer;
}

std::optional<std::filesystem::path> providerSocketPath(const std::string& identifier)
{
    const auto runtimeDirectory = xdgRuntimeDirectory();
    if (!runtimeDirectory) {
        return std::nullopt;
    }
    return *runtimeDirectory / "camera-providers" / (identifier + ".sock");
}

} // namespace orvello::sysext
