#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvello::media {
class PixelBuffer;
}

namespace orvello::pipewire {

// The pixel formats the camera node offers, in the order of preference the
// node advertises them.
enum class NodePixelFormat {
    Bgra, // B, G, R, A bytes: the output stream's own format
    I420, // Y plane, then U (Cb), then V (Cr), chroma halved both ways
    Nv12, // Y plane, then interleaved Cb/Cr, chroma halved both ways
    Yuy2, // Y0 Cb Y1 Cr per two pixels
};

struct NodeFrameFormat {
    NodePixelFormat pixelFormat = NodePixelFormat::Bgra;
    std::int32_t width = 0;
    std::int32_t height = 0;

    friend bool operator==(const NodeFrameFormat&, const NodeFrameFormat&) = default;
};

// The sizes the node offers in every pixel format, the first the one a
// consumer that asks for nothing gets.
inline constexpr std::array<std::array<std::int32_t, 2>, 4> kNodeFrameSizes{{
    {1920, 1080},
    {1280, 720},
    {640, 480},
    {640, 360},
}};
inline constexpr std::array<NodePixelFormat, 4> kNodePixelFormats{
    NodePixelFormat::Bgra, NodePixelFormat::I420, NodePixelFormat::Nv12, NodePixelFormat::Yuy2};

// Whether the node offers this format and size.
bool isOffered(const NodeFrameFormat& format);

// "I420 1280x720".
std::string describe(const NodeFrameFormat& format);
const char* toString(NodePixelFormat pixelFormat);

// Where a frame's planes lie in the one data block a buffer carries: the
// planes follow each other without gaps and their rows have no padding, so
// consumers that take the block as one packed image (GStreamer's
// pipewiresrc, the browsers' capture) read it right.
struct NodeFrameLayout {
    struct Plane {
        std::size_t offset = 0;
        std::size_t stride = 0;
        std::size_t rows = 0;
    };
    std::array<Plane, 3> planes{};
    std::size_t planeCount = 0;
    std::size_t size = 0; // the whole frame
};

NodeFrameLayout layoutOf(const NodeFrameFormat& format);

// Turns output-stream frames (BGRA of any size) into frames of a node
// format: a frame of another aspect ratio is cropped at its centre, then
// scaled and converted (by exactly 2/3, as 1080p to 720p, with an area
// filter of our own after the conversion; otherwise with libyuv's bilinear
// scaler before it). The YUV formats are BT.601 with limited range
// (Y 16..235, Cb/Cr 16..240), what webcams send and what consumers assume
// for camera YUV when nothing is said. A BGRA frame of the node's size is
// copied with streaming stores, the destination never being read here.
//
// One converter per stream and thread: it keeps its scratch frame.
class NodeFrameConverter {
public:
    // Writes the frame into `destination`, which holds layoutOf(format).size
    // bytes. False when the source is not BGRA, is empty, or the
    // destination is too small; nothing is written then.
    bool convert(const media::PixelBuffer& source, const NodeFrameFormat& format,
                 std::span<std::uint8_t> destination);

private:
    std::vector<std::uint8_t> scaled_;
    std::vector<std::uint8_t> converted_;
    std::vector<std::uint8_t> rowScaled_;
};

} // namespace orvello::pipewire
