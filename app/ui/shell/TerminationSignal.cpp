/*
 * Carries termination signals out of the signal handler and into the Qt event loop. The handler
 * writes to one end of a socket pair, a notifier wakes the main thread at the other end, and
 * drain() empties it and emits received(). The pair is global to the process because a signal
 * handler gets no object to work on.
 */
#include "ui/shell/TerminationSignal.h"

#include "dispatch/QueueChecks.h"
#include "foundation/Log.h"
#include "shared/CommonConfig.h"

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvello {

namespace {

constexpr std::array kSignals = {SIGTERM, SIGINT, SIGHUP};

// [0] is written by the handler, [1] read on the main thread.
int signalSockets[2] = {-1, -1};

void handleSignal(int)
{
    // The handler can interrupt code that is about to look at errno, so the value is put back.
    const int savedErrno = errno;
    const char byte = 1;
    // If the buffer is full the byte is lost without effect, since the unread ones already wake
    // the main thread.
    [[maybe_unused]] const ssize_t written = ::write(signalSockets[0], &byte, 1);
    errno = savedErrno;
}

const Logger& log()
{
    static const Logger& logger =
        *new Logger(std::string(CommonConfig::appBundleId), "Termination");
    return logger;
}

} // namespace

TerminationSignal::TerminationSignal(QObject* parent) : QObject(parent)
{
    dispatch::assertOnMainQueue();
    // A second object gets no notifier, so its destructor leaves the first one's handlers and
    // sockets alone.
    if (signalSockets[0] >= 0) {
        log().error("The termination signals are already handled");
        return;
    }
    // Non-blocking at both ends: the handler cannot get stuck in write, and the loop in drain()
    // stops once the socket is empty.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalSockets) != 0) {
        log().error("Cannot create the signal socket pair: errno %d", errno);
        signalSockets[0] = signalSockets[1] = -1;
        return;
    }
    struct sigaction action {};
    action.sa_handler = handleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : kSignals) {
        ::sigaction(number, &action, nullptr);
    }
    notifier_ = new QSocketNotifier(signalSockets[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignal::drain);
}

TerminationSignal::~TerminationSignal()
{
    dispatch::assertOnMainQueue();
    if (!notifier_) {
        return;
    }
    // The default handling returns before the sockets close, so that no handler writes to a closed
    // or reused descriptor.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : kSignals) {
        ::sigaction(number, &action, nullptr);
    }
    ::close(signalSockets[0]);
    ::close(signalSockets[1]);
    signalSockets[0] = signalSockets[1] = -1;
}

// Several signals that arrive close together are read in one go and lead to a single received().
void TerminationSignal::drain()
{
    dispatch::assertOnMainQueue();
    char bytes[16];
    while (::read(signalSockets[1], bytes, sizeof(bytes)) > 0) {
    }
    Q_EMIT received();
}

} // namespace orvello
