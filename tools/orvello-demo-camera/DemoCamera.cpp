/*
 * Publishes a virtual camera and feeds it frames from a timer. create() loads the portrait, paints
 * the background once and builds the provider, device and stream around three small source objects
 * that answer the service's queries. start() serves the provider and then starts the timer, whose
 * ticks run sendFrame() and through it render(). The stream source and sendFrame() share one
 * atomic consumer count: starting and stopping the stream changes it, and a tick that reads zero
 * does no drawing.
 */
#include "DemoCamera.h"

#include "cmio/StreamFormat.h"
#include "cmio/provider/DeviceProperties.h"
#include "cmio/provider/DeviceSource.h"
#include "cmio/provider/ProviderProperties.h"
#include "cmio/provider/ProviderSource.h"
#include "cmio/provider/StreamProperties.h"
#include "cmio/provider/StreamSource.h"
#include "foundation/Uuid.h"
#include "media/HostClock.h"
#include "media/SampleBuffer.h"

#include <algorithm>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace orvello::demo {

// Keeps no state: each client is accepted, and a request to set properties succeeds without
// storing anything.
class DemoCamera::ProviderSourceImpl final : public cmio::ProviderSource {
public:
    bool connectClient(const cmio::ClientRef&, cmio::ExtensionError*) override { return true; }
    void disconnectClient(const cmio::ClientRef&) override {}
    cmio::PropertySet availableProperties() override
    {
        return {cmio::kPropertyProviderManufacturer};
    }
    std::optional<cmio::ProviderProperties>
    providerPropertiesForProperties(const cmio::PropertySet& properties,
                                    cmio::ExtensionError*) override
    {
        cmio::ProviderProperties answer;
        // Only the properties asked for are filled in; the rest stay unset in the answer.
        if (properties.count(cmio::kPropertyProviderManufacturer) != 0) {
            answer.setManufacturer("Korvane");
        }
        return answer;
    }
    bool setProviderProperties(const cmio::ProviderProperties&, cmio::ExtensionError*) override
    {
        return true;
    }
};

class DemoCamera::DeviceSourceImpl final : public cmio::DeviceSource {
public:
    explicit DeviceSourceImpl(std::string model) : model_(std::move(model)) {}
    cmio::PropertySet availableProperties() override
    {
        return {cmio::kPropertyDeviceTransportType, cmio::kPropertyDeviceModel};
    }
    std::optional<cmio::DeviceProperties>
    devicePropertiesForProperties(const cmio::PropertySet& properties,
                                  cmio::ExtensionError*) override
    {
        cmio::DeviceProperties answer;
        if (properties.count(cmio::kPropertyDeviceTransportType) != 0) {
            answer.setTransportType(cmio::kDeviceTransportTypeVirtual);
        }
        if (properties.count(cmio::kPropertyDeviceModel) != 0) {
            answer.setModel(model_);
        }
        return answer;
    }
    bool setDeviceProperties(const cmio::DeviceProperties&, cmio::ExtensionError*) override
    {
        return true;
    }

private:
    std::string model_;
};

