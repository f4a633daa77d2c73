// A stand-in for the application in tests: connects the sink connector,
// says "connected" on standard output and sends numbered frames every 10 ms
// until it is killed or 30 seconds have passed.

#include "ExtensionProcess.h"
#include "link/ExtensionSinkConnector.h"
#include "media/PixelBufferPool.h"
#include "shared/CommonConfig.h"

#include <cstdio>
#include <thread>

int main()
{
    using namespace orvello;
    using namespace std::chrono_literals;
    ExtensionSinkConnector connector;
    if (!testing::waitUntil(
            [&] { return connector.connect(CommonConfig::cameraExtensionDeviceName); }, 10s)) {
        return 1;
    }
    std::printf("connected\n");
    std::fflush(stdout);

    media::PixelBufferAttributes attributes;
    attributes.width = CommonConfig::defaultWidth;
    attributes.height = CommonConfig::defaultHeight;
    const auto pool = media::PixelBufferPool::create(attributes);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (std::uint64_t number = 0; std::chrono::steady_clock::now() < deadline; ++number) {
        if (auto frame = pool->createPixelBuffer()) {
            testing::fillFrame(*frame, number);
            connector.send(frame);
        }
        std::this_thread::sleep_for(10ms);
    }
    connector.disconnect();
    return 0;
}
