#include "sysext/UserServiceExtensionManager.h"

#include "dispatch/SerialQueue.h"
#include "foundation/Bundle.h"
#include "foundation/Log.h"
#include "sysext/PkexecLoopbackProvisioner.h"
#include "sysext/ProcessControl.h"
#include "sysext/ProviderSocketProbe.h"
#include "sysext/SupervisedServiceBackend.h"
#include "sysext/SystemdUserServiceBackend.h"
#include "sysext/XdgDirectories.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace orvello::sysext {

namespace {

using Clock = std::chrono::steady_clock;
using Code = SystemExtensionError::Code;

// Pause between two probes of the socket. It is also about how long a waiting loop sleeps before
// it notices an answer, a failure or a shutdown.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

const Logger& logger()
{
    // Not freed, so it can still be used while static objects are destroyed.
    static const Logger& instance = *new Logger("io.orvello.sysext", "ExtensionManager");
    return instance;
}

// Resolves symbolic links so that two spellings of one program compare equal. A path that cannot
// be resolved, such as that of a removed program, comes back unchanged and can still be compared
// as text.
std::filesystem::path canonicalOrSame(const std::filesystem::path& path)
{
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    return error ? path : canonical;
}

std::string secondsText(std::chrono::milliseconds duration)
{
    // Rounds up, so a short timeout never reads as "0 seconds": 1500 ms gives 2499 / 1000 = 2, and
    // 1000 ms gives 1999 / 1000 = 1, which takes the singular.
    const auto seconds = (duration.count() + 999) / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// What is installed or running for an identifier before an activation.
struct Inventory {
    // Taken from a backend's record, or made from the running process when the two disagree. It is
    // empty when neither source names an executable.
    std::optional<SystemExtensionProperties> existing;
    std::optional<ProviderPeer> live;
    bool isLiveManaged = false;
    // The program file was removed or replaced while the process kept running, so the process is
    // an old build even if its path looks the same.
    bool isLiveExecutableDeleted = false;
};

// Our own executable is already canonical from serviceFor(), so only the recorded path is resolved
// here. Without a record there is nothing to replace and the answer is false.
bool isOtherBuild(const Inventory& inventory, const SystemExtensionProperties& ours)
{
    if (!inventory.existing) {
        return false;
    }
    const auto& existing = *inventory.existing;
    const auto differs = [](const std::string& recorded, const std::string& current) {
        // An empty recorded version means "unknown" and does not count as a difference. Recorded
        // "1.1" against "1.2" is another build; recorded "" against "1.2" is not.
        return !recorded.empty() && recorded != current;
    };
    return inventory.isLiveExecutableDeleted ||
           canonicalOrSame(existing.executable) != ours.executable ||
           differs(existing.bundleShortVersion, ours.bundleShortVersion) ||
           differs(existing.bundleVersion, ours.bundleVersion);
}

} // namespace

// Owned through shared_ptr so that work already on the queue can keep it alive after the manager
// has let go. pending_ and isBusy_ need no lock because only code on queue_ touches them.
class UserServiceExtensionManager::Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(Configuration configuration);

    void submit(std::shared_ptr<SystemExtensionRequest> request);
    // Called from the destroying thread, hence the atomic flag. It does not interrupt a call in
    // progress; the loops and startNext() notice it at their next check.
    void shutDown() { isShuttingDown_ = true; }
    void drain()
    {
        // An empty job on a serial queue: by the time it has run, everything queued before it has
        // run too.
        queue_->sync([] {});
    }

private:
    using RequestRef = std::shared_ptr<SystemExtensionRequest>;

    void startNext();
    void activate(const RequestRef& request, const Extension& extension);
    void continueActivation(const RequestRef& request, const ExtensionService& service,
                            bool isReplacing);
    void deactivate(const RequestRef& request, const Extension& extension);