class DemoCamera::StreamSourceImpl final : public cmio::StreamSource {
public:
    // The counter belongs to the camera and is held by reference, so it must stay alive for as
    // long as the service can call this source.
    StreamSourceImpl(cmio::StreamFormatRef format, std::atomic<int>& consumers)
        : format_(std::move(format)), consumers_(consumers)
    {
    }
    std::vector<cmio::StreamFormatRef> formats() override { return {format_}; }
    cmio::PropertySet availableProperties() override
    {
        return {cmio::kPropertyStreamActiveFormatIndex, cmio::kPropertyStreamFrameDuration};
    }
    std::optional<cmio::StreamProperties>
    streamPropertiesForProperties(const cmio::PropertySet& properties,
                                  cmio::ExtensionError*) override
    {
        cmio::StreamProperties answer;
        if (properties.count(cmio::kPropertyStreamActiveFormatIndex) != 0) {
            // Index 0 is the single entry that formats() returns.
            answer.setActiveFormatIndex(0);
        }
        if (properties.count(cmio::kPropertyStreamFrameDuration) != 0) {
            // create() builds the format with the same duration twice, so the minimum is also the
            // camera's nominal frame duration.
            answer.setFrameDuration(format_->minFrameDuration());
        }
        return answer;
    }
    bool setStreamProperties(const cmio::StreamProperties&, cmio::ExtensionError*) override
    {
        return true;
    }
    bool authorizedToStartStreamForClient(const cmio::ClientRef&) override { return true; }
    bool startStream(cmio::ExtensionError*) override
    {
        ++consumers_;
        return true;
    }
    bool stopStream(cmio::ExtensionError*) override
    {
        // Takes one off the count but never below zero, even when stops race. With a count of 1
        // and two stops at once, one swaps 1 for 0; the other's exchange fails, reloads current as
        // 0 and leaves the loop. A plain decrement would reach -1, which sendFrame() would take
        // for a watched stream.
        int current = consumers_.load();
        while (current > 0 && !consumers_.compare_exchange_weak(current, current - 1)) {
        }
        return true;
    }

private:
    cmio::StreamFormatRef format_;
    std::atomic<int>& consumers_;
};

DemoCamera::DemoCamera(const DemoCameraOptions& options)
    : options_(options),
      scene_(options.framesPerSecond, double(options.width) / double(options.height))
{
}

// Each failure returns null and lets the unique_ptr destroy the half-built camera; that works
// because stop(), called by the destructor, checks the timer and the provider before using them.
std::unique_ptr<DemoCamera> DemoCamera::create(const DemoCameraOptions& options)
{
    std::unique_ptr<DemoCamera> camera(new DemoCamera(options));
    // imread reports failure by an empty matrix, not an exception; IMREAD_COLOR forces three
    // channels, which the BGR conversion below relies on.
    const cv::Mat photo = cv::imread(options.portrait.string(), cv::IMREAD_COLOR);
    if (photo.empty() || photo.cols < 16 || photo.rows < 16) {
        std::fprintf(stderr, "orvello-demo-camera: cannot read the portrait %s\n",
                     options.portrait.c_str());
        return nullptr;
    }
    // A square photo: the region asked for when it lies inside the picture,
    // else the middle of the picture.
    cv::Rect square((photo.cols - std::min(photo.cols, photo.rows)) / 2, 0,
                    std::min(photo.cols, photo.rows), std::min(photo.cols, photo.rows));
    const cv::Rect wanted(options.portraitX, options.portraitY, options.portraitSide,
                          options.portraitSide);
    // The intersection equals the wanted square only if no part of it is cut off. In a 4000x3000
    // photo, a square of side 1000 at x 3500 is cut to width 500, so the middle square stays: x
    // 500, y 0, side 3000. The default side of 0 fails the first test.
    if (options.portraitSide >= 16 && (wanted & cv::Rect(0, 0, photo.cols, photo.rows)) == wanted) {
        square = wanted;
    }
    // Converts into a matrix of its own, with opaque alpha, in the same four-channel layout as the
    // frames, so render() can copy pixels without converting.
    cv::cvtColor(photo(square), camera->portrait_, cv::COLOR_BGR2BGRA);

    // A quiet room: a wall that is lighter at the top, a darker floor strip.
    camera->background_.create(options.height, options.width, CV_8UC4);
    for (int row = 0; row < options.height; ++row) {
        const double fraction = double(row) / double(options.height);
        const bool isFloor = fraction > 0.86;
        // Scalars are in blue, green, red, alpha order. With 720 rows the floor starts at row 620,
        // and the wall's blue falls from 196 at the top to about 162 just above it.
        const cv::Scalar colour = isFloor ? cv::Scalar(70, 86, 104, 255)
                                          : cv::Scalar(196 - 40 * fraction, 188 - 36 * fraction,
                                                       176 - 30 * fraction, 255);
        camera->background_.row(row).setTo(colour);
    }

    camera->formatDescription_ = media::VideoFormatDescription::create(
        media::kPixelFormat32BGRA, options.width, options.height);
    camera->pool_ = media::PixelBufferPool::create(
        {options.width, options.height, media::kPixelFormat32BGRA, true});
    const auto duration = media::MediaTime::make(1, options.framesPerSecond);
    const auto format = cmio::StreamFormat::create(camera->formatDescription_, duration, duration);
    if (!camera->formatDescription_ || !camera->pool_ || !format) {
        std::fprintf(stderr, "orvello-demo-camera: cannot make %dx%d frames\n", options.width,
                     options.height);
        return nullptr;
    }

    // The sources come first because the provider, device and stream are given references to them.
    // They are also declared before those members, so the camera releases its provider, device and
    // stream before it destroys the sources.
    camera->providerSource_ = std::make_unique<ProviderSourceImpl>();
    camera->deviceSource_ = std::make_unique<DeviceSourceImpl>(options.name);
    camera->streamSource_ = std::make_unique<StreamSourceImpl>(format, camera->consumers_);
    camera->provider_ = cmio::Provider::create(*camera->providerSource_);
    // If the uid does not parse as a UUID, the device gets a random one that differs on each run;
    // the uid text itself is still passed on unchanged.
    const auto deviceID = Uuid::parse(options.uid).value_or(Uuid::random());
    camera->device_ =
        cmio::Device::create(options.name, deviceID, options.uid, *camera->deviceSource_);
    camera->stream_ = cmio::Stream::create(options.name + " Stream", Uuid::random(),
                                           cmio::StreamDirection::Source,
                                           cmio::StreamClockType::HostTime, *camera->streamSource_);
    if (camera->device_ && !options.loopbackNode.empty()) {
        camera->device_->setLoopbackDevicePath(options.loopbackNode);
    }
    cmio::ExtensionError error;
    // The order matters: the null tests guard the calls after them, and the stream joins the
    // device before the device joins the provider.
    if (!camera->provider_ || !camera->device_ || !camera->stream_ ||
        !camera->device_->addStream(camera->stream_, &error) ||
        !camera->provider_->addDevice(camera->device_, &error)) {
        std::fprintf(stderr, "orvello-demo-camera: cannot build the device: %s\n",
                     error.localizedDescription.c_str());
        return nullptr;
    }
    return camera;
}

