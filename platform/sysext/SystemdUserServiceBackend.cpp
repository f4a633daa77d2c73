/*
 * Runs an extension as a systemd user unit by writing its unit file and driving the user manager
 * with blocking D-Bus calls. isAvailable() has to come first: it opens the connection and records
 * whether the manager answered, and the methods that need the manager go by that record instead of
 * asking again. install() writes and starts the unit and keeps the path of the start job, which
 * startFailure() later uses to tell a unit that is still starting from one that has ended.
 * uninstall() undoes this and removes the file even without a manager. The unit file doubles as
 * the installation record that recordedInstallation() reads back.
 */
#include "sysext/SystemdUserServiceBackend.h"

#include "foundation/Log.h"
#include "sysext/ServiceFileFormat.h"
#include "sysext/ServiceRecord.h"
#include "sysext/XdgDirectories.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QStringList>
#include <atomic>
#include <cstdlib>
#include <map>
#include <system_error>

namespace orvello::sysext {

namespace {

const QString kService = QStringLiteral("org.freedesktop.systemd1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString kUnitInterface = QStringLiteral("org.freedesktop.systemd1.Unit");
const QString kServiceInterface = QStringLiteral("org.freedesktop.systemd1.Service");
const QString kJobInterface = QStringLiteral("org.freedesktop.systemd1.Job");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

const Logger& logger()
{
    // Allocated once and not freed, so the logger stays usable for code that runs during static
    // destruction.
    static const Logger& instance = *new Logger("io.orvello.sysext", "SystemdUserService");
    return instance;
}

// "a.b.Camera" becomes "a.b.Camera.service". This has to match the file name built in
// unitFilePath(), since the manager finds the unit by that name.
QString unitName(const std::string& identifier)
{
    return QString::fromStdString(identifier + ".service");
}

// A D-Bus address value: bytes outside [-0-9A-Za-z_/.*] are %XX-escaped.
std::string escapedAddressValue(const std::string& text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    for (char c : text) {
        // Plain char may be signed; without the cast a byte above 0x7F could be negative and index
        // kHex out of bounds.
        const auto byte = static_cast<unsigned char>(c);
        const bool isPlain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                             (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '/' ||
                             c == '.' || c == '*';
        if (isPlain) {
            escaped += c;
        } else {
            escaped += '%';
            // High half first, then low: a space (0x20) gives 2 and 0, so "my bus" becomes
            // "my%20bus".
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0x0F];
        }
    }
    return escaped;
}

// Sources in order of precedence: the configured address, the environment, the socket in the
// runtime directory. An empty result means there is no bus, and isAvailable() then makes no
// attempt to connect.
std::string sessionBusAddress(const std::string& configured)
{
    if (!configured.empty()) {
        return configured;
    }
    // A variable that is set but empty counts as unset, so the lookup goes on to the runtime
    // directory.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && address[0] != '\0') {
        return address;
    }
    // The user bus that comes with a systemd user manager. Without either,
    // there is no session bus and no attempt is made to start one.
    if (const auto runtime = xdgRuntimeDirectory()) {
        // The overload with an error code returns false for a path that is missing or cannot be
        // examined, where the other one could throw.
        std::error_code error;
        if (std::filesystem::is_socket(*runtime / "bus", error)) {
            // The path is escaped because a comma or semicolon in it would otherwise end the value
            // in D-Bus address syntax.
            return "unix:path=" + escapedAddressValue((*runtime / "bus").string());
        }
    }
    return {};
}

// Text for a unit file setting that expands specifiers: '%' doubled.
std::string specifierEscaped(const std::string& text)
{
    // "100% Camera" becomes "100%% Camera", which systemd expands back to the original text.
    std::string escaped;
    for (char c : text) {
        if (c == '%') {
            escaped += '%';
        }
        escaped += c;
    }
    return escaped;
}

} // namespace

// The connection and what is remembered about the manager, kept here so that the header names no
// Qt D-Bus types. A startJobs entry is written by install(), read by startFailure() and erased by
// uninstall().
struct SystemdUserServiceBackend::Bus {
    QString connectionName;
    std::optional<QDBusConnection> connection;
    // Set before the attempt whatever its outcome, so a backend tries to connect once and does not
    // retry after a failure.
    bool hasTriedToConnect = false;
    bool isManagerAnswering = false;          // at the last isAvailable()
    std::map<std::string, QString> startJobs; // unit start job per identifier

