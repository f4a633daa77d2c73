#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvello::sysext {

// Writing the files that make a program start with the session: XDG desktop
// entries (autostart) and systemd units. A path goes into them only quoted
// the way the format requires, so that whatever the path holds (spaces,
// quotes, backslashes, '%', '$') the program started is exactly that path.
//
// Reentrant: plain functions of their arguments (the file functions touch
// only the files named).

// Whether the text can be written into either format at all: valid UTF-8
// without control characters.
bool isWritableInServiceFile(std::string_view text);

// The value of a desktop entry's Exec= key for the command: the program
// (always quoted) and its arguments (quoted when empty or holding a reserved
// character), with '%' doubled so that no field code is read, and then the
// string-value escapes applied (a literal backslash in a quoted argument
// takes four). Nothing if a word is not writable, the command is empty, or
// the program contains '=' (the format forbids it there).
std::optional<std::string> desktopEntryExecValue(const std::vector<std::string>& command);

// The value of a systemd unit's ExecStart= for the command: every word in
// double quotes with '\' and '"' backslash-escaped, '%' doubled (specifiers)
// and '$' doubled (environment substitution). Nothing if a word is not
// writable, the command is empty, or the program is not an absolute path.
std::optional<std::string> systemdExecValue(const std::vector<std::string>& command);

// Percent-encoding for values only this program reads back (the recorded
// executable): letters, digits and "/._-~" stay, every other byte is %XX.
std::string percentEncoded(std::string_view text);
// Nothing for a malformed escape.
std::optional<std::string> percentDecoded(std::string_view text);

// The key=value pairs of one [group] of a key file (a desktop entry or a
// unit file). Comments, blank lines and other groups are skipped; for a key
// given twice the first wins. Nothing when the file cannot be read or is
// larger than a service file can sensibly be (64 KiB).
std::optional<std::map<std::string, std::string, std::less<>>>
readKeyFileGroup(const std::filesystem::path& path, std::string_view group);

// Replaces the file atomically (a temporary file beside it, flushed, then
// renamed over it), mode 0644, creating missing parent directories. False
// with a message saying why on failure.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view text,
                         std::string* error);

// Removes the file; a missing file is no error. False with a message on
// failure.
bool removeFileIfPresent(const std::filesystem::path& path, std::string* error);

} // namespace orvello::sysext