DemoCamera::~DemoCamera()
{
    stop();
}

bool DemoCamera::start()
{
    cmio::ServiceOptions service;
    // One socket per camera, so several demo cameras can run side by side;
    // named by a hash of the UID, as socket paths are short.
    std::uint64_t hash = 0xcbf29ce484222325ULL; // FNV-1a
    for (const char c : options_.uid) {
        // The cast to an unsigned byte keeps characters above 0x7f from being sign-extended into
        // the upper bits of the hash. The product wraps modulo 2^64. Equal uids give equal ids.
        hash = (hash ^ std::uint8_t(c)) * 0x100000001b3ULL;
    }
    char id[48];
    // Sixteen padded hex digits after a prefix of 22 characters make 38, plus the terminator,
    // which fits in 48.
    std::snprintf(id, sizeof(id), "io.orvello.DemoCamera-%016llx",
                  static_cast<unsigned long long>(hash));
    service.extensionId = id;
    service.socketDirectory = options_.socketDirectory;
    if (!cmio::Provider::startService(provider_, service)) {
        std::fprintf(stderr, "orvello-demo-camera: the camera device service did not start\n");
        return false;
    }
    // Made only once the service is running, so a failed start leaves no timer behind. The handler
    // holds a plain this pointer, which is why stop() has to cancel the timer before the camera
    // goes away.
    frameTimer_ = std::make_unique<dispatch::TimerSource>(frameQueue_);
    frameTimer_->setEventHandler([this] { sendFrame(); });
    // Whole nanoseconds, rounded down: 33,333,333 at 30 frames per second. The loss does not build
    // up in the timestamps, as sendFrame() reads the host clock for each frame.
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / options_.framesPerSecond);
    frameTimer_->schedule(std::chrono::nanoseconds::zero(), interval, interval / 10);
    frameTimer_->resume();
    return true;
}

