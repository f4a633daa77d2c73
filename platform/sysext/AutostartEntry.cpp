/*
 * Creates, inspects and removes a program's desktop autostart file. The constructor derives the
 * path and judges its validity once, and the file operations consult that verdict before touching
 * the disk. Writing validates and assembles the whole text in memory, then hands it over in a
 * single atomic write. Reading returns the raw keys, which the static enabled check interprets
 * separately.
 */
#include "sysext/AutostartEntry.h"

#include "sysext/ServiceFileFormat.h"

#include <system_error>

namespace orvello::sysext {

namespace {

constexpr const char* kGroup = "Desktop Entry";

// A desktop-entry string value: backslashes doubled.
std::string stringValue(const std::string& text)
{
    std::string value;
    for (char c : text) {
        if (c == '\\') {
            value += '\\';
        }
        value += c;
    }
    return value;
}

// Excluding '=', line breaks and brackets keeps a key from spilling into its value or another
// line. It also rules out localised keys such as Name[de].
bool isValidKey(const std::string& key)
{
    if (key.empty()) {
        return false;
    }
    for (char c : key) {
        const bool isAllowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!isAllowed) {
            return false;
        }
    }
    return true;
}

} // namespace

// The path is built even for an unusable identifier, because the error messages quote it; isValid_
// is what keeps it from being used.
AutostartEntry::AutostartEntry(std::filesystem::path configHome, std::string identifier)
    : path_(configHome / "autostart" / (identifier + ".desktop")),
      isValid_(configHome.is_absolute() && isValidIdentifier(identifier))
{
}

// Without '/' and a leading '.', the name cannot leave the autostart directory or become a hidden
// file. "org.example.app" passes, "../app" and an empty text do not.
bool AutostartEntry::isValidIdentifier(const std::string& identifier)
{
    if (identifier.empty() || identifier.front() == '.' || identifier.size() > 200) {
        return false;
    }
    for (char c : identifier) {
        const bool isAllowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!isAllowed) {
            return false;
        }
    }
    return true;
}

bool AutostartEntry::write(const Contents& contents, std::string* error) const
{
    // Lets each check report and return in one statement; a null error pointer just discards the
    // message.
    const auto fail = [&](std::string message) {
        if (error) {
            *error = std::move(message);
        }
        return false;
    };
    if (!isValid_) {
        return fail("The autostart entry " + path_.string() + " has an unusable name.");
    }
    const auto exec = desktopEntryExecValue(contents.command);
    if (!exec) {
        return fail(
            "The program path cannot be written into an autostart entry: it must be valid UTF-8 "
            "without control characters or '='.");
    }
    if (!isWritableInServiceFile(contents.name) || !isWritableInServiceFile(contents.comment)) {
        return fail("The autostart entry's name cannot be written.");
    }
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.5\n";
    text += "Name=" + stringValue(contents.name) + "\n";
    if (!contents.comment.empty()) {
        text += "Comment=" + stringValue(contents.comment) + "\n";
    }
    text += "Exec=" + *exec + "\n";
    // Desktops skip the entry once the program is gone (its package removed).
    text += "TryExec=" + stringValue(contents.command.front()) + "\n";
    text += "Terminal=false\n";
    if (contents.isHiddenFromMenus) {
        text += "NoDisplay=true\n";
    }
    // Rewriting the file also switches on again an entry that the user had disabled through this
    // key.
    text += "X-GNOME-Autostart-enabled=true\n";
    // A bad extra key fails the whole write, and since nothing has reached the disk yet, an
    // existing entry stays as it was.
    for (const auto& [key, value] : contents.extraKeys) {
        if (!isValidKey(key) || !isWritableInServiceFile(value)) {
            return fail("The autostart entry key " + key + " cannot be written.");
        }
        text += key + "=" + stringValue(value) + "\n";
    }
    return writeFileAtomically(path_, text, error);
}

bool AutostartEntry::remove(std::string* error) const
{
    if (!isValid_) {
        if (error) {
            *error = "The autostart entry " + path_.string() + " has an unusable name.";
        }
        return false;
    }
    return removeFileIfPresent(path_, error);
}

bool AutostartEntry::exists() const
{
    // The error_code overload makes a failed lookup, such as a denied directory, count as absent
    // instead of throwing.
    std::error_code error;
    return isValid_ && std::filesystem::exists(path_, error);
}

std::optional<std::map<std::string, std::string, std::less<>>> AutostartEntry::read() const
{
    if (!isValid_) {
        return std::nullopt;
    }
    return readKeyFileGroup(path_, kGroup);
}

// Missing keys mean enabled, so an empty map gives true. Hidden=true wins even when the GNOME key
// says true, and both comparisons are case-sensitive.
bool AutostartEntry::isEnabled(const std::map<std::string, std::string, std::less<>>& keys)
{
    const auto hidden = keys.find("Hidden");
    if (hidden != keys.end() && hidden->second == "true") {
        return false;
    }
    const auto enabled = keys.find("X-GNOME-Autostart-enabled");
    return enabled == keys.end() || enabled->second != "false";
}

} // namespace orvello::sysext
