#include "ui/shell/AutostartLoginItem.h"

#include <string>

namespace orvello {

std::unique_ptr<LoginItemControl> makeLoginItemControl()
{
    return std::make_unique<AutostartLoginItem>(sysext::LoginItemService::mainAppService());
}

AutostartLoginItem::AutostartLoginItem(sysext::LoginItemService service)
    : service_(std::move(service))
{
}

LoginItemControl::Status AutostartLoginItem::status() const
{
    switch (service_.status()) {
    case sysext::LoginItemService::Status::enabled:
        return Status::enabled;
    case sysext::LoginItemService::Status::notFound:
        return Status::notFound;
    case sysext::LoginItemService::Status::notRegistered:
        return Status::notRegistered;
    }
    return Status::notRegistered;
}

std::optional<QString> AutostartLoginItem::registerItem()
{
    std::string error;
    if (service_.registerService(&error)) {
        return std::nullopt;
    }
    // The optional is set even if the service gave no text, so callers test for presence, not for
    // an empty string.
    return QString::fromStdString(error);
}

std::optional<QString> AutostartLoginItem::unregisterItem()
{
    std::string error;
    if (service_.unregisterService(&error)) {
        return std::nullopt;
    }
    return QString::fromStdString(error);
}

} // namespace orvello
