// The real CameraPortalProbe: the Camera interface's properties read from
// the desktop portal on the session bus. Reading them starts the portal if
// it is activatable and not yet running.

#include "systemcheck/SystemProbes.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <atomic>

namespace orvello::systemcheck {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kCameraInterface = QStringLiteral("org.freedesktop.portal.Camera");

// Properties.Get on the camera interface; the reply, or the error.
QDBusMessage cameraProperty(QDBusConnection& bus, const QString& name,
                            std::chrono::milliseconds timeout)
{
    auto call = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << kCameraInterface << name;
    return bus.call(call, QDBus::Block, int(timeout.count()));
}

QVariant replyValue(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
}

class DBusCameraPortalProbe final : public CameraPortalProbe {
public:
    CameraPortalAnswer query(std::chrono::milliseconds timeout) override
    {
        CameraPortalAnswer answer;
        // A connection of its own, so that the check works on any thread
        // and leaves the application's connection alone.
        static std::atomic<unsigned> connectionNumber{0};
        const QString name =
            QStringLiteral("io.orvello.systemcheck.") + QString::number(++connectionNumber);
        {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
            if (!bus.isConnected()) {
                answer.failure = bus.lastError().message().toStdString();
                QDBusConnection::disconnectFromBus(name);
                return answer;
            }
            answer.hasSessionBus = true;
            const auto version = cameraProperty(bus, QStringLiteral("version"), timeout);
            if (version.type() == QDBusMessage::ErrorMessage) {
                const QString error = version.errorName();
                if (error == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
                    error == QStringLiteral("org.freedesktop.DBus.Error.NoReply") ||
                    error == QStringLiteral("org.freedesktop.DBus.Error.TimedOut") ||
                    error == QStringLiteral("org.freedesktop.DBus.Error.Spawn.ChildExited") ||
                    error.startsWith(QStringLiteral("org.freedesktop.DBus.Error.Spawn"))) {
                    answer.failure = QString(error + QStringLiteral(": ") + version.errorMessage())
                                         .toStdString();
                } else {
                    // The portal answers, without the interface.
                    answer.isDesktopPresent = true;
                    answer.failure = error.toStdString();
                }
            } else {
                answer.isDesktopPresent = true;
                answer.hasCameraInterface = true;
                bool isNumber = false;
                const auto number = replyValue(version).toUInt(&isNumber);
                if (isNumber) {
                    answer.version = number;
                }
                const auto present =
                    replyValue(cameraProperty(bus, QStringLiteral("IsCameraPresent"), timeout));
                if (present.isValid()) {
                    answer.isCameraPresent = present.toBool();
                }
            }
        }
        QDBusConnection::disconnectFromBus(name);
        return answer;
    }
};

} // namespace

std::unique_ptr<CameraPortalProbe> CameraPortalProbe::system()
{
    return std::make_unique<DBusCameraPortalProbe>();
}

} // namespace orvello::systemcheck
