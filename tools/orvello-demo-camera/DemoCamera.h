#pragma once

#include "DemoPicture.h"
#include "cmio/provider/Device.h"
#include "cmio/provider/Provider.h"
#include "cmio/provider/Stream.h"
#include "dispatch/SerialQueue.h"
#include "dispatch/TimerSource.h"
#include "media/PixelBufferPool.h"
#include "media/VideoFormatDescription.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

namespace orvello::demo {

struct DemoCameraOptions {
    std::string name = "Orvello Demo Camera";
    std::string uid = "ORVELLO-DEMO-CAMERA";
    int width = 1280;
    int height = 720;
    int framesPerSecond = 30;
    std::filesystem::path portrait;
    // The square of the portrait that is shown, in its pixels; empty: the
    // middle square of the whole photograph.
    int portraitX = 0;
    int portraitY = 0;
    int portraitSide = 0;
    // Empty: $XDG_RUNTIME_DIR/camera-providers.
    std::filesystem::path socketDirectory;
    // The V4L2 loopback node said to republish the camera ('v4ln'); for
    // tests of camera lists. Empty: none.
    std::string loopbackNode;
    // Where to tell readers when the scene started (see SceneClock); empty:
    // nowhere.
    std::filesystem::path sceneClock;
};

// A camera provider that publishes one device with one output stream
// through the camera device service and fills it with the scripted scene:
// a photograph of a person moving about a plain background. The scene keeps
// to the host clock from the moment the camera starts: each frame shows the
// scene at the host time it is stamped with. Frames are made only while at
// least one client reads the stream.
//
// Created and destroyed on the main thread; the service calls the sources
// on its own queue, frames are made on the frame queue.
class DemoCamera {
public:
    // Nothing (with a message on standard error) if the portrait cannot be
    // read or the camera cannot be built.
    static std::unique_ptr<DemoCamera> create(const DemoCameraOptions& options);
    ~DemoCamera();
    DemoCamera(const DemoCamera&) = delete;
    DemoCamera& operator=(const DemoCamera&) = delete;

    // Serves the provider; false (with a message) if the service cannot start.
    bool start();
    void stop();

    std::optional<std::filesystem::path> socketPath() const;

    // Renders frame n of the scene into a BGRA buffer of the camera's size.
    bool render(std::uint64_t frame, media::PixelBuffer& buffer) const;

private:
    class ProviderSourceImpl;
    class DeviceSourceImpl;
    class StreamSourceImpl;

    explicit DemoCamera(const DemoCameraOptions& options);
    void sendFrame();

    DemoCameraOptions options_;
    std::unique_ptr<DemoPicture> picture_; // thread-bound to the frame queue once started

    std::unique_ptr<ProviderSourceImpl> providerSource_;
    std::unique_ptr<DeviceSourceImpl> deviceSource_;
    std::unique_ptr<StreamSourceImpl> streamSource_;
    cmio::ProviderRef provider_;
    cmio::DeviceRef device_;
    cmio::StreamRef stream_;

    media::VideoFormatDescriptionRef formatDescription_;
    media::PixelBufferPoolRef pool_;
    std::atomic<int> consumers_{0};
    std::uint64_t startNanoseconds_ = 0; // the host time of frame 0, set by start()
    dispatch::SerialQueue frameQueue_{"io.orvello.demo-camera.frames",
                                      dispatch::QualityOfService::UserInitiated};
    std::unique_ptr<dispatch::TimerSource> frameTimer_;
};

} // namespace orvello::demo
