#pragma once

#include "DemoCamera.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvello::demo {

// The picture formats the PipeWire demo camera can send, as webcams do.
enum class PipeWireDemoFormat { Bgra, Yuy2, Nv12, I420, Mjpeg };

// "bgra", "yuy2", "nv12", "i420" or "mjpeg"; nothing for anything else.
std::optional<PipeWireDemoFormat> parsePipeWireDemoFormat(std::string_view text);

struct PipeWireDemoOptions {
    PipeWireDemoFormat format = PipeWireDemoFormat::Bgra;
    // The node's node.name; its description and nick are the camera's name.
    std::string nodeName;
    // Set as api.v4l2.path, as WirePlumber's V4L2 monitor does for the
    // node of a V4L2 camera (for tests of camera lists). Empty: none.
    std::string v4l2Path;
};

// The demo camera's scene as a PipeWire video source node with the camera
// role (media.class Video/Source, media.role Camera), the way a session
// manager publishes a webcam or a libcamera camera: one pw_stream that
// drives its own graph at the camera's rate and offers one format at the
// camera's size. Frames are made only while a consumer is linked.
//
// Created, started and stopped on the main thread; frames are made on
// PipeWire's loop thread.
class PipeWireDemoCamera {
public:
    // Nothing (with a message on standard error) without PipeWire in the
    // build. The camera renders the frames.
    static std::unique_ptr<PipeWireDemoCamera> create(std::unique_ptr<DemoCamera> camera,
                                                      const DemoCameraOptions& cameraOptions,
                                                      const PipeWireDemoOptions& options);
    virtual ~PipeWireDemoCamera() = default;

    // Connects and publishes the node; false, with a message on standard
    // error, when no PipeWire daemon answers or the node is refused.
    virtual bool start() = 0;
    // Withdraws the node and disconnects.
    virtual void stop() = 0;
};

} // namespace orvello::demo
