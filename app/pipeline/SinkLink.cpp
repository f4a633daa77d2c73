/*
 * Passes output frames to the sink connector and uses the flow of frames as the clock for retries.
 * open() makes the first attempt, deliver() then reconnects or drops the link by two counters, and
 * close() disconnects.
 */
#include "pipeline/SinkLink.h"

#include "cmio/client/HardwareCalls.h"
#include "link/ExtensionSinkConnector.h"
#include "shared/CommonConfig.h"

#include <utility>

namespace orvello {

namespace {

// While disconnected, every this many frames tries to connect again.
constexpr std::int64_t kReconnectInterval = 60;
// This many failed sends in a row drop the connection.
constexpr std::int64_t kMaxFailedSends = 30;

std::string_view deviceName()
{
    return CommonConfig::cameraExtensionDeviceName;
}

} // namespace

SinkLink::SinkLink(std::shared_ptr<cmio::HardwareCalls> cameraDevices,
                   std::function<void()> didReconnect)
    : sinkConnector_(std::make_unique<ExtensionSinkConnector>(std::move(cameraDevices))),
      didReconnect_(std::move(didReconnect))
{
}

SinkLink::~SinkLink() = default;

void SinkLink::open()
{
    const auto use = useChecker_.use();
    reconnectFrameCounter_ = 0;
    failedSendCounter_ = 0;
    sinkConnector_->connect(deviceName());
}

void SinkLink::close()
{
    const auto use = useChecker_.use();
    sinkConnector_->disconnect();
}

bool SinkLink::isConnected() const
{
    const auto use = useChecker_.use();
    return sinkConnector_->isConnected();
}

void SinkLink::deliver(const media::PixelBufferRef& frame)
{
    const auto use = useChecker_.use();
    if (!sinkConnector_->isConnected()) {
        // Counts frames, not time: at 30 frames/s an attempt comes about every two seconds.
        // Resetting before connecting makes a failed attempt wait another 60 frames.
        if (++reconnectFrameCounter_ >= kReconnectInterval) {
            reconnectFrameCounter_ = 0;
            if (sinkConnector_->connect(deviceName()) && didReconnect_) {
                didReconnect_();
            }
        }
    }
    // Asked again because the retry above may just have connected; the same frame is then sent.
    if (sinkConnector_->isConnected()) {
        if (sinkConnector_->send(frame)) {
            failedSendCounter_ = 0;
        } else if (++failedSendCounter_ >= kMaxFailedSends) {
            failedSendCounter_ = 0;
            // The next frame counts as 1 towards a retry, so the 60th frame after the drop
            // reconnects.
            sinkConnector_->disconnect();
        }
    }
}

} // namespace orvello
