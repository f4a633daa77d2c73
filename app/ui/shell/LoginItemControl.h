#pragma once

#include <QString>
#include <memory>
#include <optional>

namespace orvello {

// The application as the user's login item, as the menu's "Launch at login"
// sees it. The real one is the XDG autostart entry of this installation
// (makeLoginItemControl()); tests use a recording double.
//
// Used from the main thread.
class LoginItemControl {
public:
    // The login-item service's statuses, by value. An autostart entry is in
    // effect as soon as it is written, so none awaits the user's approval.
    enum class Status { notRegistered = 0, enabled = 1, notFound = 3 };

    virtual ~LoginItemControl() = default;

    virtual Status status() const = 0;
    // Each returns the error text for the user on failure, nothing on
    // success.
    virtual std::optional<QString> registerItem() = 0;
    virtual std::optional<QString> unregisterItem() = 0;
};

// The application's own login item: the autostart entry that starts this
// installation's bin/orvello.
std::unique_ptr<LoginItemControl> makeLoginItemControl();

} // namespace orvello
