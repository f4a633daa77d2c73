/*
 * Runs one program and restarts it after crashes, using a watcher thread for each successful
 * start(). The watcher sleeps in poll() on an event descriptor and the program's pidfd, and then
 * reads command_ or collects the process. stop() and the destructor set command_, write to the
 * descriptor and join the thread. controlLock_ is held across that join, while stateLock_ covers
 * the data shared with the watcher and must be free during it.
 */
#include "sysext/ProcessSupervisor.h"

#include "foundation/Log.h"
#include "foundation/Mutex.h"
#include "sysext/ProcessControl.h"

#include <algorithm>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvello::sysext {

namespace {

using Clock = std::chrono::steady_clock;

const Logger& logger()
{
    static const Logger& instance = *new Logger("io.orvello.sysext", "ProcessSupervisor");
    return instance;
}

// Exit status 0, or the signals that ask a program to end (as systemd counts
// them for Restart=on-failure): the program was told to stop, it did not
// crash.
bool isCleanEnd(int waitStatus)
{
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus) == 0;
    }
    if (WIFSIGNALED(waitStatus)) {
        const int number = WTERMSIG(waitStatus);
        return number == SIGTERM || number == SIGINT || number == SIGHUP || number == SIGPIPE;
    }
    return false;
}

} // namespace

// Non-blocking, so that finishWatching() can drain the descriptor even when nobody has written to
// it.
ProcessSupervisor::ProcessSupervisor() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

