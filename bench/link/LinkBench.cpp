// The frame hand-off end to end: ExtensionSinkConnector -> the extension
// process -> a reader of the output stream.
//
// Prints, with the number of processors:
//  - latency from enqueue (the sample's presentation time, taken in send())
//    to the reader's queue-altered callback, p50 / p99 / max, at 1920 x 1080
//    BGRA and 30 frames per second;
//  - the highest frame rate the chain sustains (frames sent back to back,
//    a few in flight);
//  - CPU time of the extension process per frame (/proc/<pid>/stat utime +
//    stime);
//  - whether every frame arrived in the very memory it was written to (the
//    memfd's st_dev/st_ino on both ends).

#include "ChildProcess.h"
#include "OutputStreamReader.h"
#include "cmio/client/Hardware.h"
#include "foundation/Log.h"
#include "link/ExtensionSinkConnector.h"
#include "media/HostClock.h"
#include "media/PixelBufferPool.h"
#include "shared/CommonConfig.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvello {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Nearest-rank percentile of nanosecond values, returned in milliseconds. The vector is taken by
// value, so sorting leaves the caller's order alone. An empty set gives 0, which callers must not
// take for a good result.
double percentileMs(std::vector<std::int64_t> values, double fraction)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Adding 0.5 before the cast rounds to the nearest rank: for 300 values and 0.99 it is 0.99 *
    // 299 + 0.5 = 296.51, so index 296. The min keeps the index inside the vector.
    const auto index = std::min(
        values.size() - 1, static_cast<std::size_t>(fraction * double(values.size() - 1) + 0.5));
    return double(values[index]) / 1e6;
}

// From the sample's presentation time, taken in send(), to its arrival.
std::int64_t latencyOf(const bench::OutputStreamReader::Arrival& arrival)
{
    // Stays in nanoseconds; percentileMs() does the conversion.
    return arrival.arrivedNanoseconds - arrival.presentedNanoseconds;
}

// Device and inode together identify the file behind a descriptor, whatever its number in each
// process. Two descriptors for one memfd therefore compare equal, while a copy in another memfd
// does not.
std::pair<std::uint64_t, std::uint64_t> identityOf(const media::PixelBuffer& buffer)
{
    struct stat identity {};
    fstat(buffer.fileDescriptor(), &identity);
    return {identity.st_dev, identity.st_ino};
}

