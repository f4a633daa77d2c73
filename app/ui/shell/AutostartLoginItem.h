#pragma once

#include "sysext/LoginItemService.h"
#include "ui/shell/LoginItemControl.h"

namespace orvello {

// LoginItemControl on the login-item service (an XDG autostart entry): the
// status is what the entry on disk says.
//
// Used from the main thread.
class AutostartLoginItem final : public LoginItemControl {
public:
    explicit AutostartLoginItem(sysext::LoginItemService service);

    Status status() const override;
    std::optional<QString> registerItem() override;
    std::optional<QString> unregisterItem() override;

private:
    sysext::LoginItemService service_;
};

} // namespace orvello
