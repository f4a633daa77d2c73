/*
 * Stores an installed build as three extra keys of a service file and rebuilds it from them.
 * Values are percent-encoded on the way in and decoded on the way out, so that spaces, line breaks
 * and non-ASCII bytes survive a line-based format. The identifier is not among the keys, so the
 * reader has to supply it.
 */
#include "sysext/ServiceRecord.h"

#include "sysext/ServiceFileFormat.h"

namespace orvello::sysext {

namespace {

constexpr const char* kExecutableKey = "X-Orvello-Executable";
constexpr const char* kVersionKey = "X-Orvello-Version";
constexpr const char* kBuildKey = "X-Orvello-Build";

} // namespace

std::vector<std::pair<std::string, std::string>>
serviceRecordKeys(const SystemExtensionProperties& properties)
{
    return {
        {kExecutableKey, percentEncoded(properties.executable.string())},
        {kVersionKey, percentEncoded(properties.bundleShortVersion)},
        {kBuildKey, percentEncoded(properties.bundleVersion)},
    };
}

std::optional<SystemExtensionProperties>
serviceRecordFromKeys(const std::string& identifier,
                      const std::map<std::string, std::string, std::less<>>& keys)
{
    const auto value = [&](const char* key) -> std::optional<std::string> {
        const auto found = keys.find(key);
        if (found == keys.end()) {
            return std::nullopt;
        }
        // A malformed escape gives nothing, just as a missing key does.
        return percentDecoded(found->second);
    };
    // Only the executable is required. A version or build number that is absent or malformed
    // becomes an empty string, meaning unknown.
    const auto executable = value(kExecutableKey);
    if (!executable || executable->empty()) {
        return std::nullopt;
    }
    SystemExtensionProperties properties;
    properties.bundleIdentifier = identifier;
    properties.executable = *executable;
    properties.bundleShortVersion = value(kVersionKey).value_or(std::string());
    properties.bundleVersion = value(kBuildKey).value_or(std::string());
    return properties;
}

} // namespace orvello::sysext
