#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvello::sysext::testing {

// Independent readers of the two command-line formats, written from the
// formats' own rules, to check what the writers produce.

// Reads a desktop entry's Exec= value back into words the way a session
// does: string escapes, then the Exec quoting, then "%%". Nothing for a
// value a session would reject or expand (a reserved character outside
// quotes, a field code, a stray backslash).
std::optional<std::vector<std::string>> parseDesktopExec(std::string_view value);

// Reads a unit's ExecStart= value back into words the way systemd does:
// quotes and C escapes, "%%" and "$$". Nothing for a value systemd would
// expand (a specifier, an environment variable) or not accept.
std::optional<std::vector<std::string>> parseSystemdExec(std::string_view value);

} // namespace orvello::sysext::testing
