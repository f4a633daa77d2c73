#pragma once

#include "foundation/ThreadChecks.h"
#include "media/PixelBuffer.h"
#include "v4l2loopback/LoopbackSystem.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvello::v4l2loopback {

// The producer end of a v4l2loopback device: opens the node, sets the output
// format (YUYV 1920 x 1080, 30 frames per second: what browsers and
// GStreamer read) and writes one frame per write() call, exactly
// bytesperline x height bytes. A BGRA frame is converted to YUYV with libyuv
// (BT.601, limited range, which the format set on the device says); the idle
// frame repeats the newest frame written, or is black before the first one,
// and is written without a conversion.
//
// Readers see the device only after a first frame has been written and while
// a writer holds it open, so the bridge writes the idle frame whenever it has
// nothing else to send: a camera slower than the bridge's idle interval then
// shows its last picture again rather than a black flash.
//
// Thread-bound: one thread opens, writes and closes. fd() may be read from
// any thread while the writer is open.
class LoopbackWriter {
public:
    static constexpr int kWidth = 1920;
    static constexpr int kHeight = 1080;
    static constexpr int kFramesPerSecond = 30;

    LoopbackWriter(std::shared_ptr<LoopbackSystem> system, std::string devicePath);
    ~LoopbackWriter();
    LoopbackWriter(const LoopbackWriter&) = delete;
    LoopbackWriter& operator=(const LoopbackWriter&) = delete;

    // Opens the node and sets format and frame rate. False (with one log
    // line) when the node cannot be opened or refuses the format; the
    // frame rate is advisory and only logged when refused.
    bool open();
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& devicePath() const { return devicePath_; }

    // Converts and writes one frame. A frame of another size or pixel format
    // than 1920 x 1080 BGRA is not written (one log line for the first).
    // False when nothing was written.
    bool writeFrame(const media::PixelBuffer& frame);
    // Writes the idle frame: the newest frame again, or black when none was
    // written since open() or forgetFrame().
    bool writeIdleFrame();
    // The next idle frames are black until a frame is written (a new stream
    // starts, and the last one's picture is not shown in it).
    void forgetFrame();

    // The last write failed because the device is gone or broken (not for
    // a frame that was refused): the writer should be closed.
    bool hasFailed() const { return hasFailed_; }

    // Bytes per frame written: bytesperline x height.
    std::size_t frameSize() const { return yuyv_.size(); }

private:
    bool writeConverted(const std::uint8_t* data);

    const std::shared_ptr<LoopbackSystem> system_;
    const std::string devicePath_;
    int fd_ = -1;
    std::size_t bytesPerLine_ = 0;
    std::vector<std::uint8_t> yuyv_;
    std::vector<std::uint8_t> idle_;
    bool hasFrame_ = false; // yuyv_ holds the newest frame
    bool hasFailed_ = false;
    bool hasReportedRefusedFrame_ = false;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello::v4l2loopback
