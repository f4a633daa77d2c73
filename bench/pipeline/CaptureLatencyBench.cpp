// Capture-to-processFrame latency with the demo camera: a demo camera process
// publishes 1280 x 720 at 30 fps on a private runtime directory; a capture
// session reads it into a video data output whose delegate runs on a serial
// queue, as the pipeline's video queue does. For each frame the bench notes
// the time from the sample's presentation time (the host clock when the
// camera sent it) to the moment the frame reaches the delegate, which is
// where processFrame starts. Prints p50, p99 and the rate.
//
//   orvello-capture-latency-bench [seconds]

#include "capture/CaptureDeviceDiscovery.h"
#include "capture/CaptureDeviceInput.h"
#include "capture/CaptureSession.h"
#include "capture/CaptureVideoDataOutput.h"
#include "dispatch/SerialQueue.h"
#include "media/HostClock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to the child below, so the child sees
// the changed XDG_RUNTIME_DIR.
extern char** environ;

using namespace orvello;

namespace {

// Called on the serial queue while main() sleeps; the mutex guards the hand-over of the figures at
// the end.
class LatencyRecorder final : public capture::CaptureVideoDataOutputSampleBufferDelegate {
public:
    void captureOutputDidOutputSampleBuffer(capture::CaptureVideoDataOutput&,
                                            const media::SampleBufferRef& sampleBuffer) override
    {
        // The clock is read before the lock is taken, so waiting for the mutex never counts as
        // latency.
        const auto now = std::int64_t(media::HostClock::nowNanoseconds());
        const auto sent = sampleBuffer->presentationTimeStamp().nanoseconds();
        std::lock_guard lock(mutex);
        latencies.push_back(double(now - sent) / 1e6);
    }

    std::mutex mutex;
    std::vector<double> latencies; // guarded by mutex
};

} // namespace

// Starts the camera process, finds its device, records for the given time, then prints the
// figures. Returns 0 only if more than 30 frames arrived.
int main(int argc, char** argv)
{
    // At least 2 seconds, or about 60 frames at 30 per second, which leaves some after the first
    // 30 are dropped. Text that is not a number also gives 2.
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    char directory[] = "/tmp/orvello-latency-bench-XXXXXX";
    if (!mkdtemp(directory)) {
        std::perror("mkdtemp");
        return 1;
    }
    chmod(directory, 0700);
    // Must come before the spawn and the device search, so that both processes use the private
    // directory.
    setenv("XDG_RUNTIME_DIR", directory, 1);

    const std::string demo =
        (std::filesystem::path(ORVELLO_BENCH_BIN_DIR) / "orvello-demo-camera").string();
    // Owns the strings that argv2 points into, so it must not change or go away before the spawn.
    std::vector<std::string> arguments{demo, "--uid", "LATENCY-BENCH-CAMERA"};
    std::vector<char*> argv2;
    for (auto& argument : arguments) {
        argv2.push_back(argument.data());
    }
    // posix_spawn finds the end of the argument list by this null pointer.
    argv2.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawn(&child, demo.c_str(), nullptr, nullptr, argv2.data(), environ) != 0) {
        std::fprintf(stderr, "orvello-capture-latency-bench: cannot start %s\n", demo.c_str());
        return 1;
    }

    capture::CaptureDeviceRef device;
    // Up to 100 tries 50 ms apart give the camera about 5 seconds to appear.
    for (int attempt = 0; attempt < 100 && !device; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        device = capture::CaptureDeviceDiscovery::systemDefault().deviceWithUniqueID(
            "LATENCY-BENCH-CAMERA");
    }
    // Stays at 1 unless figures are printed, and both paths go on to the clean-up at the end.
    int status = 1;
    if (!device) {
        std::fprintf(stderr, "orvello-capture-latency-bench: the demo camera did not appear\n");
    } else {
        auto input = capture::CaptureDeviceInput::create(device);
        auto output = capture::CaptureVideoDataOutput::create();
        auto queue = std::make_shared<dispatch::SerialQueue>(
            "io.orvello.bench.videoQueue", dispatch::QualityOfService::UserInteractive);
        auto recorder = std::make_shared<LatencyRecorder>();
        output->setSampleBufferDelegate(recorder, queue);
        capture::CaptureSession session;
        // Input, output and preset are set as one change, before the session starts running.
        session.beginConfiguration();
        session.setSessionPreset(capture::CaptureSessionPreset::High);
        if (input.input && session.canAddInput(input.input)) {
            session.addInput(input.input);
        }
        session.addOutput(output);
        session.commitConfiguration();
        session.startRunning();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        session.stopRunning();
        // The queue is serial, so this empty task returns only after the callbacks queued before
        // it have finished.
        queue->sync([] {});

        std::vector<double> latencies;
        {
            std::lock_guard lock(recorder->mutex);
            latencies = recorder->latencies;
        }
        if (latencies.size() > 30) {
            // Drops the first 30 by arrival, so it must happen before the sort.
            latencies.erase(latencies.begin(), latencies.begin() + 30); // start-up
            std::sort(latencies.begin(), latencies.end());
            const auto at = [&](double q) {
                // For 270 samples p50 is index 135 and p99 index 267; the min keeps q = 1 inside
                // the vector.
                return latencies[std::min(latencies.size() - 1,
                                          std::size_t(q * double(latencies.size())))];
            };
            std::printf(
                "capture -> processFrame, demo camera 1280x720 at 30 fps, %zu frames, %u cores\n",
                latencies.size(), std::thread::hardware_concurrency());
            // The rate adds the 30 dropped frames back, since they arrived within the measured
            // seconds too: 270 + 30 over 10 s is 30 frames/s.
            std::printf("  latency p50 %.3f ms   p99 %.3f ms   max %.3f ms   rate %.1f frames/s\n",
                        at(0.5), at(0.99), latencies.back(),
                        double(latencies.size() + 30) / seconds);
            status = 0;
        } else {
            std::fprintf(stderr, "orvello-capture-latency-bench: only %zu frames arrived\n",
                         latencies.size());
        }
    }
    kill(child, SIGTERM);
    // Waits for the child to end, so no zombie is left and the directory is removed only after the
    // camera has stopped using it.
    waitpid(child, nullptr, 0);
    std::filesystem::remove_all(directory);
    return status;
}
