#pragma once

#include "capture/FrameConverter.h"
#include "capture/V4L2FormatChoice.h"
#include "capture/V4L2Interface.h"
#include "foundation/Result.h"
#include "foundation/ThreadChecks.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvello::capture {

// What VIDIOC_QUERYCAP says about a node.
struct V4L2Capabilities {
    std::string driver;
    std::string card;
    std::string busInfo;
    // The node's own capabilities (device_caps where the driver reports
    // them, else the device's).
    std::uint32_t deviceCaps = 0;

    // Single-planar video capture with streaming I/O: what this backend
    // reads. Metadata nodes, output-only nodes and multi-planar nodes are
    // not cameras it can use.
    bool isUsableCapture() const;
};

// The format the driver agreed to.
struct V4L2ActiveFormat {
    std::uint32_t pixelFormat = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytesPerLine = 0;
    std::uint32_t sizeImage = 0;
    // What the driver reports the frame interval to be (from
    // VIDIOC_G_PARM, or the DV timings of an HDMI-style input); invalid when
    // it does not say.
    V4L2Fraction interval;
    // The colour description of v4l2_pix_format (V4L2_COLORSPACE_*,
    // V4L2_YCBCR_ENC_*, V4L2_QUANTIZATION_*), as the driver reports it.
    std::uint32_t colorspace = 0;
    std::uint32_t ycbcrEncoding = 0;
    std::uint32_t quantization = 0;

    // How the converter reads these frames: the layout, with the matrix and
    // range the colour description means.
    CameraFrameLayout frameLayout() const;
};

// The Y'CbCr matrix and range a colour description means, the defaults
// filled in as videodev2.h defines them (V4L2_MAP_YCBCR_ENC_DEFAULT,
// V4L2_MAP_QUANTIZATION_DEFAULT): Rec. 709 and DCI-P3 colourspaces use
// BT.709, BT.2020 BT.2020, everything else (sRGB, SMPTE 170M, JPEG) BT.601;
// YUV is limited range except for the JPEG colourspace, RGB full range.
// SMPTE 240M and the xvYCC encodings are read as their nearest: BT.709 for
// 240M and xv709, BT.601 for xv601.
struct V4L2YuvEncoding {
    YuvMatrix matrix = YuvMatrix::Bt601;
    bool isFullRange = false;

    friend bool operator==(const V4L2YuvEncoding&, const V4L2YuvEncoding&) = default;
};
V4L2YuvEncoding v4l2YuvEncoding(std::uint32_t pixelFormat, std::uint32_t colorspace,
                                std::uint32_t ycbcrEncoding, std::uint32_t quantization);

// The frame interval DV timings mean: the pixels of a whole frame, blanking
// (and for interlaced timings both fields) included, over the pixel clock
// in hertz, reduced; invalid for timings without a clock or a size.
V4L2Fraction intervalFromDvTimings(std::uint64_t pixelClock, std::uint64_t frameWidth,
                                   std::uint64_t frameHeight);

// One open V4L2 capture node: capability query, format enumeration and
// choice, and memory-mapped streaming.
//
// Once the driver reports the device gone (poll errors, ENODEV, EIO, ...)
// the camera is lost: it sends no further ioctl, and releasing it only
// unmaps the buffers and closes the descriptor, which is all a vanished
// device allows and what lets its driver be unloaded.
//
// Thread-bound: one thread at a time uses it (the session queue while
// opening and configuring, then the capture thread while streaming); the
// owner hands it over, never shares it.
class V4L2Camera {
public:
    // Opens the node and queries its capabilities. An error if the node
    // cannot be opened (its code is the errno: EACCES, EPERM, ENOENT, EBUSY,
    // ...) or is no usable capture node (code ENODEV). Never null on success.
    static Result<std::unique_ptr<V4L2Camera>> open(std::shared_ptr<V4L2Interface> v4l2,
                                                    const std::string& devnode);

    ~V4L2Camera();
    V4L2Camera(const V4L2Camera&) = delete;
    V4L2Camera& operator=(const V4L2Camera&) = delete;

    const std::string& devnode() const { return devnode_; }
    const V4L2Capabilities& capabilities() const { return capabilities_; }

    // Every size and rate the camera offers, in every pixel format. A
    // stepwise or continuous range is offered at the sizes inside it the
    // preference looks for (candidateSizesInRange). Bounded: a driver that
    // never ends its lists is cut off.
    std::vector<V4L2FrameSizeOption> frameSizeOptions(const CaptureSizePreference& preference);

    // Sets the format and frame interval, then reads back the interval the
    // driver runs at. The driver may adjust: the result is what it agreed
    // to, and an error (EINVAL) if that is not something
    // the backend can convert (other pixel format, impossible sizes), the
    // driver's errno if it refuses, EBUSY while streaming. Each failure is
    // logged once, here.
    Result<V4L2ActiveFormat> configure(const V4L2FormatChoice& choice);
    const V4L2ActiveFormat& activeFormat() const { return activeFormat_; }

    // Requests, maps and queues the buffers, then starts streaming. Success
    // when already streaming. An error (the failing call's errno; EINVAL for
    // no format yet, EIO for buffers the driver sized or counted wrongly)
    // leaves no buffer behind; each failure is logged once, here.
    Result<void> startStreaming(unsigned bufferCount);
    // Stops streaming and releases the buffers; harmless when not streaming.
    void stopStreaming();
    bool isStreaming() const { return isStreaming_; }
    // Whether the driver has reported the device gone.
    bool isLost() const { return isLost_; }

    enum class WaitResult { FrameReady, Woken, TimedOut, DeviceLost };
    // Waits until a filled buffer is ready, wakeFd becomes readable, or the
    // timeout passes.
    WaitResult waitForFrame(int wakeFd, int timeoutMilliseconds);

    enum class DequeueResult { Frame, NoFrame, DeviceLost };
    using FrameConsumer = std::function<void(const std::uint8_t* data, std::size_t size)>;
    // Takes the next filled buffer, shows its bytes to the consumer and
    // queues it again. A buffer the driver marks as broken, or whose size
    // does not fit the buffer, is requeued without being shown (NoFrame).
    DequeueResult dequeue(const FrameConsumer& consumer);

private:
    struct MappedBuffer {
        void* address = nullptr;
        std::size_t length = 0;
    };

    V4L2Camera(std::shared_ptr<V4L2Interface> v4l2, std::string devnode, int fd);
    std::vector<V4L2Fraction> frameIntervals(std::uint32_t pixelFormat, std::uint32_t width,
                                             std::uint32_t height);
    void releaseBuffers();
    V4L2Fraction readFrameInterval();
    V4L2Fraction dvTimingsInterval();
    // Marks the camera lost when errorNumber says the device has gone.
    bool noteDeviceGone(int errorNumber);

    std::shared_ptr<V4L2Interface> v4l2_;
    std::string devnode_;
    int fd_;
    V4L2Capabilities capabilities_;
    V4L2ActiveFormat activeFormat_;
    std::vector<MappedBuffer> buffers_;
    bool isStreaming_ = false;
    bool isLost_ = false;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello::capture
