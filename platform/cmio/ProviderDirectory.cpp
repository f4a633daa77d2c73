#include "cmio/ProviderDirectory.h"

#include "foundation/Log.h"

#include <cstdlib>

namespace orvello::cmio {

std::optional<std::filesystem::path> providerSocketDirectory()
{
    const char* runtimeDirectory = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDirectory == nullptr || runtimeDirectory[0] != '/') {
        static const Logger logger("io.orvello.cmio", "ProviderDirectory");
        logger.error("XDG_RUNTIME_DIR is not set to an absolute path; the camera device service needs it "
                     "for its provider sockets");
        return std::nullopt;
    }
    return std::filesystem::path(runtimeDirectory) / "camera-providers";
}

} // namespace orvello::cmio
