// A stand-in for the systemd user manager on a private session bus, for the
// tests of the systemd path: answers the Manager calls the extension
// manager makes as org.freedesktop.systemd1 does, and runs the units it is
// asked to start, from their ExecStart= line as systemd reads it.
//
//   orvello-fake-systemd --address BUS --config-home DIR --log FILE
//
// Units are read from DIR/systemd/user/ at Reload, as systemd reads them at
// daemon-reload: a unit written after the last Reload is unknown. Every call
// is appended to the log as one line ("StartUnit io.orvello.X.service"), and
// "ready" once the name is owned. Jobs finish at once; a unit's process that
// exits makes the unit inactive (status 0) or failed.

#include "ExecLineParsers.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTimer>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare this. The units started below inherit this process's
// environment through it.
extern char** environ;

// One entry of the change list in the replies to EnableUnitFiles and DisableUnitFiles, sent over
// D-Bus as a structure of three strings.
struct UnitFileChange {
    QString type;
    QString file;
    QString destination;
};
// Lets a QVariant hold the type. Sending it over D-Bus also needs the registration in main().
Q_DECLARE_METATYPE(UnitFileChange)

QDBusArgument& operator<<(QDBusArgument& argument, const UnitFileChange& change)
{
    // The begin and end calls make the three strings one structure instead of three separate
    // values. The order of the fields must match the reading operator below.
    argument.beginStructure();
    argument << change.type << change.file << change.destination;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, UnitFileChange& change)
{
    // Registering the type with QtDBus requires this operator as well as the writing one.
    argument.beginStructure();
    argument >> change.type >> change.file >> change.destination;
    argument.endStructure();
    return argument;
}

namespace {

const QString kRoot = QStringLiteral("/org/freedesktop/systemd1");
const QString kUnitPrefix = QStringLiteral("/org/freedesktop/systemd1/unit/");

// Written by the SIGTERM handler and polled by the timer in main(). A volatile sig_atomic_t is a
// type that a signal handler may portably write.
volatile std::sig_atomic_t isTerminationRequested = 0;

// What is known of one unit file. pid is above zero from a successful spawn until the process is
// reaped. The state fields may lag behind the process, since refresh() brings them up to date only
// when a call needs them.
struct Unit {
    std::string execStart; // as read at the last Reload
    bool isLoaded = false; // started at least once
    bool isEnabled = false;
    pid_t pid = 0;
    std::string activeState = "inactive";
    std::string subState = "dead";
    std::string result = "success";
    int execMainStatus = 0;
};

// D-Bus path elements allow only letters, digits and underscores, so every other byte becomes '_'
// and two hex digits: "a.service" ends up as "a_2eservice". The underscore is escaped too, as
// "_5f", which keeps different names from sharing a path.
QString objectPathFor(const std::string& name)
{
    QString path = kUnitPrefix;
    for (char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            path += QLatin1Char(c);
        } else {
            path +=
                QStringLiteral("_%1").arg(static_cast<unsigned char>(c), 2, 16, QLatin1Char('0'));
        }
    }
    return path;
}

// Serves the manager object and every unit path below it from one virtual object. handleMessage()
// dispatches on interface, path and member, changes the entry in units_, and sends the reply
// itself. Units are looked up by file name in Manager calls and by object path in property reads.
// It all runs on the event loop's thread, so units_ needs no lock.
class FakeSystemd final : public QDBusVirtualObject {
public:
    FakeSystemd(std::filesystem::path configHome, std::filesystem::path logPath)
        : unitDirectory_(std::move(configHome) / "systemd" / "user"), logPath_(std::move(logPath))
    {
    }

