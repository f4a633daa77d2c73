#include "ui/shell/SingleInstance.h"

#include "foundation/Log.h"
#include "shared/CommonConfig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvello {

namespace {

const QByteArray kReopenRequest = QByteArrayLiteral("reopen\n");
const QByteArray kCameraRequest = QByteArrayLiteral("camera\n");
constexpr int kMaximumRequestBytes = 64;
constexpr qint64 kMaximumAnswerBytes = 512;
constexpr int kConnectAttempts = 20;
constexpr int kConnectPauseMilliseconds = 100;
constexpr int kRequestTimeoutMilliseconds = 2000;

const Logger& log()
{
    // Allocated and not deleted, so logging still works while other static objects are being
    // destroyed.
    static const Logger& logger =
        *new Logger(std::string(CommonConfig::appBundleId), "SingleInstance");
    return logger;
}

// The peer of a connected local socket is this user.
bool isSameUser(qintptr descriptor)
{
    // The kernel fills in these credentials, so they do not depend on anything the peer sends. If
    // they cannot be read in full, the peer counts as another user.
    struct ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (descriptor < 0 ||
        getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials)) {
        return false;
    }
    return credentials.uid == getuid();
}

QString userRuntimeDirectory()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    return runtime.isEmpty() ? QString() : QString::fromLocal8Bit(runtime);
}

} // namespace

SingleInstance::SingleInstance(QString identifier, QString directory, QObject* parent)
    : QObject(parent), identifier_(std::move(identifier)),
      directory_(directory.isEmpty() ? userRuntimeDirectory() : std::move(directory))
{
    ownerThread_.assertOnBoundThread();
}

// The socket is closed here, before the lock is released with the members, so a successor that
// gets the lock does not meet a server that is still listening.
SingleInstance::~SingleInstance()
{
    ownerThread_.assertOnBoundThread();
    if (server_) {
        server_->close();
    }
}

QString SingleInstance::socketPath() const
{
    ownerThread_.assertOnBoundThread();
    return directory_ + QLatin1Char('/') + identifier_ + QStringLiteral(".instance");
}

QString SingleInstance::lockPath() const
{
    ownerThread_.assertOnBoundThread();
    return directory_ + QLatin1Char('/') + identifier_ + QStringLiteral(".lock");
}

// lstat does not follow links, so a symbolic link fails even if it leads to a private directory.
// The mode must have no group or other bits: 0700 passes, while 0750 leaves 050 and fails.
bool SingleInstance::isPrivateDirectory(const QString& path)
{
    if (path.isEmpty()) {
        return false;
    }
    struct stat status {};
    if (lstat(QFile::encodeName(path).constData(), &status) != 0) {
        return false;
    }
    return S_ISDIR(status.st_mode) && status.st_uid == getuid() && (status.st_mode & 077) == 0;
}

SingleInstance::Role SingleInstance::acquire()
{
    ownerThread_.assertOnBoundThread();
    if (!isPrivateDirectory(directory_)) {
        // Separates the two failures. A path that exists but is not private means refused; an
        // empty or missing one means unavailable.
        struct stat status {};
        if (!directory_.isEmpty() &&
            lstat(QFile::encodeName(directory_).constData(), &status) == 0) {
            // Others could take the instance's lock or socket in our place.
            log().error("The runtime directory %s (XDG_RUNTIME_DIR) is not a private directory of "
                        "this user (owner %u, mode %03o; it must be this user's with mode 0700); "
                        "Orvello does not start",
                        qPrintable(directory_), unsigned(status.st_uid),
                        unsigned(status.st_mode & 07777));
            return Role::refused;
        }
        log().error("No private runtime directory (XDG_RUNTIME_DIR); running without the "
                    "one-instance check");
        return Role::unavailable;
    }
    lock_ = std::make_unique<QLockFile>(lockPath());
    lock_->setStaleLockTime(0); // the holder's process id decides
    // Does not wait: either the lock is free now or this launch becomes the secondary one.
    if (lock_->tryLock(0)) {
        // A failure to listen is only logged. This process still holds the lock and runs as
        // primary, but later launches cannot reach it.
        if (!listen()) {
            log().error("Cannot listen for reopen requests on %s", qPrintable(socketPath()));
        }
        return Role::primary;
    }
    if (!requestReopen()) {
        log().error("Another instance holds the lock but did not take the reopen request");
    }
    return Role::secondary;
}

