#pragma once

#include "sysext/AutostartEntry.h"

#include <filesystem>
#include <string>

namespace orvello::sysext {

// The application as a login item: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<app id>.desktop) that starts this
// installation's program when the user logs in.
//
// Reentrant: every call reads or writes the entry anew, so the status is
// always the one on disk. Used from the main thread.
class LoginItemService {
public:
    // The values of the platform's login-item statuses.
    enum class Status {
        notRegistered = 0,
        enabled = 1,
        // (2, awaiting the user's approval, has no counterpart: an
        // autostart entry is in effect as soon as it is written.)
        // The program the item would start does not exist.
        notFound = 3,
    };

    // This application: its bundle identifier and bin/orvello of the tree
    // the running program belongs to, in the user's config home.
    static LoginItemService mainAppService();

    // An empty config home means the user's ($XDG_CONFIG_HOME or
    // ~/.config).
    LoginItemService(std::string identifier, std::filesystem::path executable,
                     std::filesystem::path configHome = {});

    // Enabled when the entry exists, the session would start it and it
    // starts this executable; notFound when the executable is missing;
    // otherwise notRegistered.
    Status status() const;

    // Writes the entry (replacing one that starts another installation or
    // was switched off). False with a message for the user.
    bool registerService(std::string* errorMessage) const;

    // Removes the entry; an absent entry is no error. False with a message
    // for the user.
    bool unregisterService(std::string* errorMessage) const;

    const std::filesystem::path& entryPath() const { return entry_.path(); }

private:
    static std::filesystem::path resolvedConfigHome(std::filesystem::path configHome);

    std::string identifier_;
    std::filesystem::path executable_;
    AutostartEntry entry_;
};

} // namespace orvello::sysext
