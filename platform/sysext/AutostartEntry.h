#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvello::sysext {

// A program's XDG autostart entry, $XDG_CONFIG_HOME/autostart/<id>.desktop:
// the session starts the command at every login.
//
// Reentrant: an entry is a path and a few file operations on it.
class AutostartEntry {
public:
    struct Contents {
        std::string name;
        std::string comment;
        std::vector<std::string> command; // program and arguments
        bool isHiddenFromMenus = true;
        // Further keys ("X-..."), written as given; values must be writable
        // (see isWritableInServiceFile).
        std::vector<std::pair<std::string, std::string>> extraKeys;
    };

    // The identifier names the file: letters, digits, '.', '-' and '_', not
    // beginning with '.'. Anything else makes an invalid entry whose writes
    // fail.
    AutostartEntry(std::filesystem::path configHome, std::string identifier);

    bool isValid() const { return isValid_; }
    const std::filesystem::path& path() const { return path_; }

    // Writes the entry atomically. False with a message saying why.
    bool write(const Contents& contents, std::string* error) const;
    // Removes the entry; a missing entry is no error.
    bool remove(std::string* error) const;
    bool exists() const;

    // The keys of its [Desktop Entry] group; nothing when absent or
    // unreadable.
    std::optional<std::map<std::string, std::string, std::less<>>> read() const;

    // Whether the session starts an entry with these keys: not Hidden=true
    // and not X-GNOME-Autostart-enabled=false (how desktops record that the
    // user switched an entry off).
    static bool isEnabled(const std::map<std::string, std::string, std::less<>>& keys);

    // Whether the text can name an entry's file.
    static bool isValidIdentifier(const std::string& identifier);

private:
    std::filesystem::path path_;
    bool isValid_ = false;
};

} // namespace orvello::sysext