// Can be called repeatedly or without a start(), since both steps check their state first; the
// destructor relies on this.
void DemoCamera::stop()
{
    if (frameTimer_) {
        frameTimer_->cancel();
        frameTimer_.reset();
    }
    if (provider_ && provider_->isServing()) {
        cmio::Provider::stopService(provider_);
    }
}

std::optional<std::filesystem::path> DemoCamera::socketPath() const
{
    return provider_ ? provider_->socketPath() : std::nullopt;
}

void DemoCamera::sendFrame()
{
    // The scene runs on whether anybody watches; frames are made only then.
    const std::uint64_t frame = frameCounter_++;
    // The counter has already moved on, so a client that joins after 300 idle ticks at 30 frames
    // per second sees the script from its tenth second.
    if (consumers_.load() == 0) {
        return;
    }
    auto buffer = pool_->createPixelBuffer();
    // A failure here or below just drops this frame; the next tick tries again with the next frame
    // number.
    if (!buffer || !render(frame, *buffer)) {
        return;
    }
    // One clock reading serves both the sample's timing and the host time sent with it, so the two
    // agree.
    const auto now = media::HostClock::now();
    media::SampleBufferRef sample;
    if (media::SampleBuffer::createForImageBuffer(
            std::move(buffer), true, formatDescription_,
            {media::MediaTime::make(1, options_.framesPerSecond), now, media::MediaTime::invalid()},
            &sample) != media::kStatusOk) {
        return;
    }
    stream_->sendSampleBuffer(sample, cmio::kStreamDiscontinuityNone,
                              std::uint64_t(now.nanoseconds()));
}

// Caches one square copy per height, so resizing happens once for each size the scene uses. The
// cache changes without a lock even though the method is const. The returned reference holds only
// until a later call adds an entry, which may move the vector's elements.
const cv::Mat& DemoCamera::scaledPortrait(int height) const
{
    for (const auto& scaled : scaledPortraits_) {
        if (scaled.rows == height) {
            return scaled;
        }
    }
    cv::Mat scaled;
    cv::resize(portrait_, scaled, cv::Size(height, height), 0, 0, cv::INTER_AREA);
    scaledPortraits_.push_back(scaled);
    return scaledPortraits_.back();
}

bool DemoCamera::render(std::uint64_t frame, media::PixelBuffer& buffer) const
{
    // Must come before the pixels are touched: the copies below assume exactly the camera's size.
    if (!buffer.isWritable() || buffer.width() != options_.width ||
        buffer.height() != options_.height) {
        return false;
    }
    // Wraps the buffer's memory without copying it; the row stride is passed because rows may be
    // padded.
    cv::Mat target(buffer.height(), buffer.width(), CV_8UC4, buffer.baseAddress(),
                   buffer.bytesPerRow());
    // Writes in place because size and type match; otherwise copyTo would give target new memory
    // and leave the buffer unpainted.
    background_.copyTo(target);
    const cv::Rect frameRect(0, 0, target.cols, target.rows);
    for (const auto& placement : scene_.placementsAt(frame)) {
        // The floor of 8 pixels keeps the resize from being asked for an empty image.
        const cv::Mat& photo = scaledPortrait(std::max(8, int(placement.height * target.rows)));
        const cv::Rect where(int(placement.centerX * target.cols) - photo.cols / 2,
                             int(placement.centerY * target.rows) - photo.rows / 2, photo.cols,
                             photo.rows);
        const cv::Rect visible = where & frameRect;
        if (visible.empty()) {
            continue;
        }
        // Takes the part of the photo that matches the visible area. In a 1280-wide frame, a
        // 400-pixel photo centred at 0.1 starts at x -72, so 328 columns are copied from photo
        // column 72 to frame column 0. Later placements cover earlier ones.
        photo(cv::Rect(visible.x - where.x, visible.y - where.y, visible.width, visible.height))
            .copyTo(target(visible));
    }
    return true;
}

} // namespace orvello::demo
