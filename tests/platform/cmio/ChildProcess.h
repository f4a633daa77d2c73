#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvello::cmio::test {

// A helper program run with fork and exec, its standard output on a pipe.
// The destructor kills it with SIGKILL and reaps it.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool isRunning() const { return pid_ > 0; }
    // Waits for one line on the child's standard output.
    bool waitForLine(const std::string& line, std::chrono::milliseconds timeout);
    // SIGKILL and reap.
    void kill();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffered_;
};

} // namespace orvello::cmio::test
