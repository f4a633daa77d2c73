/*
 * Starts programs, waits for them and ends them, with a pidfd where the kernel gives one and short
 * polling by process id where it doesn't. Children are collected with waitpid() in waitForChild().
 * A process that belongs to another parent can't be collected that way, so terminateProcess()
 * signals it and watches for its end through waitForEnd(). Waits are measured against a
 * steady-clock deadline, so interrupted calls don't extend them.
 */
#include "sysext/ProcessControl.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvello::sysext {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait forever". Fractions are cut off,
// so 0.9 ms left counts as 0.
int remainingMilliseconds(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Whether the process has ended (gone, or a zombie waiting for its parent).
bool hasEnded(pid_t pid)
{
    // Signal 0 only tests for existence. A failure with EPERM means that the process exists but
    // belongs to someone else, so only ESRCH counts as ended.
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The line has the form "42 (name) S ...", and the name may itself contain spaces and
    // parentheses. Searching for the last ')' copes with "42 (a) b) Z 1", where the state is two
    // characters further on. An unreadable file leaves the text empty and gives false.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Waits until a process that is not our child has ended.
bool waitForEnd(pid_t pid, int handle, Clock::time_point deadline)
{
    for (;;) {
        // A pidfd becomes readable when its process ends, whoever the parent is. If there is no
        // handle, or poll() fails for a reason other than EINTR, the loop falls back to a look
        // every 20 ms.
        if (handle >= 0) {
            pollfd entry{handle, POLLIN, 0};
            const int ready = ::poll(&entry, 1, remainingMilliseconds(deadline));
            if (ready > 0) {
                return true;
            }
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                return false;
            }
        }
        if (hasEnded(pid)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

std::optional<pid_t> spawnInOwnProcessGroup(const std::filesystem::path& executable,
                                            const std::vector<std::string>& arguments,
                                            std::string* error)
{
    std::vector<std::string> words;
    words.reserve(arguments.size() + 1);
    words.push_back(executable.string());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change until posix_spawn() has
    // returned.
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    sigset_t allSignals;
    sigfillset(&allSignals);
    // A blocked or ignored signal would stay so across exec. Without these two settings the new
    // program might not react to the SIGTERM that is meant to stop it.
    posix_spawnattr_setsigmask(&attributes, &emptyMask);
    posix_spawnattr_setsigdefault(&attributes, &allSignals);
    // Group 0 makes the child the leader of a new group whose id equals its pid. ProcessSupervisor
    // relies on this when it signals the negative pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    // posix_spawn() returns the error number itself, so the message is made from result and not
    // from errno.
    const int result =
        ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        if (error) {
            *error = std::system_category().message(result);
        }
        return std::nullopt;
    }
    return pid;
}

int openProcessHandle(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// The child is checked before the deadline, so a timeout of 0 makes one non-blocking check that
// still collects a child which has already ended.
bool waitForChild(pid_t pid, int handle, std::chrono::milliseconds timeout, int* waitStatus)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid) {
            if (waitStatus) {
                *waitStatus = status;
            }
            return true;
        }
        if (reaped < 0 && errno != EINTR) {
            // Not our child (any more): nothing left to wait for.
            if (waitStatus) {
                *waitStatus = 0;
            }
            return true;
        }
        const int left = remainingMilliseconds(deadline);
        if (left == 0) {
            return false;
        }
        // The result of poll() isn't needed, because the next round asks waitpid() again. Without
        // a handle the sleep is at most 20 ms, or less near the deadline: with 7 ms left it sleeps
        // 7 ms.
        if (handle >= 0) {
            pollfd entry{handle, POLLIN, 0};
            ::poll(&entry, 1, left);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 20)));
        }
    }
}

bool terminateProcess(pid_t pid, std::chrono::milliseconds timeout)
{
    // For kill(), 0 means the caller's own group and -1 nearly every process, while 1 is init.
    // None of them may be signalled here.
    if (pid <= 1) {
        return false;
    }
    const int handle = openProcessHandle(pid);
    if (handle < 0 && errno == ESRCH) {
        return true;
    }
    // Through the handle the signal cannot reach a process that reused the
    // id in the meantime.
    const auto sendSignal = [&](int number) {
#ifdef SYS_pidfd_send_signal
        if (handle >= 0) {
            return ::syscall(SYS_pidfd_send_signal, handle, number, nullptr, 0) == 0 ||
                   errno == ESRCH;
        }
#endif
        return ::kill(pid, number) == 0 || errno == ESRCH;
    };
    // Each signal gets the full timeout, so the call can take about twice that long. If SIGTERM
    // can't be sent, SIGKILL is tried at once. ESRCH counts as sent, since the process is already
    // gone.
    bool hasEndedInTime = sendSignal(SIGTERM) && waitForEnd(pid, handle, Clock::now() + timeout);
    if (!hasEndedInTime) {
        sendSignal(SIGKILL);
        hasEndedInTime = waitForEnd(pid, handle, Clock::now() + timeout);
    }
    if (handle >= 0) {
        ::close(handle);
    }
    return hasEndedInTime;
}

std::string describeWaitStatus(int waitStatus)
{
    if (WIFEXITED(waitStatus)) {
        return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
    }
    if (WIFSIGNALED(waitStatus)) {
        const int number = WTERMSIG(waitStatus);
        // sigdescr_np() returns null for an unknown signal number, and the description is then
        // left out.
        const char* name = ::sigdescr_np(number);
        return "signal " + std::to_string(number) +
               (name ? std::string(" (") + name + ")" : std::string());
    }
    return "wait status " + std::to_string(waitStatus);
}

} // namespace orvello::sysext
