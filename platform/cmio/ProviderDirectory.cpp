#include "cmio/ProviderDirectory.h"

#include "foundation/Log.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace orvello::cmio {

std::optional<std::filesystem::path> providerSocketDirectory()
{
    const char* runtimeDirectory = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDirectory == nullptr || runtimeDirectory[0] != '/') {
        static const Logger& logger = *new Logger("io.orvello.cmio", "ProviderDirectory");
        static std::atomic<bool> isReported{false};
        if (isReported.exchange(true)) {
            return std::nullopt; // said once per process
        }
        logger.error(
            "XDG_RUNTIME_DIR is not set to an absolute path; the camera device service needs it "
            "for its provider sockets");
        return std::nullopt;
    }
    // The runtime directory must be this user's alone (the XDG base
    // directory rules: owned by the user, mode 0700). In a directory that
    // others may write, another user could put a providers directory or a
    // socket of theirs in our place; so it is refused as a whole.
    struct stat status {};
    const bool exists = ::stat(runtimeDirectory, &status) == 0;
    if (!exists || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & 077) != 0) {
        static const Logger& logger = *new Logger("io.orvello.cmio", "ProviderDirectory");
        static std::atomic<bool> isReported{false};
        if (!isReported.exchange(true)) {
            if (!exists) {
                logger.error("XDG_RUNTIME_DIR %s cannot be used: %s; the camera device service "
                             "needs it for its provider sockets",
                             runtimeDirectory, std::strerror(errno));
            } else {
                logger.error("XDG_RUNTIME_DIR %s is not a private directory of this user (owner "
                             "%u, mode %03o; it must be this user's with mode 0700); the camera "
                             "device service does not use it",
                             runtimeDirectory, unsigned(status.st_uid),
                             unsigned(status.st_mode & 07777));
            }
        }
        return std::nullopt;
    }
    return std::filesystem::path(runtimeDirectory) / "camera-providers";
}

} // namespace orvello::cmio
