#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvello::sysext {

// Starting and ending the extension's process. Programs are run directly
// from an argument vector, never through a shell.
//
// Reentrant.

// Starts the program with the arguments (argv[0] is the program's path) in
// a process group of its own, so that a signal meant for this program's
// group (Ctrl-C in a terminal) does not reach it. Its standard input is
// /dev/null, standard output and error are this program's, no other
// descriptor is inherited, and signal mask and dispositions start at their
// defaults. The process id, or nothing with a message saying why.
std::optional<pid_t> spawnInOwnProcessGroup(const std::filesystem::path& executable,
                                            const std::vector<std::string>& arguments,
                                            std::string* error);

// A pidfd for the process, or -1 where the kernel offers none. The caller
// closes it.
int openProcessHandle(pid_t pid);

// Waits up to the timeout for a child of this process to end and collects
// it; stores its wait status. False if it is still running. The handle may
// be -1.
bool waitForChild(pid_t pid, int handle, std::chrono::milliseconds timeout, int* waitStatus);

// Ends a process that is not a child of this one (one found through its
// provider socket): SIGTERM, and SIGKILL if it has not ended within the
// timeout. True once it has ended.
bool terminateProcess(pid_t pid, std::chrono::milliseconds timeout);

// "exit status 3", "signal 11 (Segmentation fault)".
std::string describeWaitStatus(int waitStatus);

} // namespace orvello::sysext
