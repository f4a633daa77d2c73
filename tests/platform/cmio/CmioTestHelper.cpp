// Runs one side of the camera device service in a process of its own, for
// the cross-process tests:
//
//   orvello_cmio_test_helper reader <runtime dir> <device name>
//       starts the device's output stream and says "ready" once a frame came
//   orvello_cmio_test_helper provider <runtime dir> <extension id> <device name> <width> <height>
//       serves a forwarding test extension and says "ready" once it serves
//
// Either runs until it is killed.
#include "CmioTestSupport.h"
#include "TestExtension.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

using namespace orvello;
using namespace orvello::cmio;

namespace {

void sayReady()
{
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

[[noreturn]] void waitForever()
{
    for (;;) {
        pause();
    }
}

int runReader(const std::string& deviceName)
{
    ObjectID device = kObjectUnknown;
    for (int attempt = 0; attempt < 100 && device == kObjectUnknown; ++attempt) {
        device = test::findDevice(deviceName);
        if (device == kObjectUnknown) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    const auto streams = test::streamsOf(device);
    media::SimpleQueueRef queue;
    if (streamCopyBufferQueue(streams.output, nullptr, nullptr, &queue) != kStatusOk ||
        deviceStartStream(device, streams.output) != kStatusOk) {
        return 2;
    }
    if (!test::eventually([&] { return queue->count() > 0; }, std::chrono::milliseconds(10000))) {
        return 3;
    }
    sayReady();
    waitForever();
}

int runProvider(const std::string& extensionId, const std::string& deviceName, int width,
                int height)
{
    test::TestExtension extension(deviceName, Uuid::random(), width, height);
    if (!extension.serve({}, extensionId)) {
        return 2;
    }
    sayReady();
    waitForever();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::string(argv[1]) == "reader") {
        setenv("XDG_RUNTIME_DIR", argv[2], 1);
        return runReader(argv[3]);
    }
    if (argc >= 7 && std::string(argv[1]) == "provider") {
        setenv("XDG_RUNTIME_DIR", argv[2], 1);
        return runProvider(argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
    }
    std::fprintf(stderr, "usage: %s reader|provider ...\n", argv[0]);
    return 1;
}