// Starts the extension in a private runtime directory, connects both ends, then runs warm-up,
// paced, burst and identity phases in turn over one pool and one connection. Each phase drains the
// reader before the next takes its starting counts. Returns 1 when the set-up fails and 0
// otherwise, even if a target is not met.
int run(double pacedSeconds, double burstSeconds)
{
    // The connector's progress lines would drown the figures; errors stay.
    setLogSink([](const std::string& category, LogLevel level, const std::string& message) {
        if (level == LogLevel::Error) {
            std::fprintf(stderr, "error: %s: %s\n", category.c_str(), message.c_str());
        }
    });

    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/orvello-link-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path runtimeDirectory = pattern;
    chmod(pattern, 0700);
    // Set before the connector exists, so that this process and the extension look in the same
    // directory and stay apart from the user's session.
    setenv("XDG_RUNTIME_DIR", pattern, 1);

    std::string loadAverage;
    {
        // Read before the extension starts, so the figure shows what else the machine was doing
        // and not the bench's own load.
        std::ifstream file("/proc/loadavg");
        std::getline(file, loadAverage);
    }
    int result = 0;
    {
        // Declared first in the block, so it is destroyed last, after the reader and the connector
        // that talk to it.
        bench::ChildProcess extension({ORVELLO_EXTENSION_PATH},
                                      {{"XDG_RUNTIME_DIR", runtimeDirectory.string()}});
        ExtensionSinkConnector connector;
        cmio::ObjectID device = 0;
        const auto deadline = Clock::now() + 10s;
        // The extension needs time to come up, so the device is looked for every 10 ms for up to
        // 10 seconds. An id of 0 means not found and is still there if the deadline passes.
        while ((device = connector.findDevice(CommonConfig::cameraExtensionDeviceName)) == 0 &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        // The main thread releases every frame it takes, so the buffers go back
        // to the pool as a consumer would let them go.
        bench::OutputStreamReader reader(bench::OutputStreamReader::Samples::Keep);
        // The order matters: the reader starts only with a valid device, and the connector only
        // once the reader is listening, so no frame is sent before someone can receive it.
        if (device == 0 || !reader.start(device) ||
            !connector.connect(CommonConfig::cameraExtensionDeviceName)) {
            std::fprintf(stderr, "orvello-link-bench: the extension did not come up\n");
            result = 1;
        } else {
            media::PixelBufferAttributes attributes;
            attributes.width = CommonConfig::defaultWidth;
            attributes.height = CommonConfig::defaultHeight;
            const auto pool = media::PixelBufferPool::create(attributes);

            // Warm-up: the first frames map buffers on every side.
            for (int i = 0; i < 30; ++i) {
                // Waiting after each send passes the warm-up frames through one by one. The result
                // is ignored, as nothing is measured yet.
                auto frame = pool->createPixelBuffer();
                connector.send(frame);
                reader.waitForCount(std::uint64_t(i + 1), 1s);
            }
            // Throws the warm-up arrivals away, which keeps their latencies out of the figures and
            // lets go of their samples.
            reader.take();

            // Paced at 30 frames per second.
            const int pacedFrames = static_cast<int>(pacedSeconds * CommonConfig::defaultFps);
            std::vector<std::int64_t> latencies;
            // Read after the warm-up, so the extension's start-up time is not charged to the paced
            // frames.
            const double cpuBefore = extension.cpuSeconds();
            // The phases rely on count() being a running total that take() does not lower; each
            // one works with the difference from its own start.
            const std::uint64_t receivedBefore = reader.count();
            auto next = Clock::now();
            int rejected = 0;
            for (int i = 0; i < pacedFrames; ++i) {
                std::this_thread::sleep_until(next);
                // The next slot is computed from the last slot and not from the current time, so
                // one late wake-up does not shift the frames after it. At 30 frames per second the
                // step is 33333 microseconds.
                next += std::chrono::microseconds(1'000'000 / CommonConfig::defaultFps);
                auto frame = pool->createPixelBuffer();
                std::memset(frame->baseAddress(), i & 0xff, 64); // touch it, as a renderer would
                if (!connector.send(frame)) {
                    // A rejected frame is not sent again and is left out of the number waited for
                    // below. Arrivals not taken in this round are picked up in a later one.
                    ++rejected;
                    continue;
                }
                // Takes whatever has arrived so far, often an earlier frame than the one just
                // sent. Holding on to arrivals would keep their buffers from the pool.
                for (auto& arrival : reader.take()) {
                    latencies.push_back(latencyOf(arrival));
                }
            }
            // Gives the last accepted frames up to 2 seconds to arrive; after that, missing ones
            // simply show up in the lower count.
            reader.waitForCount(receivedBefore + std::uint64_t(pacedFrames - rejected), 2s);
            for (auto& arrival : reader.take()) {
                latencies.push_back(latencyOf(arrival));
            }
            // Read after the wait, so the extension's work on the last frames is included.
            const double pacedCpu = extension.cpuSeconds() - cpuBefore;
            const std::uint64_t pacedReceived = reader.count() - receivedBefore;

            // Back to back, at most a few frames in flight.
            constexpr std::uint64_t kInFlight = 3;
            const std::uint64_t burstStart = reader.count();
            const double burstCpuBefore = extension.cpuSeconds();
            // Counts only frames the connector accepted, so a rejected one takes up no place in
            // flight.
            std::uint64_t sent = 0;
            int burstRejected = 0;
            std::vector<std::int64_t> burstLatencies;
            const auto burstBegan = Clock::now();
            const auto burstEnds = burstBegan + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(burstSeconds));
            while (Clock::now() < burstEnds) {
                // In flight is what was sent less what arrived since the burst began. With 10 sent
                // and 7 arrived the limit of 3 is reached, and the wait is for arrival 10 - 3 + 1
                // = 8, which frees one place. The 100 ms limit lets the loop look at the clock
                // again.
                if (sent - (reader.count() - burstStart) >= kInFlight) {
                    reader.waitForCount(burstStart + sent - kInFlight + 1, 100ms);
                    continue;
                }
                auto frame = pool->createPixelBuffer();
                if (connector.send(frame)) {
                    ++sent;
                } else {
                    ++burstRejected;
                }
                for (auto& arrival :
                     reader.take()) { // released here, so the buffers go back to the pool
                    burstLatencies.push_back(latencyOf(arrival));
                }
            }
            reader.waitForCount(burstStart + sent, 2s);
            for (auto& arrival : reader.take()) {
                burstLatencies.push_back(latencyOf(arrival));
            }
            // Measured after the final wait, because the frames that arrived during it are counted
            // too; the rate then covers the same span as its frames.
            const double burstElapsed =
                std::chrono::duration<double>(Clock::now() - burstBegan).count();
            const std::uint64_t burstReceived = reader.count() - burstStart;
            const double burstCpu = extension.cpuSeconds() - burstCpuBefore;

            // Identity: a frame at a time, so each arrival is matched to the
            // buffer it was written into.
            std::size_t sameMemory = 0;
            // Counts arrivals, not sends, and is the total that sameMemory is compared with.
            std::size_t identityFrames = 0;
            for (int i = 0; i < 60; ++i) {
                auto frame = pool->createPixelBuffer();
                // Taken before the send, while the frame is certainly the one this process is
                // about to hand over.
                const auto identity = identityOf(*frame);
                const std::uint64_t before = reader.count();
                if (!connector.send(frame) || !reader.waitForCount(before + 1, 1s)) {
                    continue;
                }
                for (auto& arrival : reader.take()) {
                    ++identityFrames;
                    const auto& buffer = arrival.sample->imageBuffer();
                    // An arrival without an image buffer still counts in identityFrames, so it
                    // shows as a mismatch.
                    if (buffer && identityOf(*buffer) == identity) {
                        ++sameMemory;
                    }
                }
            }

            connector.disconnect();
            reader.stop();

            const double pacedRate = pacedSeconds > 0 ? double(pacedReceived) / pacedSeconds : 0;
            const double p50 = percentileMs(latencies, 0.50);
            const double p99 = percentileMs(latencies, 0.99);
            // max_element returns end() for an empty vector, which must not be dereferenced, hence
            // the check.
            const double maxLatency =
                latencies.empty()
                    ? 0
                    : double(*std::max_element(latencies.begin(), latencies.end())) / 1e6;
            const double sustained = burstElapsed > 0 ? double(burstReceived) / burstElapsed : 0;

            std::printf("orvello-link-bench: 1920x1080 BGRA, nproc %u\n",
                        std::thread::hardware_concurrency());
            std::printf("paced at 30 frames/s for %.1f s: %llu of %d frames arrived (%.1f "
                        "frames/s), %d rejected\n",
                        pacedSeconds, static_cast<unsigned long long>(pacedReceived), pacedFrames,
                        pacedRate, rejected);
            // With no arrivals p99 is 0 and would pass the 2 ms limit, so an empty set is ruled
            // out separately.
            std::printf("  latency enqueue -> reader callback: p50 %.3f ms, p99 %.3f ms, max %.3f "
                        "ms (target p99 <= 2 ms: %s)\n",
                        p50, p99, maxLatency, p99 <= 2.0 && !latencies.empty() ? "met" : "NOT met");
            // The values are nanoseconds, so 2'000'000 is the same 2 ms limit as in the line
            // above.
            const auto slow =
                std::count_if(latencies.begin(), latencies.end(),
                              [](std::int64_t latency) { return latency > 2'000'000; });
            std::printf("  %ld of %zu frames above 2 ms; load average at the start: %s\n",
                        static_cast<long>(slow), latencies.size(), loadAverage.c_str());
            // CPU time advances in whole clock ticks, so the tick length is printed beside it: at
            // 100 ticks per second, one tick of 10 ms spread over 300 frames is 0.033 ms per
            // frame.
            std::printf("  extension CPU: %.3f ms per frame (%.2f s over %llu frames, clock tick "
                        "%.0f ms)\n",
                        pacedReceived ? pacedCpu * 1e3 / double(pacedReceived) : 0.0, pacedCpu,
                        static_cast<unsigned long long>(pacedReceived),
                        1e3 / double(sysconf(_SC_CLK_TCK)));
            std::printf("back to back for %.1f s (%llu in flight): %llu frames arrived, %.1f "
                        "frames/s sustained, %d rejected (target >= 300 frames/s: %s)\n",
                        burstElapsed, static_cast<unsigned long long>(kInFlight),
                        static_cast<unsigned long long>(burstReceived), sustained, burstRejected,
                        sustained >= 300 ? "met" : "NOT met");
            std::printf("  latency enqueue -> reader callback: p50 %.3f ms, p99 %.3f ms\n",
                        percentileMs(burstLatencies, 0.50), percentileMs(burstLatencies, 0.99));
            std::printf("  extension CPU: %.3f ms per frame\n",
                        burstReceived ? burstCpu * 1e3 / double(burstReceived) : 0.0);
            std::printf("no copy: %zu of %zu frames arrived in the memfd they were written to "
                        "(same st_dev/st_ino)\n",
                        sameMemory, identityFrames);
        }
    }
    std::error_code ignored;
    // Runs after the block has ended, when the extension object and both connections are gone. The
    // error_code overload does not throw, and a failed removal does not change the result.
    std::filesystem::remove_all(runtimeDirectory, ignored);
    return result;
}

} // namespace
} // namespace orvello

// Exits with 2 for bad arguments and otherwise with run()'s result. The conditional expression in
// the loop picks one of the two variables to assign to, so both options share one range check.
int main(int argc, char** argv)
{
    double seconds = 10;
    double burstSeconds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // An option in last place has no value and falls through to the usage message.
        if ((argument == "--seconds" || argument == "--burst-seconds") && i + 1 < argc) {
            // atof returns 0 for text that is not a number, which the range check then refuses.
            const double value = std::atof(argv[++i]);
            if (value <= 0 || value > 3600) {
                std::fprintf(stderr,
                             "orvello-link-bench: %s needs a number of seconds in (0, 3600]\n",
                             argument.c_str());
                return 2;
            }
            (argument == "--seconds" ? seconds : burstSeconds) = value;
        } else {
            std::fprintf(stderr, "Usage: orvello-link-bench [--seconds N] [--burst-seconds N]\n");
            return 2;
        }
    }
    return orvello::run(seconds, burstSeconds);
}