    ~Bus()
    {
        if (connection) {
            // The handle goes before the name is disconnected, because Qt keeps a connection open
            // as long as a QDBusConnection object still refers to it.
            connection.reset();
            QDBusConnection::disconnectFromBus(connectionName);
        }
    }
};

SystemdUserServiceBackend::SystemdUserServiceBackend(Options options)
    : options_(std::move(options)), bus_(std::make_unique<Bus>())
{
    // Qt looks connections up by name across the whole process, so two backends with the same name
    // would share one. The counter gives "-1", "-2" and so on, and is atomic because backends may
    // be constructed on different threads.
    static std::atomic<int> counter{0};
    bus_->connectionName = QStringLiteral("io.orvello.sysext.systemd-%1").arg(++counter);
}

// Defined here, where Bus is a complete type; unique_ptr could not delete it from the header.
SystemdUserServiceBackend::~SystemdUserServiceBackend() = default;

namespace {

// One method call; the reply, or nothing with "name: message" in *error.
std::optional<QDBusMessage> callMethod(QDBusConnection& connection,
                                       std::chrono::milliseconds timeout, const QString& path,
                                       const QString& interface, const QString& method,
                                       const QList<QVariant>& arguments, std::string* error,
                                       QString* errorName = nullptr)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, method);
    message.setArguments(arguments);
    // Blocks the calling thread for at most the timeout. A timeout or a refused call comes back as
    // an error message instead of a reply, so the type check below covers both.
    const QDBusMessage reply =
        connection.call(message, QDBus::Block, static_cast<int>(timeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage) {
        if (error) {
            *error = QString(reply.errorName() + QStringLiteral(": ") + reply.errorMessage())
                         .toStdString();
        }
        if (errorName) {
            *errorName = reply.errorName();
        }
        return std::nullopt;
    }
    return reply;
}

// Reads one property through the standard Get method. A failed call gives nothing, without a
// reason; startFailure() relies on that to notice that a job object has gone.
std::optional<QVariant> property(QDBusConnection& connection, std::chrono::milliseconds timeout,
                                 const QString& path, const QString& interface, const QString& name)
{
    const auto reply = callMethod(connection, timeout, path, kPropertiesInterface,
                                  QStringLiteral("Get"), {interface, name}, nullptr);
    if (!reply || reply->arguments().isEmpty()) {
        return std::nullopt;
    }
    // Get returns its value wrapped in a D-Bus variant, so it is unwrapped twice: from the
    // argument to QDBusVariant, then to the value inside.
    return reply->arguments().constFirst().value<QDBusVariant>().variant();
}

// GetUnit knows only units that the manager has loaded, so nothing can mean "not loaded" as well
// as a failed call.
std::optional<QString> unitPath(QDBusConnection& connection, std::chrono::milliseconds timeout,
                                const std::string& identifier)
{
    const auto reply = callMethod(connection, timeout, kManagerPath, kManagerInterface,
                                  QStringLiteral("GetUnit"), {unitName(identifier)}, nullptr);
    if (!reply || reply->arguments().isEmpty()) {
        return std::nullopt;
    }
    return reply->arguments().constFirst().value<QDBusObjectPath>().path();
}

} // namespace

// Connects at most once but asks about the manager on each call that has a connection. The answer
// is stored for the other methods, so a caller refreshes it by calling this again just before
// using them.
bool SystemdUserServiceBackend::isAvailable()
{
    const auto use = useChecker_.use();
    if (!bus_->hasTriedToConnect) {
        bus_->hasTriedToConnect = true;
        const std::string address = sessionBusAddress(options_.sessionBusAddress);
        if (address.empty()) {
            return false;
        }
        QDBusConnection connection =
            QDBusConnection::connectToBus(QString::fromStdString(address), bus_->connectionName);
        if (!connection.isConnected()) {
            logger().info("no session bus at %s: %s", address.c_str(),
                          connection.lastError().message().toStdString().c_str());
            QDBusConnection::disconnectFromBus(bus_->connectionName);
            return false;
        }
        bus_->connection = connection;
    }
    if (!bus_->connection) {
        bus_->isManagerAnswering = false;
        return false;
    }
    // The question goes to the bus itself, not to systemd: NameHasOwner only looks the name up,
    // while a message sent to the name could make the bus try to start a service for it.
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    message.setArguments({kService});
    const QDBusMessage reply = bus_->connection->call(
        message, QDBus::Block, static_cast<int>(options_.callTimeout.count()));
    // A timeout, an error reply and a reply without arguments all count as "not answering".
    bus_->isManagerAnswering = reply.type() == QDBusMessage::ReplyMessage &&
                               !reply.arguments().isEmpty() &&
                               reply.arguments().constFirst().toBool();
    return bus_->isManagerAnswering;
}

