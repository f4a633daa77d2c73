/*
 * Runs a helper program with its standard output on a pipe, lets a test wait for a line it prints,
 * and kills it. The constructor fills the process id and the read end; waitForLine() reads from
 * that end and keeps incomplete lines for the next call. kill() resets the id, so the destructor's
 * own call does nothing after an explicit one.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvello::cmio::test {

ChildProcess::ChildProcess(const std::vector<std::string>& arguments)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The copy made by dup2() does not inherit close-on-exec, so standard output survives the
        // exec while both pipe ends close.
        dup2(fds[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With the parent's write end closed, read() reports end of file once the child is gone.
    close(fds[1]);
    pid_ = pid;
    output_ = fds[0];
}

ChildProcess::~ChildProcess()
{
    kill();
    if (output_ >= 0) {
        close(output_);
    }
}

bool ChildProcess::waitForLine(const std::string& line, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            const std::string got = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            if (got == line) {
                return true;
            }
            // Other lines are dropped, and lines already buffered are examined before the deadline
            // counts.
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || output_ < 0) {
            return false;
        }
        pollfd pfd{output_, POLLIN, 0};
        if (poll(&pfd, 1, int(left.count())) <= 0) {
            return false;
        }
        char chunk[256];
        const ssize_t n = read(output_, chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        buffered_.append(chunk, std::size_t(n));
    }
}

void ChildProcess::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

} // namespace orvello::cmio::test
