/*
 * Starts a program with a merged environment, answers whether it still runs and how much CPU it
 * has used, and ends it on destruction. The process id ties the methods together: the constructor
 * sets it, or leaves it at -1 on failure. running() may reap the child, and the destructor then
 * leaves the id alone.
 */
#include "ChildProcess.h"

#include "ProcessStat.h"

#include <chrono>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvello::bench {

ChildProcess::ChildProcess(std::vector<std::string> arguments,
                           const std::map<std::string, std::string>& environment, Output output)
{
    if (arguments.empty()) {
        return;
    }
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Inherited entries whose name is overridden are dropped, so no name appears twice: for
        // "LANG=C" the lookup key is "LANG".
        if (environment.count(text.substr(0, text.find('='))) == 0) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : environment) {
        entries.push_back(name + "=" + value);
    }
    // The pointers refer into the strings of arguments and entries, so neither vector may change
    // before the spawn.
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output == Output::Discard) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Does not search PATH, so the first argument must be a path to the program.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess()
{
    using namespace std::chrono_literals;
    // An id of -1 must not reach kill(), where it would address every process the user may signal.
    if (pid_ <= 0 || isReaped_) {
        return;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
}

bool ChildProcess::running() const
{
    if (pid_ <= 0 || isReaped_) {
        return false;
    }
    int status = 0;
    // Zero means the child has not changed state, so it still runs.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
        return true;
    }
    isReaped_ = true;
    return false;
}

double ChildProcess::cpuSeconds() const
{
    return processCpuSeconds(pid_);
}

} // namespace orvello::bench
