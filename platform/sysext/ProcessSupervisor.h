#pragma once

#include "foundation/Mutex.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace orvello::sysext {

// Keeps one program running: starts it in a process group of its own and,
// when it crashes (ends by a signal or with a non-zero exit status), starts
// it again after a back-off that doubles with every quick failure. A clean
// end (exit status 0, or SIGTERM, SIGINT, SIGHUP or SIGPIPE: it was told to
// stop) ends the supervision.
//
// Thread-safe. The supervisor watches the process on a thread of its own.
// Destroying it stops watching but leaves the process running: the camera
// extension outlives the application that started it.
class ProcessSupervisor {
public:
    struct Options {
        std::filesystem::path executable;
        std::vector<std::string> arguments;
        std::chrono::milliseconds initialBackoff{500};
        std::chrono::milliseconds maximumBackoff{30'000};
        // A run at least this long counts as healthy and resets the back-off.
        std::chrono::milliseconds stableRunTime{10'000};
        // How long stop() waits after SIGTERM before it sends SIGKILL.
        std::chrono::milliseconds stopTimeout{3'000};
    };

    struct Status {
        bool isSupervising = false;
        std::optional<pid_t> pid; // the instance running now
        int launchCount = 0;      // since the last start()
        int exitCount = 0;        // since the last start()
        std::optional<int> lastWaitStatus;
    };

    ProcessSupervisor();
    ~ProcessSupervisor();
    ProcessSupervisor(const ProcessSupervisor&) = delete;
    ProcessSupervisor& operator=(const ProcessSupervisor&) = delete;

    // Starts the program and supervises it. The first start happens before
    // this returns, so a program that cannot be started at all fails here,
    // with a message. Fails too while already supervising.
    bool start(Options options, std::string* error);

    // Ends the supervision and the program's process group (SIGTERM, then
    // SIGKILL after the stop timeout); returns once the process is gone.
    // Does nothing when not supervising.
    void stop();

    Status status() const;
    std::filesystem::path executable() const;

private:
    enum class Command { None, Stop, Detach };

    void watch(pid_t pid);
    void wake() const;
    void finishWatching() REQUIRES(controlLock_);

    Mutex controlLock_ ACQUIRED_BEFORE(stateLock_); // serialises start(), stop() and destruction
    mutable Mutex stateLock_;
    Options options_ GUARDED_BY(stateLock_); // read by the watcher
    Status status_ GUARDED_BY(stateLock_);
    Command command_ GUARDED_BY(stateLock_) = Command::None;
    int wakeFd_ = -1;
    std::thread watcher_ GUARDED_BY(controlLock_);
};

} // namespace orvello::sysext