    ServiceBackend* chooseBackend(SystemExtensionError* error);
    Inventory takeInventory(ServiceBackend& backend, const std::string& identifier,
                            const std::filesystem::path& socket);
    // Stops the extension however it runs and removes every file either
    // backend wrote for it.
    bool removeEverything(const std::string& identifier, const std::filesystem::path& socket,
                          SystemExtensionError* error);
    bool waitUntilSilent(const std::filesystem::path& socket, std::chrono::milliseconds timeout);
    ExtensionService serviceFor(const Extension& extension) const;

    void finish(const RequestRef& request, RequestResult result);
    void fail(const RequestRef& request, SystemExtensionError error);
    void endRequest();

    Configuration configuration_;
    std::filesystem::path configHome_;
    // Both backends exist whichever one is configured, because the inventory and the removal look
    // at both.
    std::unique_ptr<SupervisedServiceBackend> supervised_;
    std::unique_ptr<SystemdUserServiceBackend> systemd_;
    std::deque<RequestRef> pending_; // on the queue
    bool isBusy_ = false;            // on the queue
    std::atomic<bool> isShuttingDown_{false};
    // Declared last and therefore destroyed first, while the members that its work uses still
    // exist.
    std::unique_ptr<dispatch::SerialQueue> queue_;
};

// configHome_ is initialised from configuration_, so the order of the two members matters. Both
// backends get the same directory, which lets each find its files again after a change of service
// manager.
UserServiceExtensionManager::Core::Core(Configuration configuration)
    : configuration_(std::move(configuration)),
      configHome_(configuration_.configHome.empty()
                      ? xdgConfigHome().value_or(std::filesystem::path())
                      : configuration_.configHome),
      queue_(std::make_unique<dispatch::SerialQueue>("io.orvello.sysext",
                                                     dispatch::QualityOfService::Utility))
{
    SupervisedServiceBackend::Options supervised;
    supervised.configHome = configHome_;
    supervised.initialBackoff = configuration_.initialRestartBackoff;
    supervised.maximumBackoff = configuration_.maximumRestartBackoff;
    supervised.stopTimeout = configuration_.stopTimeout;
    supervised_ = std::make_unique<SupervisedServiceBackend>(std::move(supervised));
    SystemdUserServiceBackend::Options systemd;
    systemd.configHome = configHome_;
    systemd.sessionBusAddress = configuration_.sessionBusAddress;
    systemd_ = std::make_unique<SystemdUserServiceBackend>(std::move(systemd));
}

void UserServiceExtensionManager::Core::submit(std::shared_ptr<SystemExtensionRequest> request)
{
    // The request is added on the queue, not on the caller's thread, which is what keeps pending_
    // free of locks. The captured reference keeps Core alive until this has run.
    queue_->async([self = shared_from_this(), request = std::move(request)] {
        self->pending_.push_back(request);
        self->startNext();
    });
}

// Does nothing while a request is in work; endRequest() queues another call once that one is over.
// After a shutdown has begun, requests still waiting are not started and their delegates are not
// called.
void UserServiceExtensionManager::Core::startNext()
{
    if (isBusy_ || pending_.empty() || isShuttingDown_) {
        return;
    }
    // Stays set while an activation waits for the delegate's answer, so no other request can
    // change the installation in between. endRequest() clears it.
    isBusy_ = true;
    RequestRef request = std::move(pending_.front());
    pending_.pop_front();
    const auto& extensions = configuration_.extensions;
    const auto extension =
        std::find_if(extensions.begin(), extensions.end(), [&](const Extension& candidate) {
            return candidate.identifier == request->identifier();
        });
    if (extension == extensions.end()) {
        fail(request,
             {Code::ExtensionNotFound, "No extension with the identifier " + request->identifier() +
                                           " ships with Orvello."});
        return;
    }
    if (request->kind() == SystemExtensionRequest::Kind::Activation) {
        activate(request, *extension);
    } else {
        deactivate(request, *extension);
    }
}

// Describes this build as the service to install. The executable is made canonical so that
// isOtherBuild() can compare it and the service does not depend on a symbolic link.
ExtensionService UserServiceExtensionManager::Core::serviceFor(const Extension& extension) const
{
    ExtensionService service;
    service.properties.bundleIdentifier = extension.identifier;
    service.properties.bundleShortVersion = configuration_.shortVersion;
    service.properties.bundleVersion = configuration_.buildVersion;
    service.properties.executable = canonicalOrSame(extension.executable);
    service.arguments = extension.arguments;
    service.displayName = extension.displayName;
    return service;
}

