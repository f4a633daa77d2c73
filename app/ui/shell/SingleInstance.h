#pragma once

#include "foundation/ThreadChecks.h"

#include <QLockFile>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace orvello {

// Keeps the application to one instance per user. The first instance holds
// a lock file and listens on a local socket in the user's runtime directory
// ($XDG_RUNTIME_DIR, which must be the user's own and private); a second
// instance finds the lock taken, asks the first over the socket to open its
// settings window, and exits. Connections from other users are refused
// (SO_PEERCRED), and a connection may send only one short request: reopen,
// or the question which camera the instance uses (`orvello --check` asks
// it), answered with one line.
//
// Thread-bound to the thread that creates it, the main thread in the
// application (the server runs on that thread's Qt event loop).
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Role {
        primary,     // this process is the instance; reopen requests arrive
        secondary,   // another instance runs and has been asked to reopen
        unavailable, // no runtime directory (unset or missing): run without the check
        refused,     // a runtime directory others may reach, or another user's: do not run
    };

    // `directory` empty means the user's runtime directory.
    explicit SingleInstance(QString identifier, QString directory = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    Role acquire();

    QString socketPath() const;
    QString lockPath() const;

    // The directory is usable: it exists, belongs to this user and only the
    // user may enter it.
    static bool isPrivateDirectory(const QString& path);

    // The answer to the camera question, made on this object's thread: one
    // line without its newline (a primary instance without it answers an
    // empty line).
    void setCameraAnswer(std::function<QByteArray()> answer);

    // Asks the running instance which camera it uses, waiting at most the
    // timeout; its answer line without the newline, or nothing when no
    // instance of this user answers. Blocks; any thread but the running
    // instance's own.
    static std::optional<QByteArray> askCamera(const QString& identifier, QString directory = {},
                                               int timeoutMilliseconds = 1000);

Q_SIGNALS:
    // A later launch of the application asked for the settings window.
    void reopenRequested();

private:
    bool listen();
    bool requestReopen();
    void accept();
    void read(QLocalSocket* socket);

    QString identifier_;
    QString directory_;
    std::function<QByteArray()> cameraAnswer_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
    ThreadChecker ownerThread_;
};

} // namespace orvello
