#pragma once

#include "foundation/ThreadChecks.h"

#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace orvello {

// Keeps the application to one instance per user. The first instance holds
// a lock file and listens on a local socket in the user's runtime directory
// ($XDG_RUNTIME_DIR, which must be the user's own and private); a second
// instance finds the lock taken, asks the first over the socket to open its
// settings window, and exits. Connections from other users are refused
// (SO_PEERCRED), and a connection may send only the one short request.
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
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
    ThreadChecker ownerThread_;
};

} // namespace orvello