// The pointer is borrowed from Core. It is null only when systemd is demanded and no manager
// answers, and only then is *error written. Outside the supervised case the call also refreshes
// the state that the systemd backend's other methods go by.
ServiceBackend* UserServiceExtensionManager::Core::chooseBackend(SystemExtensionError* error)
{
    switch (configuration_.serviceManager) {
    case ServiceManager::Supervised:
        return supervised_.get();
    case ServiceManager::Systemd:
        if (systemd_->isAvailable()) {
            return systemd_.get();
        }
        *error = {Code::ServiceManagerFailed,
                  "No systemd user manager answers on the session bus."};
        return nullptr;
    case ServiceManager::Automatic:
        break;
    }
    return systemd_->isAvailable() ? static_cast<ServiceBackend*>(systemd_.get())
                                   : supervised_.get();
}

// The chosen backend's record comes first, then the other one's, so an installation made under the
// other service manager is found as well. The process on the socket has the last word.
Inventory UserServiceExtensionManager::Core::takeInventory(ServiceBackend& backend,
                                                           const std::string& identifier,
                                                           const std::filesystem::path& socket)
{
    Inventory inventory;
    inventory.existing = backend.recordedInstallation(identifier);
    if (!inventory.existing) {
        ServiceBackend& other = &backend == supervised_.get()
                                    ? static_cast<ServiceBackend&>(*systemd_)
                                    : static_cast<ServiceBackend&>(*supervised_);
        inventory.existing = other.recordedInstallation(identifier);
    }
    inventory.live = probeProviderSocket(socket);
    if (inventory.live) {
        inventory.isLiveManaged = backend.isManagedProcess(identifier, inventory.live->pid);
        inventory.isLiveExecutableDeleted = inventory.live->isExecutableDeleted;
        // What runs counts more than what a file says, when the two differ.
        const auto& running = inventory.live->executable;
        // If the record names /opt/a/ext and the running process is /opt/b/ext, existing becomes
        // the second one. A process whose executable is unknown leaves the record as it is.
        if (!running.empty() &&
            (!inventory.existing || canonicalOrSame(inventory.existing->executable) != running)) {
            // The versions stay empty because the process does not tell them; isOtherBuild() then
            // judges by the path.
            SystemExtensionProperties properties;
            properties.bundleIdentifier = identifier;
            properties.executable = running;
            inventory.existing = properties;
        }
    }
    return inventory;
}

// Without another build it goes straight on to continueActivation(). Otherwise it returns with the
// request still open, and the delegate's answer brings control back to this queue later.
void UserServiceExtensionManager::Core::activate(const RequestRef& request,
                                                 const Extension& extension)
{
    const ExtensionService service = serviceFor(extension);
    const auto& executable = service.properties.executable;
    std::error_code error;
    // Both tests are needed: a directory can pass the X_OK check, and a regular file need not be
    // executable.
    if (!std::filesystem::is_regular_file(executable, error) ||
        ::access(executable.c_str(), X_OK) != 0) {
        fail(request,
             {Code::ExtensionMissing, "The camera extension is missing: " + executable.string() +
                                          " was not found or cannot be run."});
        return;
    }
    if (!providerSocketPath(extension.identifier)) {
        fail(request,
             {Code::StartFailed,
              "XDG_RUNTIME_DIR is not set, so the camera extension has no place for its socket."});
        return;
    }
    SystemExtensionError backendError;
    ServiceBackend* backend = chooseBackend(&backendError);
    if (!backend) {
        fail(request, backendError);
        return;
    }
    const Inventory inventory =
        takeInventory(*backend, extension.identifier, *providerSocketPath(extension.identifier));
    if (!isOtherBuild(inventory, service.properties)) {
        continueActivation(request, service, false);
        return;
    }
    logger().info("another build of %s is installed (%s)", extension.identifier.c_str(),
                  inventory.existing->executable.c_str());
    // The question is asked on the request's queue, where its delegate expects calls. existing and
    // service are copied because this function has returned by then, and Core is held weakly so
    // that a slow answer does not keep it alive. With no delegate left the action is Cancel, so
    // nothing is replaced unasked.
    request->queue().async([weak = weak_from_this(), request, existing = *inventory.existing,
                            service] {
        const auto delegate = request->delegate().lock();
        const ReplacementAction action =
            delegate ? delegate->actionForReplacingExtension(*request, existing, service.properties)
                     : ReplacementAction::Cancel;
        if (const auto self = weak.lock()) {
            // Back to the manager's queue, since the backends and isBusy_ may be used only there.
            // If Core has gone in the meantime, the answer is dropped.
            self->queue_->async([self, request, service, action] {
                if (action == ReplacementAction::Replace) {
                    self->continueActivation(request, service, true);
                } else {
                    self->fail(request,
                               {Code::RequestCanceled,
                                "The installation was cancelled because another version of the "
                                "camera extension is installed."});
                }
            });
        }
    });
}

