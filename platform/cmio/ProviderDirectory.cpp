#include "cmio/ProviderDirectory.h"

#include "foundation/Log.h"

#include <atomic>
#include <cstdlib>

namespace orvello::cmio {

std::optional<std::filesystem::path> providerSocketDirectory()
{
    const char* runtimeDirectory = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDirectory == nullptr || runtimeDirectory[0] != '/') {
        static const Logger logger("io.orvello.cmio", "ProviderDirectory");
        static std::atomic<bool> isReported{false};
        if (isReported.exchange(true)) {
            return std::nullopt; // said once per process
        }
        logger.error(
            "XDG_RUNTIME_DIR is not set to an absolute path; the camera device service needs it "
            "for its provider sockets");
        return std::nullopt;
    }
    return std::filesystem::path(runtimeDirectory) / "camera-providers";
}

} // namespace orvello::cmio
