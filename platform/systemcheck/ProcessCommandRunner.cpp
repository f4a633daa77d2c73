// The real CommandRunner: posix_spawn from an argument vector with a fixed
// environment; output read through a pipe until the program ends or the
// timeout passes, then it is killed.

#include "systemcheck/SystemProbes.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvello::systemcheck {

namespace {

constexpr std::size_t kMaxOutput = 64 * 1024;

class ProcessCommandRunner final : public CommandRunner {
public:
    CommandResult run(const std::vector<std::string>& candidates,
                      const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout) override
    {
        CommandResult result;
        for (const auto& candidate : candidates) {
            if (!candidate.empty() && candidate.front() == '/' &&
                ::access(candidate.c_str(), X_OK) == 0) {
                result.program = candidate;
                break;
            }
        }
        if (result.program.empty()) {
            result.outcome = CommandResult::Outcome::missing;
            return result;
        }
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            result.outcome = CommandResult::Outcome::failed;
            return result;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigfillset(&defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

        std::vector<std::string> argumentCopy = arguments;
        if (argumentCopy.empty()) {
            argumentCopy.push_back(result.program);
        }
        std::vector<char*> argv;
        for (auto& argument : argumentCopy) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        std::string locale = "LC_ALL=C";
        char* environment[] = {path.data(), locale.data(), nullptr};

        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, result.program.c_str(), &actions, &attributes,
                                        argv.data(), environment);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(pipe[1]);
        if (spawned != 0) {
            ::close(pipe[0]);
            result.outcome = CommandResult::Outcome::failed;
            return result;
        }

        const auto deadline = std::chrono::steady_clock::now() + timeout;
        bool isTimedOut = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                isTimedOut = true;
                break;
            }
            pollfd entry{pipe[0], POLLIN, 0};
            const int ready = ::poll(&entry, 1, int(left.count()));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                isTimedOut = ready == 0;
                break;
            }
            char buffer[4096];
            const ssize_t count = ::read(pipe[0], buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break; // end of output: the program has ended or closed it
            }
            if (result.output.size() < kMaxOutput) {
                result.output.append(
                    buffer, std::min(std::size_t(count), kMaxOutput - result.output.size()));
            }
        }
        ::close(pipe[0]);
        if (isTimedOut) {
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (isTimedOut) {
            result.outcome = CommandResult::Outcome::timedOut;
        } else if (WIFEXITED(status)) {
            result.outcome = CommandResult::Outcome::exited;
            result.exitStatus = WEXITSTATUS(status);
        } else {
            result.outcome = CommandResult::Outcome::failed;
        }
        return result;
    }
};

} // namespace

std::unique_ptr<CommandRunner> CommandRunner::system()
{
    return std::make_unique<ProcessCommandRunner>();
}

} // namespace orvello::systemcheck