void UserServiceExtensionManager::Core::continueActivation(const RequestRef& request,
                                                           const ExtensionService& service,
                                                           bool isReplacing)
{
    const std::string& identifier = service.properties.bundleIdentifier;
    const auto socket = providerSocketPath(identifier);
    SystemExtensionError error;
    ServiceBackend* backend = socket ? chooseBackend(&error) : nullptr;
    if (!socket || !backend) {
        fail(request, socket ? error
                             : SystemExtensionError{Code::StartFailed,
                                                    "XDG_RUNTIME_DIR is not set, so the camera "
                                                    "extension has no place for its socket."});
        return;
    }
    if (isReplacing) {
        if (!removeEverything(identifier, *socket, &error)) {
            fail(request, error);
            return;
        }
    } else if (const auto live = probeProviderSocket(*socket);
               live && !backend->isManagedProcess(identifier, live->pid)) {
        // The same build, started by someone else (the session at login, an
        // earlier run of the application): it is restarted under this
        // backend so that it is looked after.
        terminateProcess(live->pid, configuration_.stopTimeout);
        if (!waitUntilSilent(*socket, configuration_.stopTimeout)) {
            fail(request,
                 {Code::StopFailed, "The camera extension that is running could not be stopped."});
            return;
        }
    }
    if (!backend->install(service, &error)) {
        SystemExtensionError ignored;
        backend->uninstall(identifier, &ignored);
        fail(request, error);
        return;
    }
    const auto deadline = Clock::now() + configuration_.answerTimeout;
    for (;;) {
        if (isShuttingDown_) {
            return;
        }
        if (probeProviderSocket(*socket)) {
            break;
        }
        std::optional<SystemExtensionError> failure = backend->startFailure(service);
        if (!failure && Clock::now() >= deadline) {
            failure = SystemExtensionError{Code::StartFailed,
                                           "The camera extension did not answer within " +
                                               secondsText(configuration_.answerTimeout) + "."};
        }
        if (failure) {
            logger().error("%s", failure->localizedDescription.c_str());
            SystemExtensionError ignored;
            backend->uninstall(identifier, &ignored);
            fail(request, *failure);
            return;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    logger().info("%s answers (%s)", identifier.c_str(), backend->name());

    const auto& provisioner = configuration_.loopbackProvisioner;
    if (provisioner && !provisioner->isAvailable()) {
        logger().info("no v4l2loopback module installed: %s is published through PipeWire only",
                      identifier.c_str());
    } else if (provisioner && !provisioner->isDevicePresent()) {
        if (const auto reason = provisioner->whyCreationIsUnavailable()) {
            // Nothing is asked; the extension stays installed and running.
            logger().error("%s", reason->c_str());
            fail(request, {Code::AuthorizationFailed, *reason});
            return;
        }
        request->queue().async([request] {
            if (const auto delegate = request->delegate().lock()) {
                delegate->requestNeedsUserApproval(*request);
            }
        });
        std::string message;
        if (!provisioner->createDevice(&message)) {
            // The extension stays installed and running: programs that use
            // PipeWire see the camera without the device. The request still
            // fails, so the user reads why and can ask again.
            logger().error("%s", message.c_str());
            fail(request, {Code::AuthorizationFailed, message});
            return;
        }
    }
    finish(request, RequestResult::Completed);
}

void UserServiceExtensionManager::Core::deactivate(const RequestRef& request,
                                                   const Extension& extension)
{
    const auto socket = providerSocketPath(extension.identifier);
    SystemExtensionError error;
    // Without a runtime directory no extension can be serving; the files are
    // removed all the same.
    if (!removeEverything(extension.identifier, socket.value_or(std::filesystem::path()), &error)) {
        fail(request, error);
        return;
    }
    // The module's configuration would make a device nobody writes to at
    // every boot; removing it needs the administrator again.
    const auto& provisioner = configuration_.loopbackProvisioner;
    if (provisioner && provisioner->hasConfiguration()) {
        if (const auto reason = provisioner->whyRemovalIsUnavailable()) {
            fail(request, {Code::AuthorizationFailed, *reason});
            return;
        }
        request->queue().async([request] {
            if (const auto delegate = request->delegate().lock()) {
                delegate->requestNeedsUserApproval(*request);
            }
        });
        std::string message;
        if (!provisioner->removeConfiguration(&message)) {
            fail(request, {Code::AuthorizationFailed, message});
            return;
        }
    }
    finish(request, RequestResult::Completed);
}

bool UserServiceExtensionManager::Core::removeEverything(const std::string& identifier,
                                                         const std::filesystem::path& socket,
                                                         SystemExtensionError* error)
{
    SystemExtensionError supervisedError;
    SystemExtensionError systemdError;
    // Both backends are uninstalled before either error is looked at, so a failure in one does not
    // leave the other's files behind.
    const bool isSupervisedRemoved = supervised_->uninstall(identifier, &supervisedError);
    // A unit stops asynchronously, so its process gets the stop timeout to
    // go before it counts as someone else's; a supervised one is gone once
    // uninstall() returns.
    const bool isUnitStopping = systemd_->isAvailable() && systemd_->hasUnitFile(identifier);
    // The unit file had to be looked for before this call deletes it. The isAvailable() above also
    // refreshes whether uninstall() may talk to the manager.
    const bool isSystemdRemoved = systemd_->uninstall(identifier, &systemdError);
    // With a grace of zero the wait below still probes once: a silent socket passes at once, and
    // one that answers goes straight to being stopped.
    const auto grace = isUnitStopping ? configuration_.stopTimeout : std::chrono::milliseconds(0);
    if (!socket.empty() && !waitUntilSilent(socket, grace)) {
        // Still served: by a process neither backend runs.
        if (const auto live = probeProviderSocket(socket)) {
            logger().info("stopping %s (pid %d), which serves %s", live->executable.c_str(),
                          int(live->pid), identifier.c_str());
            // The pid comes from a fresh probe, not from the wait before, so a process that has
            // left the socket by now is not signalled.
            terminateProcess(live->pid, configuration_.stopTimeout);
        }
        if (!waitUntilSilent(socket, configuration_.stopTimeout)) {
            *error = {Code::StopFailed, "The camera extension did not stop."};
            return false;
        }
    }
    // Backend errors are reported only after the socket is silent, so the process is stopped even
    // when a file could not be removed. If both failed, the supervised backend's error is the one
    // passed on.
    if (!isSupervisedRemoved) {
        *error = supervisedError;
        return false;
    }
    if (!isSystemdRemoved) {
        *error = systemdError;
        return false;
    }
    return true;
}

// Probes first and checks the time afterwards, so even a timeout of zero gets one probe. With 120
// ms and quick probes it looks at about 0, 50, 100 and 150 ms and gives up at the last. A shutdown
// also gives false, so callers cannot tell it from a timeout.
bool UserServiceExtensionManager::Core::waitUntilSilent(const std::filesystem::path& socket,
                                                        std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (probeProviderSocket(socket)) {
        if (Clock::now() >= deadline || isShuttingDown_) {
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

// The captured reference keeps the request alive until its queue gets to it. The next request may
// start before the delegate has heard of this one, since nothing waits for the call. Callers
// return right after this, as the request is over.
void UserServiceExtensionManager::Core::finish(const RequestRef& request, RequestResult result)
{
    request->queue().async([request, result] {
        if (const auto delegate = request->delegate().lock()) {
            delegate->requestDidFinishWithResult(*request, result);
        }
    });
    endRequest();
}

void UserServiceExtensionManager::Core::fail(const RequestRef& request, SystemExtensionError error)
{
    // Logged before the description is moved into the lambda below.
    logger().error("%s of %s failed: %s",
                   request->kind() == SystemExtensionRequest::Kind::Activation ? "activation"
                                                                               : "deactivation",
                   request->identifier().c_str(), error.localizedDescription.c_str());
    request->queue().async([request, error = std::move(error)] {
        if (const auto delegate = request->delegate().lock()) {
            delegate->requestDidFailWithError(*request, error);
        }
    });
    endRequest();
}

// Queues startNext() instead of calling it, so the current request's calls unwind first and a run
// of failing requests does not nest ever deeper. It has to run on the queue, like everything that
// touches isBusy_.
void UserServiceExtensionManager::Core::endRequest()
{
    isBusy_ = false;
    queue_->async([self = shared_from_this()] { self->startNext(); });
}

// Describes the camera extension that ships with this installation, from the bundle's information
// and the install prefix. With a prefix of /usr the program is
// /usr/libexec/orvello/orvello-camera-extension.
UserServiceExtensionManager::Configuration UserServiceExtensionManager::defaultConfiguration()
{
    const Bundle& bundle = Bundle::main();
    Configuration configuration;
    Extension camera;
    // The suffix is added to the fallback as well: without a bundle identifier the result is
    // "io.orvello.MiranoApp.Extension".
    camera.identifier =
        bundle.infoValue("CFBundleIdentifier").value_or("io.orvello.MiranoApp") + ".Extension";
    camera.executable =
        Bundle::installPrefix() / "libexec" / "orvello" / "orvello-camera-extension";
    camera.displayName = "Orvello Camera Extension";
    configuration.extensions.push_back(std::move(camera));
    configuration.shortVersion =
        bundle.infoValue("CFBundleShortVersionString").value_or(std::string());
    configuration.buildVersion = bundle.infoValue("CFBundleVersion").value_or(std::string());
    // The administrator step, where this tree ships its helper.
    auto provisionerOptions = PkexecLoopbackProvisioner::defaultOptions();
    // Without an executable helper the provisioner stays null, and an activation then ends as soon
    // as the extension answers.
    if (::access(provisionerOptions.helper.c_str(), X_OK) == 0) {
        configuration.loopbackProvisioner =
            std::make_shared<PkexecLoopbackProvisioner>(std::move(provisionerOptions));
    }
    return configuration;
}

UserServiceExtensionManager::UserServiceExtensionManager(Configuration configuration)
    : core_(std::make_shared<Core>(std::move(configuration)))
{
}

UserServiceExtensionManager::~UserServiceExtensionManager()
{
    // The flag comes first: drain() waits for the work in progress, which could otherwise go on
    // polling until its timeouts ran out. The services themselves are not uninstalled here.
    core_->shutDown();
    core_->drain();
}

void UserServiceExtensionManager::submitRequest(std::shared_ptr<SystemExtensionRequest> request)
{
    // A null request is ignored, as it has no delegate to answer.
    if (request) {
        core_->submit(std::move(request));
    }
}

SystemExtensionManager& SystemExtensionManager::shared()
{
    // Never destroyed: the supervisor it holds must not stop the extension
    // when the application exits, and no exit-time join is wanted.
    static auto* manager =
        new UserServiceExtensionManager(UserServiceExtensionManager::defaultConfiguration());
    return *manager;
}

} // namespace orvello::sysext