std::filesystem::path SystemdUserServiceBackend::unitFilePath(const std::string& identifier) const
{
    return options_.configHome / "systemd" / "user" / (identifier + ".service");
}

bool SystemdUserServiceBackend::hasUnitFile(const std::string& identifier) const
{
    // A lookup that fails counts as "no unit file" and does not throw.
    std::error_code error;
    return std::filesystem::exists(unitFilePath(identifier), error);
}

// Puts the executable and its arguments into one ExecStart value. It uses no manager and writes
// nothing, so install() can reject an unusable path or display name before anything on disk
// changes.
std::optional<std::string> SystemdUserServiceBackend::unitFileText(const ExtensionService& service)
{
    std::vector<std::string> command{service.properties.executable.string()};
    command.insert(command.end(), service.arguments.begin(), service.arguments.end());
    const auto exec = systemdExecValue(command);
    if (!exec || !isWritableInServiceFile(service.displayName)) {
        return std::nullopt;
    }
    std::string text = "[Unit]\n";
    text += "Description=" + specifierEscaped(service.displayName) + "\n";
    // Once the program is gone (its package removed), the unit is skipped at
    // login instead of failing and being retried.
    text +=
        "ConditionFileIsExecutable=" + specifierEscaped(service.properties.executable.string()) +
        "\n";
    text += "\n[Service]\n"
            "Type=simple\n";
    text += "ExecStart=" + *exec + "\n";
    // on-failure restarts the program after a crash or an error status but leaves it stopped after
    // a clean exit. During the one-second pause the unit is in the "auto-restart" state, which
    // startFailure() reports as a failure.
    text += "Restart=on-failure\n"
            "RestartSec=1\n";
    // The record goes into the [Service] group because recordedInstallation() reads that group
    // back; the two have to stay in step.
    for (const auto& [key, value] : serviceRecordKeys(service.properties)) {
        text += key + "=" + value + "\n";
    }
    text += "\n[Install]\n"
            "WantedBy=default.target\n";
    return text;
}

std::optional<SystemExtensionProperties>
SystemdUserServiceBackend::recordedInstallation(const std::string& identifier)
{
    // The record comes from the file alone, so it can be read without a bus connection or a
    // running manager.
    const auto use = useChecker_.use();
    const auto keys = readKeyFileGroup(unitFilePath(identifier), "Service");
    if (!keys) {
        return std::nullopt;
    }
    return serviceRecordFromKeys(identifier, *keys);
}

// Compares the pid with the unit's MainPID, so only the main process counts as managed; a child
// that it forks has another pid and does not. Without a manager the answer is false.
bool SystemdUserServiceBackend::isManagedProcess(const std::string& identifier, pid_t pid)
{
    const auto use = useChecker_.use();
    if (!bus_->connection || !bus_->isManagerAnswering) {
        return false;
    }
    const auto path = unitPath(*bus_->connection, options_.callTimeout, identifier);
    if (!path) {
        return false;
    }
    const auto mainPid = property(*bus_->connection, options_.callTimeout, *path, kServiceInterface,
                                  QStringLiteral("MainPID"));
    return mainPid && mainPid->toUInt() == static_cast<unsigned>(pid);
}

