#pragma once

#include <cstdint>
#include <string_view>

namespace orvello::pipewire {

// How Orvello Camera appears in the PipeWire graph. Clients find the node by
// its name (node ids are reused between runs), e.g.
//   gst-launch-1.0 pipewiresrc target-object=orvello-camera ! ...
inline constexpr std::string_view kNodeName = "orvello-camera";
inline constexpr std::string_view kNodeDescription = "Orvello Camera";
inline constexpr std::string_view kMediaClass = "Video/Source";
inline constexpr std::string_view kMediaRole = "Camera";
inline constexpr std::string_view kMediaCategory = "Capture";

// What a consumer that asks for nothing gets: BGRA 1920 x 1080 at 30/1. The
// node also offers I420, NV12 and YUY2 and smaller sizes (NodeFrameFormat.h);
// every format runs at this frame rate.
inline constexpr std::int32_t kWidth = 1920;
inline constexpr std::int32_t kHeight = 1080;
inline constexpr std::int32_t kFramesPerSecond = 30;

} // namespace orvello::pipewire