ProcessSupervisor::~ProcessSupervisor()
{
    MutexLock control(controlLock_);
    {
        MutexLock lock(stateLock_);
        command_ = Command::Detach;
    }
    // The watcher has to be joined before the descriptor is closed, because it still polls it.
    wake();
    finishWatching();
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

void ProcessSupervisor::wake() const
{
    // The counter stays readable until it is drained, so a wake-up sent before the watcher reaches
    // poll() isn't lost.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

// Must not be called with stateLock_ held, since the watcher may need that lock to finish. The
// descriptor is drained after the join: the watcher doesn't read it, so a leftover count would
// make the next watcher's poll() return at once every time.
void ProcessSupervisor::finishWatching()
{
    if (watcher_.joinable()) {
        watcher_.join();
    }
    std::uint64_t drained = 0;
    [[maybe_unused]] const auto count = ::read(wakeFd_, &drained, sizeof drained);
}

bool ProcessSupervisor::start(Options options, std::string* error)
{
    MutexLock control(controlLock_);
    {
        MutexLock lock(stateLock_);
        if (status_.isSupervising) {
            if (error) {
                *error = "it is already running";
            }
            return false;
        }
    }
    // A watcher that ended by itself (a clean exit) is collected first.
    finishWatching();
    if (wakeFd_ < 0) {
        if (error) {
            *error = "no event descriptor for the supervisor";
        }
        return false;
    }
    std::optional<pid_t> pid;
    std::filesystem::path executable;
    {
        // Spawned under the state lock, so nobody who already sees the new
        // program (its socket answering) reads a status without its pid.
        MutexLock lock(stateLock_);
        pid = spawnInOwnProcessGroup(options.executable, options.arguments, error);
        if (!pid) {
            return false;
        }
        // Copied for the log line below, because options is moved from on the next line.
        executable = options.executable;
        options_ = std::move(options);
        // Clears a Stop left by an earlier stop(), which would otherwise end the new watcher in
        // its first round.
        command_ = Command::None;
        status_ = Status{};
        status_.isSupervising = true;
        status_.pid = *pid;
        status_.launchCount = 1;
    }
    logger().info("started %s (pid %d)", executable.c_str(), int(*pid));
    watcher_ = std::thread([this, first = *pid] { watch(first); });
    return true;
}

void ProcessSupervisor::stop()
{
    MutexLock control(controlLock_);
    {
        MutexLock lock(stateLock_);
        // Tests the thread and not isSupervising, so a watcher that ended by itself is joined here
        // too.
        if (!watcher_.joinable()) {
            return;
        }
        command_ = Command::Stop;
    }
    wake();
    finishWatching();
}

ProcessSupervisor::Status ProcessSupervisor::status() const
{
    MutexLock lock(stateLock_);
    return status_;
}

std::filesystem::path ProcessSupervisor::executable() const
{
    MutexLock lock(stateLock_);
    return options_.executable;
}

// Works on its own copy of the options, so it can wait and log without the lock. The copy can't
// become outdated, because start() joins the old watcher before it stores new options. pid is 0
// while no process is running.
void ProcessSupervisor::watch(pid_t firstPid)
{
    Options options;
    {
        MutexLock lock(stateLock_);
        options = options_;
    }
    pid_t pid = firstPid;
    int handle = openProcessHandle(pid);
    auto launchedAt = Clock::now();
    auto backoff = options.initialBackoff;
    // When the next start is due, while one is pending.
    bool isRestartPending = false;
    Clock::time_point restartAt{};

    const auto closeHandle = [&] {
        if (handle >= 0) {
            ::close(handle);
            handle = -1;
        }
    };

    for (;;) {
        // With a pidfd and no restart pending, the thread sleeps until the program ends or wake()
        // is called.
        int timeout = -1;
        if (isRestartPending) {
            timeout = static_cast<int>(std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(restartAt - Clock::now())
                       .count()));
        } else if (pid > 0 && handle < 0) {
            timeout = 50; // no pidfd: look every 50 ms
        }
        // poll() skips negative descriptors, so a missing handle needs no special case. Its result
        // isn't used, because each round checks the command, the process and the restart time
        // anew.
        pollfd entries[2] = {{wakeFd_, POLLIN, 0}, {pid > 0 ? handle : -1, POLLIN, 0}};
        ::poll(entries, 2, timeout);

        Command command;
        {
            MutexLock lock(stateLock_);
            command = command_;
        }
        if (command == Command::Detach) {
            break;
        }
        // If a restart is pending there is no process, so only the status is updated and the
        // planned start is dropped.
        if (command == Command::Stop) {
            int waitStatus = 0;
            if (pid > 0) {
                // The group id is the leader's pid, which stays ours until
                // the leader is collected.
                ::kill(-pid, SIGTERM);
                if (!waitForChild(pid, handle, options.stopTimeout, &waitStatus)) {
                    logger().error("%s did not end within %lld ms; killing it",
                                   options.executable.c_str(),
                                   static_cast<long long>(options.stopTimeout.count()));
                    ::kill(-pid, SIGKILL);
                    waitForChild(pid, handle, std::chrono::seconds(5), &waitStatus);
                }
            }
            // Taken only after the waits, so status() isn't held up while the program is ending.
            MutexLock lock(stateLock_);
            status_.isSupervising = false;
            status_.pid.reset();
            break;
        }

        if (pid > 0) {
            int waitStatus = 0;
            // A timeout of 0 only checks. If the process turns out not to be a child any more,
            // waitForChild() stores 0, which counts as a clean end and finishes the supervision.
            if (waitForChild(pid, handle, std::chrono::milliseconds(0), &waitStatus)) {
                closeHandle();
                pid = 0;
                const bool isCleanExit = isCleanEnd(waitStatus);
                {
                    MutexLock lock(stateLock_);
                    status_.pid.reset();
                    ++status_.exitCount;
                    status_.lastWaitStatus = waitStatus;
                    if (isCleanExit) {
                        status_.isSupervising = false;
                    }
                }
                if (isCleanExit) {
                    logger().info("%s ended with %s", options.executable.c_str(),
                                  describeWaitStatus(waitStatus).c_str());
                    break;
                }
                // With the defaults, quick crashes are followed by waits of 500, 1000, 2000, 4000,
                // 8000 and 16000 ms, then 30000 ms, because 32000 is over the maximum. A crash
                // after a run of 12 s starts again at 500 ms.
                if (Clock::now() - launchedAt >= options.stableRunTime) {
                    backoff = options.initialBackoff;
                }
                logger().error("%s ended with %s; starting it again in %lld ms",
                               options.executable.c_str(), describeWaitStatus(waitStatus).c_str(),
                               static_cast<long long>(backoff.count()));
                isRestartPending = true;
                restartAt = Clock::now() + backoff;
                backoff = std::min(backoff * 2, options.maximumBackoff);
            }
        }

        // The time is checked again because poll() can return before the restart is due.
        if (isRestartPending && Clock::now() >= restartAt) {
            isRestartPending = false;
            std::string error;
            // As in start(): the pid and launch count are recorded before
            // anybody can read the status of the running program.
            MutexLock lock(stateLock_);
            const auto started =
                spawnInOwnProcessGroup(options.executable, options.arguments, &error);
            if (started) {
                pid = *started;
                handle = openProcessHandle(pid);
                launchedAt = Clock::now();
                status_.pid = pid;
                ++status_.launchCount;
            } else {
                // A failed start counts neither as a launch nor as an exit. It is retried with the
                // growing back-off while isSupervising stays true and no pid is set.
                logger().error("cannot start %s again: %s", options.executable.c_str(),
                               error.c_str());
                isRestartPending = true;
                restartAt = Clock::now() + backoff;
                backoff = std::min(backoff * 2, options.maximumBackoff);
            }
        }
    }
    // Covers the ways out that leave the handle open, which are Detach and Stop. After Detach the
    // program itself keeps running.
    closeHandle();
}

} // namespace orvello::sysext