bool SingleInstance::listen()
{
    ownerThread_.assertOnBoundThread();
    // We hold the lock, so a socket left at the path is a dead instance's.
    QLocalServer::removeServer(socketPath());
    server_ = new QLocalServer(this);
    // Limits access to the socket to this user, in addition to the check of each peer in accept().
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    server_->setMaxPendingConnections(4);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return server_->listen(socketPath());
}

bool SingleInstance::requestReopen()
{
    ownerThread_.assertOnBoundThread();
    // The first instance may be between taking the lock and listening.
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(kConnectPauseMilliseconds * 5)) {
            if (!isSameUser(socket.socketDescriptor())) {
                log().error("The instance socket belongs to another user");
                return false;
            }
            socket.write(kReopenRequest);
            // In the application this runs before the event loop starts, so the bytes have to be
            // pushed out by waiting here.
            const bool written = socket.waitForBytesWritten(kRequestTimeoutMilliseconds);
            socket.disconnectFromServer();
            return written;
        }
        QThread::msleep(kConnectPauseMilliseconds);
    }
    return false;
}

// One signal may stand for several connections, so the loop takes them until none is pending.
void SingleInstance::accept()
{
    ownerThread_.assertOnBoundThread();
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (!isSameUser(socket->socketDescriptor())) {
            log().error("Refused a reopen request from another user");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that sends nothing is dropped after a while.
        QTimer::singleShot(kRequestTimeoutMilliseconds, socket, [socket] { socket->abort(); });
        // Data that came in before readyRead was connected would not be announced again, so it is
        // read right away.
        if (socket->bytesAvailable() > 0) {
            read(socket);
        }
    }
}

void SingleInstance::setCameraAnswer(std::function<QByteArray()> answer)
{
    ownerThread_.assertOnBoundThread();
    cameraAnswer_ = std::move(answer);
}

std::optional<QByteArray> SingleInstance::askCamera(const QString& identifier, QString directory,
                                                    int timeoutMilliseconds)
{
    if (directory.isEmpty()) {
        directory = userRuntimeDirectory();
    }
    if (!isPrivateDirectory(directory)) {
        return std::nullopt;
    }
    QLocalSocket socket;
    socket.connectToServer(directory + QLatin1Char('/') + identifier + QStringLiteral(".instance"));
    if (!socket.waitForConnected(timeoutMilliseconds) || !isSameUser(socket.socketDescriptor())) {
        return std::nullopt;
    }
    socket.write(kCameraRequest);
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    while (!answer.contains('\n') && answer.size() < kMaximumAnswerBytes) {
        const qint64 left = timeoutMilliseconds - timer.elapsed();
        if (left <= 0 || !socket.waitForReadyRead(int(left))) {
            break;
        }
        answer += socket.read(kMaximumAnswerBytes - answer.size());
    }
    socket.abort();
    const auto end = answer.indexOf('\n');
    if (end < 0) {
        return std::nullopt;
    }
    return answer.left(end);
}

void SingleInstance::read(QLocalSocket* socket)
{
    ownerThread_.assertOnBoundThread();
    QByteArray request = socket->property("request").toByteArray();
    request += socket->read(kMaximumRequestBytes - request.size());
    if (request == kReopenRequest) {
        socket->setProperty("request", QByteArray());
        socket->disconnectFromServer();
        Q_EMIT reopenRequested();
        return;
    }
    if (request == kCameraRequest) {
        socket->setProperty("request", QByteArray());
        QByteArray answer = cameraAnswer_ ? cameraAnswer_() : QByteArray();
        answer.replace('\n', ' ');
        socket->write(answer.left(kMaximumAnswerBytes - 1) + '\n');
        // Closes once the answer is written.
        socket->disconnectFromServer();
        return;
    }
    if (request.size() >= kMaximumRequestBytes || request.contains('\n') ||
        (!kReopenRequest.startsWith(request) && !kCameraRequest.startsWith(request))) {
        socket->abort();
        return;
    }
    socket->setProperty("request", request);
}

} // namespace orvello
