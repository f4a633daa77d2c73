#pragma once

#include "cmio/PropertyAddress.h"
#include "media/PixelBuffer.h"
#include "media/SampleBuffer.h"
#include "media/SimpleQueue.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvello::testing {

using namespace std::chrono_literals;

// A private $XDG_RUNTIME_DIR (mode 0700) for this process and the children
// it starts; removed again with everything in it.
class RuntimeDirectory {
public:
    RuntimeDirectory();
    ~RuntimeDirectory();
    RuntimeDirectory(const RuntimeDirectory&) = delete;
    RuntimeDirectory& operator=(const RuntimeDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A child process started from an argument vector, with its standard output
// and error in files. The destructor kills it (SIGKILL) if it still runs and
// reaps it, so no test leaves a process behind.
class ChildProcess {
public:
    // Starts the program; isRunning() tells whether that worked. With
    // removeRuntimeDirectory, the child gets no XDG_RUNTIME_DIR.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& outputDirectory, bool removeRuntimeDirectory = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool isRunning();
    void sendSignal(int signalNumber);
    // The exit status (as waitpid reports it) once the child ended within
    // the timeout; nothing otherwise.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

    std::string standardOutput() const;
    std::string standardError() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path stdoutPath_;
    std::filesystem::path stderrPath_;
};

// utime + stime of a process in seconds (/proc/<pid>/stat); 0 if unreadable.
double cpuSeconds(pid_t pid);

// The program of that name on the PATH, as a shell finds it; nothing when
// it is not installed.
std::optional<std::filesystem::path> findProgram(const std::string& name);

// The child of `parent` whose command name (/proc/<pid>/stat) is `name`, such
// as a daemon the PipeWire session script started; -1 when there is none.
pid_t childNamed(pid_t parent, const std::string& name);

// Polls the predicate every few milliseconds until it holds or the timeout
// passes; whether it held.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

// The extension binary of this build, started on the current runtime directory.
std::unique_ptr<ChildProcess> startExtension(const std::filesystem::path& outputDirectory);

// Waits until the virtual camera is published (its UID is listed).
bool waitForVirtualCamera(std::chrono::milliseconds timeout = 10s);

// Frame contents that differ from frame to frame and from row to row, with
// the frame's number in its first eight bytes.
void fillFrame(media::PixelBuffer& frame, std::uint64_t number);
std::uint64_t frameNumber(const media::PixelBuffer& frame);
// Whether every byte of the frame is the one fillFrame(number) wrote.
bool isFrameIntact(const media::PixelBuffer& frame, std::uint64_t number);
bool isFrameIntact(const std::uint8_t* data, std::size_t bytesPerRow, int width, int height,
                   std::uint64_t number);

// The memfd's identity (st_dev, st_ino): the same on both ends of the
// hand-off when a frame is not copied.
std::pair<std::uint64_t, std::uint64_t> bufferIdentity(const media::PixelBuffer& frame);

// A reader of the virtual camera's output stream in this process, through
// the application side of the camera device service, as any other program
// reads it.
class OutputStreamConsumer {
public:
    OutputStreamConsumer() = default;
    ~OutputStreamConsumer();
    OutputStreamConsumer(const OutputStreamConsumer&) = delete;
    OutputStreamConsumer& operator=(const OutputStreamConsumer&) = delete;

    // Finds the device and its output stream and starts it. The status of
    // the start (or of the step that failed).
    bool start();
    void stop();

    // The next frame, waiting at most the timeout.
    media::SampleBufferRef nextFrame(std::chrono::milliseconds timeout = 5s);

private:
    // Shared with the queue-altered callback, which may outlive this object.
    struct Signal {
        std::mutex mutex;
        std::condition_variable arrived;
    };

    cmio::ObjectID device_ = cmio::kObjectUnknown;
    cmio::ObjectID stream_ = cmio::kObjectUnknown;
    media::SimpleQueueRef queue_;
    bool isStarted_ = false;
    std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
};

// The consumer-active property's raw value; nothing when unreadable.
std::optional<std::string> readConsumerActive();

} // namespace orvello::testing
