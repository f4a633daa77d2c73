#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvello::bench {

// A program a benchmark starts (the extension, a demo camera, the
// application): spawned with an argument vector and the benchmark's own
// environment, some variables replaced; ended with SIGTERM (SIGKILL after
// 5 s) and reaped when this goes.
class ChildProcess {
public:
    // Where the child's standard output and error go: the benchmark's, or
    // nowhere, so that its lines do not drown the figures.
    enum class Output { Inherit, Discard };

    explicit ChildProcess(std::vector<std::string> arguments,
                          const std::map<std::string, std::string>& environment = {},
                          Output output = Output::Inherit);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // -1 when the program could not be started.
    pid_t pid() const { return pid_; }
    bool running() const;
    // utime + stime of the process so far, in seconds.
    double cpuSeconds() const;

private:
    pid_t pid_ = -1;
    // Once running() has reaped it, the id may belong to another process.
    mutable bool isReaped_ = false;
};

} // namespace orvello::bench
