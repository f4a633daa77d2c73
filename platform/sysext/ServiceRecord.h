#pragma once

#include "sysext/SystemExtensionProperties.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvello::sysext {

// The keys with which a unit file or an autostart entry records the build
// it starts, so that a later activation can tell another build from its own.
// Unknown "X-" keys are ignored by both systemd and desktop sessions.
//
// Reentrant.
std::vector<std::pair<std::string, std::string>>
serviceRecordKeys(const SystemExtensionProperties& properties);

// The build recorded in a file's keys; nothing when the file records none
// (or something unreadable).
std::optional<SystemExtensionProperties>
serviceRecordFromKeys(const std::string& identifier,
                      const std::map<std::string, std::string, std::less<>>& keys);

} // namespace orvello::sysext
