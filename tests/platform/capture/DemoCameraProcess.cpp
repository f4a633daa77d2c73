/*
 * Gives tests a temporary runtime directory and a demo camera child process that uses it. The
 * process is spawned with its standard output on a pipe; waitUntilReady reads that pipe until a
 * complete ready line arrives and keeps the socket path found on it. terminate signals the child
 * and reaps it, and the destructor falls back on it with SIGKILL. A pid_ of -1 marks that there is
 * no child to signal or reap.
 */
#include "DemoCameraProcess.h"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvello::capture::testing {

PrivateRuntimeDirectory::PrivateRuntimeDirectory()
{
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which then
    // holds the final path.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvello-capture-XXXXXX").string();
    // mkdtemp makes the directory 0700.
    if (mkdtemp(pattern.data())) {
        path_ = pattern;
    }
    if (const char* previous = getenv("XDG_RUNTIME_DIR")) {
        // Copied because the setenv below may invalidate the pointer from getenv. The flag keeps a
        // variable that was unset apart from one that was set but empty.
        previous_ = previous;
        hadPrevious_ = true;
    }
    setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

PrivateRuntimeDirectory::~PrivateRuntimeDirectory()
{
    if (hadPrevious_) {
        setenv("XDG_RUNTIME_DIR", previous_.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
    // With an error code, a failed removal is not thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool DemoCameraProcess::isAvailable(std::string* reason)
{
    if (!std::filesystem::exists(ORVELLO_DEMO_CAMERA_PATH)) {
        *reason = "orvello-demo-camera is not built";
        return false;
    }
    if (!std::filesystem::exists(ORVELLO_DEMO_PORTRAIT)) {
        *reason = "the demo portrait is missing (scripts/setup fetches it)";
        return false;
    }
    return true;
}

DemoCameraProcess::DemoCameraProcess(const std::filesystem::path& runtimeDirectory,
                                     std::vector<std::string> arguments)
{
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends from leaking into the child; the copy that dup2 puts on
    // its standard output does not inherit the flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return;
    }
    arguments.insert(arguments.begin(), ORVELLO_DEMO_CAMERA_PATH);
    arguments.push_back("--portrait");
    arguments.push_back(ORVELLO_DEMO_PORTRAIT);
    // These pointers refer into the strings of arguments, so everything must be added before they
    // are taken; a later insertion could move the strings.
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        // The inherited entry is dropped so that the child does not see the variable twice with
        // different values.
        if (std::string_view(*entry).rfind("XDG_RUNTIME_DIR=", 0) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.push_back("XDG_RUNTIME_DIR=" + runtimeDirectory.string());
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        // posix_spawn leaves the process id unspecified on failure, so it is set back to the
        // no-child value.
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    output_ = pipeFds[0];
}

DemoCameraProcess::~DemoCameraProcess()
{
    if (pid_ > 0) {
        terminate(SIGKILL);
    }
    if (output_ >= 0) {
        ::close(output_);
    }
}

bool DemoCameraProcess::waitUntilReady(int timeoutMilliseconds)
{
    if (pid_ <= 0 || output_ < 0) {
        return false;
    }
    std::string text;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{output_, POLLIN, 0};
        // Waiting in slices of at most 100 ms lets the deadline be checked even when the child
        // prints nothing.
        if (::poll(&fd, 1, 100) <= 0) {
            continue;
        }
        char chunk[256];
        const ssize_t got = ::read(output_, chunk, sizeof(chunk));
        // End of file means that the child closed its output, usually by exiting, before it was
        // ready.
        if (got <= 0) {
            return false;
        }
        text.append(chunk, std::size_t(got));
        // A read may end in the middle of the line, so the search covers all text so far and needs
        // the newline too. For "ready /tmp/a" and a newline at 12, the path is the 6 characters
        // from position 6.
        const auto ready = text.find("ready ");
        const auto end = ready == std::string::npos ? std::string::npos : text.find('\n', ready);
        if (end != std::string::npos) {
            socketPath_ = text.substr(ready + 6, end - ready - 6);
            return true;
        }
    }
    return false;
}

int DemoCameraProcess::terminate(int signalNumber, int timeoutMilliseconds)
{
    // Guards the kill below, since a process id of -1 would address every process this one may
    // signal.
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, signalNumber);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    while (true) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // An exit with status 3 gives 3; death by SIGKILL, signal 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends and reaps the child, leaving no
            // zombie.
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace orvello::capture::testing
