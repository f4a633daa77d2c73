/*
 * Keeps one executable registered to start at login by writing, reading and removing a single
 * autostart entry. Registration stores the path twice, once as the command and once
 * percent-encoded under a private key. status() decodes that key to tell an entry for this
 * executable from one left by another installation. Both changing calls report failure by
 * returning false, logging the message and copying it to the caller if a string was given.
 */
#include "sysext/LoginItemService.h"

#include "foundation/Bundle.h"
#include "foundation/Log.h"
#include "sysext/ServiceFileFormat.h"
#include "sysext/XdgDirectories.h"

#include <unistd.h>

namespace orvello::sysext {

namespace {

constexpr const char* kExecutableKey = "X-Orvello-Executable";

// The instance is allocated and not deleted, so it can still be used while other static objects
// are being destroyed.
const Logger& logger()
{
    static const Logger& instance = *new Logger("io.orvello.sysext", "LoginItem");
    return instance;
}

} // namespace

LoginItemService LoginItemService::mainAppService()
{
    std::string identifier =
        Bundle::main().infoValue("CFBundleIdentifier").value_or("io.orvello.MiranoApp");
    return LoginItemService(std::move(identifier), Bundle::installPrefix() / "bin" / "orvello");
}

std::filesystem::path LoginItemService::resolvedConfigHome(std::filesystem::path configHome)
{
    if (!configHome.empty()) {
        return configHome;
    }
    // Without a usable home the entry is invalid and its writes say so.
    return xdgConfigHome().value_or(std::filesystem::path());
}

// entry_ is built from the member identifier_, because the parameter has already been moved from.
// This relies on identifier_ being declared before entry_ in the class.
LoginItemService::LoginItemService(std::string identifier, std::filesystem::path executable,
                                   std::filesystem::path configHome)
    : identifier_(std::move(identifier)), executable_(std::move(executable)),
      entry_(resolvedConfigHome(std::move(configHome)), identifier_)
{
}

LoginItemService::Status LoginItemService::status() const
{
    // This test comes first, so a missing program gives notFound even if a valid entry for it
    // exists.
    if (::access(executable_.c_str(), X_OK) != 0) {
        return Status::notFound;
    }
    const auto keys = entry_.read();
    if (!keys || !AutostartEntry::isEnabled(*keys)) {
        return Status::notRegistered;
    }
    // An enabled entry without the key, or with another path in it, counts as not registered.
    // registerService() can then overwrite it.
    const auto recorded = keys->find(kExecutableKey);
    if (recorded == keys->end() || percentDecoded(recorded->second) != executable_.string()) {
        return Status::notRegistered;
    }
    return Status::enabled;
}

bool LoginItemService::registerService(std::string* errorMessage) const
{
    const auto fail = [&](const std::string& message) {
        logger().error("%s", message.c_str());
        if (errorMessage) {
            *errorMessage = message;
        }
        return false;
    };
    if (::access(executable_.c_str(), X_OK) != 0) {
        return fail("Orvello cannot be added to the login items: " + executable_.string() +
                    " was not found.");
    }
    if (!entry_.isValid()) {
        return fail(
            "Orvello cannot be added to the login items: the configuration folder is unknown.");
    }
    AutostartEntry::Contents contents;
    contents.name = "Orvello";
    contents.comment = "Virtual webcam with automatic framing";
    contents.command = {executable_.string()};
    contents.isHiddenFromMenus = false;
    contents.extraKeys = {{kExecutableKey, percentEncoded(executable_.string())}};
    std::string error;
    if (!entry_.write(contents, &error)) {
        return fail("Orvello cannot be added to the login items: " + error);
    }
    return true;
}

// The executable isn't checked here, so the entry can be removed even after the program itself is
// gone.
bool LoginItemService::unregisterService(std::string* errorMessage) const
{
    std::string error;
    if (!entry_.remove(&error)) {
        const std::string message = "Orvello cannot be removed from the login items: " + error;
        logger().error("%s", message.c_str());
        if (errorMessage) {
            *errorMessage = message;
        }
        return false;
    }
    return true;
}

} // namespace orvello::sysext
