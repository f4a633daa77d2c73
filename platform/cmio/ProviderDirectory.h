#pragma once

#include <filesystem>
#include <optional>

namespace orvello::cmio {

// The directory in which camera extensions serve their providers:
// $XDG_RUNTIME_DIR/camera-providers. Nothing (with one log line) when
// XDG_RUNTIME_DIR is unset, empty or not an absolute path, or is not a
// directory of this user that only this user can reach (mode 0700).
std::optional<std::filesystem::path> providerSocketDirectory();

} // namespace orvello::cmio
