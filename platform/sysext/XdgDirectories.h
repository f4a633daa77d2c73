#pragma once

#include <filesystem>
#include <optional>

namespace orvello::sysext {

// The per-user base directories of the XDG base directory rules.

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (HOME
// from the environment, else the password database). Nothing when neither
// gives an absolute path.
std::optional<std::filesystem::path> xdgConfigHome();

// $XDG_RUNTIME_DIR when it is an absolute path; nothing otherwise.
std::optional<std::filesystem::path> xdgRuntimeDirectory();

} // namespace orvello::sysext
