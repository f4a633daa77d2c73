#include "shared/CommonConfig.h"

namespace orvello {

namespace {

// Both deliverables hold these three values; they never change.
constexpr std::string_view kDeviceUUID = "6F3B2C1A-9D4E-4B7F-8A21-3C5D7E9F0B12";
constexpr std::string_view kStreamUUID = "A2C4E6F8-1B3D-4F5A-9C7E-2D4F6A8B0C13";
constexpr std::string_view kSinkStreamUUID = "E1D2C3B4-A596-4877-8A9B-0C1D2E3F4A14";

Uuid parseConstant(std::string_view text)
{
    // The constants are valid, so parsing cannot fail.
    return *Uuid::parse(text);
}

} // namespace

// Function-local statics are initialised exactly once, thread-safely.
const Uuid& CommonConfig::deviceUUID()
{
    static const Uuid uuid = parseConstant(kDeviceUUID);
    return uuid;
}

const Uuid& CommonConfig::streamUUID()
{
    static const Uuid uuid = parseConstant(kStreamUUID);
    return uuid;
}

const Uuid& CommonConfig::sinkStreamUUID()
{
    static const Uuid uuid = parseConstant(kSinkStreamUUID);
    return uuid;
}

const std::string& CommonConfig::consumerActiveProperty()
{
    static const std::string name = "4cc_vcac_glob_0000";
    return name;
}

} // namespace orvello