    void log(const std::string& line)
    {
        // The file is opened, flushed and closed for each line, so another process can read the
        // line at once. Manager calls are logged before they are answered, so a caller that has
        // its reply will find the line.
        std::ofstream(logPath_, std::ios::app) << line << std::endl;
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString member = message.member();
        const QList<QVariant> arguments = message.arguments();
        // Both helpers return true, the value that tells QtDBus the message was handled, so a
        // branch can answer and leave in one statement.
        const auto reply = [&](const QList<QVariant>& values) {
            connection.send(message.createReply(values));
            return true;
        };
        const auto error = [&](const char* name, const QString& text) {
            connection.send(message.createErrorReply(QString::fromLatin1(name), text));
            return true;
        };
        // StartUnit and its like pass a string, the enabling calls a list of strings, of which
        // only the first is used. No argument or an empty list gives an empty name.
        const auto firstName = [&]() -> std::string {
            if (arguments.isEmpty()) {
                return {};
            }
            // A QString can convert to a QStringList as well, so the type itself must be compared
            // to tell the two apart.
            if (arguments.first().canConvert<QStringList>() &&
                arguments.first().metaType() != QMetaType::fromType<QString>()) {
                const QStringList names = arguments.first().toStringList();
                return names.isEmpty() ? std::string() : names.first().toStdString();
            }
            return arguments.first().toString().toStdString();
        };

        // Has to come before the path check below, because unit properties are read on the unit's
        // own path and not on the root.
        if (message.interface() == QLatin1StringView("org.freedesktop.DBus.Properties") &&
            member == QLatin1StringView("Get")) {
            return getProperty(message, connection);
        }
        // With false, QtDBus answers the caller with an error of its own.
        if (message.path() != kRoot ||
            message.interface() != QLatin1StringView("org.freedesktop.systemd1.Manager")) {
            return false;
        }
        const std::string name = firstName();
        if (member == QLatin1StringView("Reload")) {
            log("Reload");
            reload();
            return reply({});
        }
        if (member == QLatin1StringView("ResetFailedUnit")) {
            log("ResetFailedUnit " + name);
            // Only a failed unit changes. An unknown name gets the same empty reply, so callers
            // may reset without checking first.
            if (auto* unit = find(name); unit && unit->activeState == "failed") {
                unit->activeState = "inactive";
                unit->subState = "dead";
            }
            return reply({});
        }
        if (member == QLatin1StringView("EnableUnitFiles")) {
            log("EnableUnitFiles " + name);
            auto* unit = find(name);
            if (!unit) {
                return error("org.freedesktop.DBus.Error.FileNotFound",
                             QStringLiteral("No such unit file"));
            }
            unit->isEnabled = true;
            // Must be this exact list type, as it is registered in main(); the reply is a boolean
            // followed by the list.
            const QList<UnitFileChange> changes{
                {QStringLiteral("symlink"), QStringLiteral("default.target.wants"),
                 QString::fromStdString((unitDirectory_ / name).string())}};
            return reply({true, QVariant::fromValue(changes)});
        }
        if (member == QLatin1StringView("DisableUnitFiles")) {
            log("DisableUnitFiles " + name);
            // Disabling an unknown unit is no error, unlike enabling one.
            if (auto* unit = find(name)) {
                unit->isEnabled = false;
            }
            // The empty list still carries its element type, which D-Bus needs for the signature
            // of the array.
            return reply({QVariant::fromValue(QList<UnitFileChange>{})});
        }
        if (member == QLatin1StringView("StartUnit")) {
            log("StartUnit " + name);
            auto* unit = find(name);
            if (!unit) {
                return error("org.freedesktop.systemd1.NoSuchUnit",
                             QStringLiteral("Unit not found."));
            }
            start(*unit);
            // A job path comes back even when the process could not be started. The caller learns
            // of that from the unit's ActiveState and Result.
            return reply({QVariant::fromValue(
                QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/%1").arg(++jobs_)))});
        }
        if (member == QLatin1StringView("StopUnit")) {
            log("StopUnit " + name);
            auto* unit = find(name);
            // A unit that was read at Reload but never started counts as not loaded and gets the
            // same error as an unknown one.
            if (!unit || !unit->isLoaded) {
                return error("org.freedesktop.systemd1.NoSuchUnit",
                             QStringLiteral("Unit not loaded."));
            }
            stop(*unit);
            return reply({QVariant::fromValue(
                QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/%1").arg(++jobs_)))});
        }
        if (member == QLatin1StringView("GetUnit")) {
            auto* unit = find(name);
            if (!unit || !unit->isLoaded) {
                return error("org.freedesktop.systemd1.NoSuchUnit",
                             QStringLiteral("Unit not loaded."));
            }
            return reply({QVariant::fromValue(QDBusObjectPath(objectPathFor(name)))});
        }
        return false;
    }

    // Used on shutdown. The units run in process groups of their own, so a signal to this
    // process's group would not end them.
    void stopAll()
    {
        for (auto& [name, unit] : units_) {
            stop(unit);
        }
    }

private:
    // The pointer stays valid while other units come and go, since map nodes do not move. Only
    // reload() erases entries.
    Unit* find(const std::string& name)
    {
        const auto found = units_.find(name);
        return found == units_.end() ? nullptr : &found->second;
    }

    void reload()
    {
        std::error_code error;
        // Emptying every command first marks the units whose file has vanished: the scan below
        // fills in only those still there.
        for (auto& [name, unit] : units_) {
            unit.execStart.clear();
        }
        // With the error code, a missing directory yields no entries instead of an exception.
        for (const auto& entry : std::filesystem::directory_iterator(unitDirectory_, error)) {
            std::ifstream file(entry.path());
            std::string line;
            std::string execStart;
            while (std::getline(file, line)) {
                // Matches only at the start of the line, and 10 is the length of "ExecStart=". If
                // there are several such lines, the last one counts.
                if (line.rfind("ExecStart=", 0) == 0) {
                    execStart = line.substr(10);
                }
            }
            // Replaces the command alone, so a unit that is already known keeps its pid, state and
            // enabled flag across a Reload.
            units_[entry.path().filename().string()].execStart = execStart;
        }
        // A unit whose file is gone and that does not run is forgotten.
        for (auto it = units_.begin(); it != units_.end();) {
            // erase() returns the next element, because the erased iterator can no longer be
            // advanced.
            it = it->second.execStart.empty() && it->second.pid == 0 ? units_.erase(it)
                                                                     : std::next(it);
        }
    }

    // Nothing watches for processes that end. start(), stop() and getProperty() call this first,
    // so an exit is noticed at the next such call.
    void refresh(Unit& unit)
    {
        if (unit.pid <= 0) {
            return;
        }
        int status = 0;
        // WNOHANG makes waitpid return 0 while the process still runs, and the unit then stays as
        // it is.
        if (::waitpid(unit.pid, &status, WNOHANG) != unit.pid) {
            return;
        }
        // Reaping frees the pid for reuse by the system, so it must not be waited for or signalled
        // again.
        unit.pid = 0;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            unit.activeState = "inactive";
            unit.subState = "dead";
        } else {
            unit.activeState = "failed";
            unit.subState = "failed";
            // A process that exits with 3 gives "exit-code" and 3; one killed by SIGKILL gives
            // "signal" and 9.
            unit.result = WIFEXITED(status) ? "exit-code" : "signal";
            unit.execMainStatus = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
        }
    }

    void start(Unit& unit)
    {
        // Without this, a process that has already ended would still count as running and the unit
        // would not start again.
        refresh(unit);
        // Set before anything can fail, so a unit that failed to start can still be found by
        // GetUnit and asked for its state.
        unit.isLoaded = true;
        if (unit.pid > 0) {
            return;
        }
        // Also gives nothing for an empty command, as a file without an ExecStart= line has.
        const auto command = orvello::sysext::testing::parseSystemdExec(unit.execStart);
        if (!command) {
            log("unreadable ExecStart: " + unit.execStart);
            unit.activeState = "failed";
            unit.subState = "failed";
            unit.result = "resources";
            return;
        }
        // argv needs writable strings, and its pointers lead into these words. The vector must
        // stay unchanged until the spawn is done.
        std::vector<std::string> words = *command;
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Group 0 makes the child the leader of a new group whose id is its own pid. stop() relies
        // on this when it signals -pid.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        pid_t pid = 0;
        // No PATH search takes place, which suits the absolute path the parser insists on. The
        // error number is the return value, not errno.
        const int result = ::posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        if (result != 0) {
            unit.activeState = "failed";
            unit.subState = "failed";
            unit.result = "exit-code";
            unit.execMainStatus = 203; // systemd's EXIT_EXEC
            return;
        }
        unit.pid = pid;
        unit.activeState = "active";
        unit.subState = "running";
        unit.result = "success";
        unit.execMainStatus = 0;
    }

    void stop(Unit& unit)
    {
        refresh(unit);
        // The negative pid addresses the whole process group, so helpers the unit has started get
        // the signal as well.
        if (unit.pid > 0) {
            ::kill(-unit.pid, SIGTERM);
            // Polls every 20 ms, at most 250 times, so about 5 seconds. After some 3 seconds (i ==
            // 150) the group gets SIGKILL. No other call is answered meanwhile.
            for (int i = 0; i < 250 && ::waitpid(unit.pid, nullptr, WNOHANG) != unit.pid; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (i == 150) {
                    ::kill(-unit.pid, SIGKILL);
                }
            }
            unit.pid = 0;
        }
        // Applies to a failed unit too: stopping it makes it inactive, while result and
        // execMainStatus keep their values.
        unit.activeState = "inactive";
        unit.subState = "dead";
    }

    bool getProperty(const QDBusMessage& message, const QDBusConnection& connection)
    {
        const QList<QVariant> arguments = message.arguments();
        // Get passes the interface and then the property name. value(1) gives an empty variant if
        // the name is absent, which matches no property.
        const QString property = arguments.value(1).toString();
        const auto reply = [&](const QVariant& value) {
            // The reply to Get is a D-Bus variant, so the value needs this extra wrapping.
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        };
        if (message.path() == kRoot) {
            if (property == QLatin1StringView("Version")) {
                return reply(QStringLiteral("fake"));
            }
            return false;
        }
        for (auto& [name, unit] : units_) {
            // Encodes each name and compares, so no path has to be decoded. A unit that was never
            // started is passed over and ends in the UnknownObject error.
            if (objectPathFor(name) != message.path() || !unit.isLoaded) {
                continue;
            }
            refresh(unit);
            if (property == QLatin1StringView("ActiveState")) {
                return reply(QString::fromStdString(unit.activeState));
            }
            if (property == QLatin1StringView("SubState")) {
                return reply(QString::fromStdString(unit.subState));
            }
            if (property == QLatin1StringView("Result")) {
                return reply(QString::fromStdString(unit.result));
            }
            if (property == QLatin1StringView("ExecMainStatus")) {
                return reply(unit.execMainStatus);
            }
            if (property == QLatin1StringView("MainPID")) {
                // MainPID is unsigned on the bus while ExecMainStatus is a signed int. It is 0
                // once the process has been reaped.
                return reply(static_cast<uint>(unit.pid));
            }
            return false;
        }
        // Jobs finish at once, so job objects are never there.
        connection.send(
            message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                                     QStringLiteral("Unknown object ") + message.path()));
        return true;
    }

    std::filesystem::path unitDirectory_;
    std::filesystem::path logPath_;
    // Keyed by file name with its suffix, such as "a.service", the form in which callers name
    // units.
    std::map<std::string, Unit> units_;
    // Number of the last job handed out, shared by starts and stops. The first job is 1.
    int jobs_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QString address;
    std::filesystem::path configHome;
    std::filesystem::path logPath;
    // Options come in pairs. An unknown option is skipped with its value, and a last option
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--address") {
            address = QString::fromLocal8Bit(argv[i + 1]);
        } else if (option == "--config-home") {
            configHome = argv[i + 1];
        } else if (option == "--log") {
            logPath = argv[i + 1];
        }
    }
    if (address.isEmpty() || configHome.empty() || logPath.empty()) {
        return 64;
    }
    // Has to happen before the first reply that carries the type, or QtDBus cannot marshal it.
    qDBusRegisterMetaType<UnitFileChange>();
    qDBusRegisterMetaType<QList<UnitFileChange>>();

    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("fake-systemd"));
    if (!bus.isConnected()) {
        return 2;
    }
    FakeSystemd fake(configHome, logPath);
    // SubPath brings in the calls to unit paths below the root. The object is registered before
    // the name, so a client that sees the name appear also finds the object.
    if (!bus.registerVirtualObject(kRoot, &fake, QDBusConnection::SubPath) ||
        !bus.registerService(QStringLiteral("org.freedesktop.systemd1"))) {
        return 3;
    }

    struct sigaction action {};
    // Stopping units and quitting Qt are not allowed in a signal handler, so it only sets the flag
    // and the timer does the work within about 50 ms.
    action.sa_handler = [](int) {
        isTerminationRequested = 1;
    };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (isTerminationRequested) {
            fake.stopAll();
            QCoreApplication::quit();
        }
    });
    watch.start(50);

    // Written last, when the name is owned and SIGTERM is handled. Calls that arrive before exec()
    // wait for the event loop.
    fake.log("ready");
    return application.exec();
}