// Success means that the start job was accepted, not that the program runs; the caller has to poll
// startFailure() for that. A failure after the file is written leaves the file, and possibly the
// enablement, in place, and the caller clears them with uninstall().
bool SystemdUserServiceBackend::install(const ExtensionService& service,
                                        SystemExtensionError* error)
{
    const auto use = useChecker_.use();
    const auto fail = [&](SystemExtensionError::Code code, std::string description) {
        logger().error("%s", description.c_str());
        if (error) {
            *error = {code, std::move(description)};
        }
        return false;
    };
    if (!bus_->connection || !bus_->isManagerAnswering) {
        return fail(SystemExtensionError::Code::ServiceManagerFailed,
                    "The user service manager is not reachable.");
    }
    const std::string& identifier = service.properties.bundleIdentifier;
    const auto text = unitFileText(service);
    if (!text) {
        return fail(SystemExtensionError::Code::InvalidExtension,
                    "The camera extension's path cannot be written into a service file: it must be "
                    "an absolute "
                    "path in valid UTF-8 without control characters.");
    }
    std::string message;
    // The file comes before the manager calls, because Reload makes the manager read what is on
    // disk at that moment.
    if (!writeFileAtomically(unitFilePath(identifier), *text, &message)) {
        return fail(SystemExtensionError::Code::FileSystemFailed,
                    "The camera extension's service file cannot be written: " + message);
    }
    auto& connection = *bus_->connection;
    const auto timeout = options_.callTimeout;
    // Without the reload the manager would go on using an earlier version of the unit, or not know
    // a new one.
    if (!callMethod(connection, timeout, kManagerPath, kManagerInterface, QStringLiteral("Reload"),
                    {}, &message)) {
        return fail(SystemExtensionError::Code::ServiceManagerFailed,
                    "The user service manager did not reload its units: " + message);
    }
    // Clears the failed state and the start-rate counter of an earlier run; otherwise the start
    // could be refused, or startFailure() could report the old failure. The result is ignored
    // because a unit that is not loaded has nothing to clear.
    callMethod(connection, timeout, kManagerPath, kManagerInterface,
               QStringLiteral("ResetFailedUnit"), {unitName(identifier)}, nullptr);
    // The flags are runtime = false, so the enablement survives a reboot, and force = true, so
    // links left by another unit file are replaced.
    if (!callMethod(connection, timeout, kManagerPath, kManagerInterface,
                    QStringLiteral("EnableUnitFiles"),
                    {QStringList{unitName(identifier)}, false, true}, &message)) {
        return fail(SystemExtensionError::Code::ServiceManagerFailed,
                    "The user service manager did not enable the camera extension: " + message);
    }
    // "replace" lets this job take the place of a conflicting one already queued. The reply
    // carries the path of the new job and does not wait for the job to finish.
    const auto job = callMethod(connection, timeout, kManagerPath, kManagerInterface,
                                QStringLiteral("StartUnit"),
                                {unitName(identifier), QStringLiteral("replace")}, &message);
    if (!job) {
        return fail(SystemExtensionError::Code::StartFailed,
                    "The user service manager did not start the camera extension: " + message);
    }
    // Replaces the job of an earlier install. A reply without arguments stores an empty path,
    // which startFailure() takes as "no job pending".
    bus_->startJobs[identifier] =
        job->arguments().isEmpty() ? QString()
                                   : job->arguments().constFirst().value<QDBusObjectPath>().path();
    logger().info("started %s through the user service manager",
                  unitName(identifier).toStdString().c_str());
    return true;
}

// Nothing means "no failure so far", which covers a unit that is still starting as well as one
// that runs. It is meant to be called repeatedly while the caller waits for the program to answer.
std::optional<SystemExtensionError>
SystemdUserServiceBackend::startFailure(const ExtensionService& service)
{
    const auto use = useChecker_.use();
    if (!bus_->connection || !bus_->isManagerAnswering) {
        return SystemExtensionError{SystemExtensionError::Code::ServiceManagerFailed,
                                    "The user service manager is not reachable."};
    }
    auto& connection = *bus_->connection;
    const auto timeout = options_.callTimeout;
    const std::string& identifier = service.properties.bundleIdentifier;

    // While the start job runs, the unit's state says nothing yet.
    const QString job = bus_->startJobs[identifier];
    // systemd drops the job object when the job ends, so a readable State means the job is still
    // pending. The job is read before the unit: the other way round, an "inactive" seen before the
    // start and a job that ended since would together look like a program that had stopped.
    const bool isJobPending =
        !job.isEmpty() &&
        property(connection, timeout, job, kJobInterface, QStringLiteral("State")).has_value();
    const auto path = unitPath(connection, timeout, identifier);
    if (!path) {
        if (isJobPending) {
            return std::nullopt;
        }
        return SystemExtensionError{SystemExtensionError::Code::StartFailed,
                                    "The camera extension's service is not loaded."};
    }
    const QString activeState =
        property(connection, timeout, *path, kUnitInterface, QStringLiteral("ActiveState"))
            .value_or(QVariant())
            .toString();
    const QString subState =
        property(connection, timeout, *path, kUnitInterface, QStringLiteral("SubState"))
            .value_or(QVariant())
            .toString();
    // "auto-restart" is the pause before a retry. Counting it as failed reports the first crash at
    // once, where ActiveState alone would still say "activating".
    const bool hasFailed =
        activeState == QLatin1StringView("failed") || subState == QLatin1StringView("auto-restart");
    // "inactive" is also the state before the start, so it means "ended" only once the job is
    // gone. A clean exit arrives here, as Restart=on-failure does not bring the program back.
    const bool hasEnded = activeState == QLatin1StringView("inactive") && !isJobPending;
    if (!hasFailed && !hasEnded) {
        return std::nullopt;
    }
    const QString result =
        property(connection, timeout, *path, kServiceInterface, QStringLiteral("Result"))
            .value_or(QVariant())
            .toString();
    const auto status =
        property(connection, timeout, *path, kServiceInterface, QStringLiteral("ExecMainStatus"));
    std::string description = "The camera extension's service ";
    description += hasFailed ? "failed to start" : "stopped right after it started";
    // A result of "exit-code" with status 1 gives "failed to start (exit-code, exit status 1)." A
    // result of "success" with status 0 adds nothing, and the sentence ends without brackets.
    std::string details;
    if (!result.isEmpty() && result != QLatin1StringView("success")) {
        details = result.toStdString();
    }
    if (status && status->toInt() != 0) {
        details += (details.empty() ? "" : ", ") + std::string("exit status ") +
                   std::to_string(status->toInt());
    }
    if (!details.empty()) {
        description += " (" + details + ")";
    }
    description += ".";
    return SystemExtensionError{SystemExtensionError::Code::StartFailed, description};
}

