#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvello::capture::testing {

// A private runtime directory (mode 0700, as XDG_RUNTIME_DIR must be) that
// this process uses as its XDG_RUNTIME_DIR while the object lives.
class PrivateRuntimeDirectory {
public:
    PrivateRuntimeDirectory();
    ~PrivateRuntimeDirectory();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path providerDirectory() const { return path_ / "camera-providers"; }

private:
    std::filesystem::path path_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// One orvello-demo-camera process, started with an argument vector and the
// given runtime directory, ended by its process id.
class DemoCameraProcess {
public:
    DemoCameraProcess(const std::filesystem::path& runtimeDirectory,
                      std::vector<std::string> arguments);
    ~DemoCameraProcess();
    DemoCameraProcess(const DemoCameraProcess&) = delete;
    DemoCameraProcess& operator=(const DemoCameraProcess&) = delete;

    // Whether it printed "ready" within the time (it published its camera).
    bool waitUntilReady(int timeoutMilliseconds = 10000);
    const std::string& socketPath() const { return socketPath_; }

    // Sends the signal and waits for the exit; the exit status (or 128 +
    // signal), -1 if it did not end in time.
    int terminate(int signalNumber, int timeoutMilliseconds = 5000);

    // Whether the program and its portrait are there to run at all.
    static bool isAvailable(std::string* reason);

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string socketPath_;
};

} // namespace orvello::capture::testing
