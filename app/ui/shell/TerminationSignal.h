#pragma once

#include <QObject>

class QSocketNotifier;

namespace orvello {

// Turns SIGTERM, SIGINT and SIGHUP (the session ending, Ctrl+C in a
// terminal) into an orderly quit of the Qt event loop, so the application
// stops its model and the camera as when the user chooses "Quit Orvello".
// The signal handler only writes a byte to a socket pair; the quit happens
// on the main thread.
//
// Thread-bound to the main thread. One per process.
class TerminationSignal final : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignal(QObject* parent = nullptr);
    ~TerminationSignal() override;

    bool isInstalled() const { return notifier_ != nullptr; }

Q_SIGNALS:
    void received();

private:
    void drain();

    QSocketNotifier* notifier_ = nullptr;
};

} // namespace orvello