bool SystemdUserServiceBackend::uninstall(const std::string& identifier,
                                          SystemExtensionError* error)
{
    const auto use = useChecker_.use();
    const auto fail = [&](SystemExtensionError::Code code, std::string description) {
        logger().error("%s", description.c_str());
        if (error) {
            *error = {code, std::move(description)};
        }
        return false;
    };
    const auto file = unitFilePath(identifier);
    // Looked up before the removal below, because it also decides whether the manager has to
    // reload afterwards.
    const bool isInstalled = hasUnitFile(identifier);
    // Without a user manager there is nothing to stop; a unit file left from
    // a session that had one is removed all the same.
    const bool isManagerAnswering = bus_->connection && bus_->isManagerAnswering;
    if (isManagerAnswering) {
        auto& connection = *bus_->connection;
        const auto timeout = options_.callTimeout;
        std::string message;
        QString errorName;
        // A unit that the manager does not know is already stopped, so NoSuchUnit counts as
        // success. Any other error returns with the file still in place, so the call can be
        // repeated.
        if (!callMethod(connection, timeout, kManagerPath, kManagerInterface,
                        QStringLiteral("StopUnit"),
                        {unitName(identifier), QStringLiteral("replace")}, &message, &errorName) &&
            errorName != QLatin1StringView("org.freedesktop.systemd1.NoSuchUnit")) {
            return fail(SystemExtensionError::Code::StopFailed,
                        "The user service manager did not stop the camera extension: " + message);
        }
        // The links are removed while the unit file still exists. The flag is runtime = false, to
        // match how install() enabled the unit.
        if (isInstalled && !callMethod(connection, timeout, kManagerPath, kManagerInterface,
                                       QStringLiteral("DisableUnitFiles"),
                                       {QStringList{unitName(identifier)}, false}, &message)) {
            return fail(SystemExtensionError::Code::ServiceManagerFailed,
                        "The user service manager did not disable the camera extension: " +
                            message);
        }
        // The stored job belongs to the unit just stopped; a later startFailure() must not consult
        // it.
        bus_->startJobs.erase(identifier);
    }
    std::string message;
    if (!removeFileIfPresent(file, &message)) {
        return fail(SystemExtensionError::Code::FileSystemFailed,
                    "The camera extension's service file cannot be removed: " + message);
    }
    if (isManagerAnswering && isInstalled) {
        // Lets the manager forget the removed unit. Errors of this call and the next are ignored,
        // because the file is already gone and the uninstall has done its work.
        callMethod(*bus_->connection, options_.callTimeout, kManagerPath, kManagerInterface,
                   QStringLiteral("Reload"), {}, nullptr);
        callMethod(*bus_->connection, options_.callTimeout, kManagerPath, kManagerInterface,
                   QStringLiteral("ResetFailedUnit"), {unitName(identifier)}, nullptr);
    }
    return true;
}

} // namespace orvello::sysext
