#include "capture/PublishedCameras.h"

#include "cmio/StringRef.h"
#include "cmio/client/Hardware.h"
#include "foundation/Log.h"
#include "media/SimpleQueue.h"

#include <chrono>
#include <pthread.h>

namespace orvello::capture {

namespace {

const Logger& log()
{
    static const Logger& logger = *new Logger("io.orvello.capture", "PublishedCamera");
    return logger;
}

// Bounds on what the service may report.
constexpr std::uint32_t kMaxObjects = 256;

std::vector<cmio::ObjectID> readObjectList(cmio::ObjectID object, cmio::PropertySelector selector)
{
    const cmio::PropertyAddress address{selector, cmio::kPropertyScopeGlobal,
                                        cmio::kPropertyElementMain};
    std::uint32_t size = 0;
    if (cmio::objectGetPropertyDataSize(object, address, 0, nullptr, &size) != cmio::kStatusOk) {
        return {};
    }
    std::vector<cmio::ObjectID> ids(
        std::min<std::uint32_t>(size / sizeof(cmio::ObjectID), kMaxObjects));
    if (ids.empty()) {
        return {};
    }
    std::uint32_t used = 0;
    if (cmio::objectGetPropertyData(object, address, 0, nullptr,
                                    std::uint32_t(ids.size() * sizeof(cmio::ObjectID)), &used,
                                    ids.data()) != cmio::kStatusOk) {
        return {};
    }
    ids.resize(std::min<std::size_t>(used / sizeof(cmio::ObjectID), ids.size()));
    return ids;
}

std::optional<std::string> readString(cmio::ObjectID object, cmio::PropertySelector selector)
{
    const cmio::PropertyAddress address{selector, cmio::kPropertyScopeGlobal,
                                        cmio::kPropertyElementMain};
    cmio::StringRef value = nullptr;
    std::uint32_t used = 0;
    if (cmio::objectGetPropertyData(object, address, 0, nullptr, sizeof(value), &used, &value) !=
            cmio::kStatusOk ||
        used != sizeof(value)) {
        return std::nullopt;
    }
    std::string text = cmio::stringCopy(value);
    cmio::stringRelease(value);
    return text;
}

std::optional<std::uint32_t> readUInt32(cmio::ObjectID object, cmio::PropertySelector selector)
{
    const cmio::PropertyAddress address{selector, cmio::kPropertyScopeGlobal,
                                        cmio::kPropertyElementMain};
    std::uint32_t value = 0;
    std::uint32_t used = 0;
    if (cmio::objectGetPropertyData(object, address, 0, nullptr, sizeof(value), &used, &value) !=
            cmio::kStatusOk ||
        used != sizeof(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<PublishedCamera> describe(cmio::ObjectID device)
{
    PublishedCamera camera;
    camera.device = device;
    for (const cmio::ObjectID stream : readObjectList(device, cmio::kDevicePropertyStreams)) {
        if (readUInt32(stream, cmio::kStreamPropertyDirection) ==
            cmio::kStreamDirectionOutputValue) {
            camera.outputStream = stream;
            break;
        }
    }
    if (camera.outputStream == cmio::kObjectUnknown) {
        return std::nullopt;
    }
    auto uid = readString(device, cmio::kDevicePropertyDeviceUID);
    auto name = readString(device, cmio::kObjectPropertyName);
    if (!uid || uid->empty() || !name) {
        return std::nullopt;
    }
    camera.uid = std::move(*uid);
    camera.loopbackDevicePath =
        readString(device, cmio::kDevicePropertyLoopbackDevicePath).value_or("");
    camera.localizedName = std::move(*name);
    return camera;
}

std::string quoted(const std::string& name)
{
    return "\u201c" + name + "\u201d";
}

} // namespace

std::vector<PublishedCamera> listPublishedCameras()
{
    std::vector<PublishedCamera> cameras;
    for (const cmio::ObjectID device :
         readObjectList(cmio::kSystemObject, cmio::kHardwarePropertyDevices)) {
        if (auto camera = describe(device)) {
            cameras.push_back(std::move(*camera));
        }
    }
    return cameras;
}

std::optional<PublishedCamera> findPublishedCamera(const std::string& uid)
{
    for (auto& camera : listPublishedCameras()) {
        if (camera.uid == uid) {
            return std::move(camera);
        }
    }
    return std::nullopt;
}

PublishedDeviceBackend::PublishedDeviceBackend(std::string uid, std::string localizedName)
    : uid_(std::move(uid)), localizedName_(std::move(localizedName))
{
}

std::unique_ptr<CaptureDeviceConnection>
PublishedDeviceBackend::open(std::string& errorDescription) const
{
    auto camera = findPublishedCamera(uid_);
    if (!camera) {
        errorDescription = "The camera " + quoted(localizedName_) + " is not available any more.";
        return nullptr;
    }
    return std::make_unique<PublishedDeviceConnection>(std::move(*camera));
}

// What the service's delivery thread and the watch thread share.
struct PublishedDeviceConnection::Delivery {
    // Guards everything below. Held while a frame is handed on, so that
    // once stop() has cleared isActive no frame callback is running; the
    // frame callback only hands the buffer over and returns.
    std::mutex lock;
    bool isActive = false;
    Callbacks callbacks;
    media::SimpleQueueRef queue;
};

PublishedDeviceConnection::PublishedDeviceConnection(PublishedCamera camera)
    : camera_(std::move(camera))
{
}

PublishedDeviceConnection::~PublishedDeviceConnection()
{
    stop();
}

bool PublishedDeviceConnection::start(Callbacks callbacks, std::string& errorDescription)
{
    if (isStarted_) {
        {
            std::lock_guard guard(delivery_->lock);
            if (delivery_->isActive) {
                return true;
            }
        }
        // The camera ended by itself; try again from the start.
        stop();
    }
    auto delivery = std::make_shared<Delivery>();
    delivery->callbacks = std::move(callbacks);
    delivery->isActive = true;
    std::weak_ptr<Delivery> weakDelivery = delivery;
    auto handler = [weakDelivery](cmio::ObjectID, void*) {
        const auto strong = weakDelivery.lock();
        if (!strong) {
            return;
        }
        std::lock_guard guard(strong->lock);
        if (!strong->isActive || !strong->queue) {
            return;
        }
        while (auto sample = strong->queue->dequeue()) {
            const auto& image = sample->imageBuffer();
            if (!image || image->pixelFormat() != media::kPixelFormat32BGRA) {
                continue;
            }
            if (strong->callbacks.frame) {
                strong->callbacks.frame(sample);
            }
        }
    };
    media::SimpleQueueRef queue;
    const cmio::Status copied = cmio::streamCopyBufferQueue(camera_.outputStream, handler, &queue);
    if (copied != cmio::kStatusOk || !queue) {
        errorDescription = "The camera " + quoted(camera_.localizedName) + " cannot be read (" +
                           std::to_string(copied) + ").";
        return false;
    }
    {
        std::lock_guard guard(delivery->lock);
        delivery->queue = queue;
    }
    const cmio::Status started = cmio::deviceStartStream(camera_.device, camera_.outputStream);
    if (started != cmio::kStatusOk) {
        errorDescription = "The camera " + quoted(camera_.localizedName) + " did not start (" +
                           std::to_string(started) + ").";
        std::lock_guard guard(delivery->lock);
        delivery->isActive = false;
        return false;
    }
    delivery_ = std::move(delivery);
    isStarted_ = true;
    {
        std::lock_guard guard(watchLock_);
        isWatching_ = true;
    }
    watchThread_ = std::thread([this] { watch(); });
    return true;
}

void PublishedDeviceConnection::stop()
{
    if (!isStarted_) {
        return;
    }
    {
        std::lock_guard guard(watchLock_);
        isWatching_ = false;
    }
    watchWakeUp_.notify_all();
    watchThread_.join();
    {
        std::lock_guard guard(delivery_->lock);
        delivery_->isActive = false;
        delivery_->callbacks = {};
    }
    // Fails when the provider has gone, which stopped the stream anyway.
    cmio::deviceStopStream(camera_.device, camera_.outputStream);
    delivery_.reset();
    isStarted_ = false;
}

void PublishedDeviceConnection::watch()
{
    pthread_setname_np(pthread_self(), "published-watch");
    const cmio::PropertyAddress uidAddress{cmio::kDevicePropertyDeviceUID,
                                           cmio::kPropertyScopeGlobal, cmio::kPropertyElementMain};
    std::unique_lock guard(watchLock_);
    while (isWatching_) {
        if (watchWakeUp_.wait_for(guard, std::chrono::milliseconds(kWatchIntervalMilliseconds),
                                  [this] { return !isWatching_; })) {
            break;
        }
        guard.unlock();
        const bool isPresent = cmio::objectHasProperty(camera_.device, uidAddress);
        if (!isPresent) {
            log().info("The camera \u201c%s\u201d has gone", camera_.localizedName.c_str());
            std::function<void()> ended;
            {
                std::lock_guard deliveryGuard(delivery_->lock);
                if (delivery_->isActive) {
                    delivery_->isActive = false;
                    ended = std::move(delivery_->callbacks.ended);
                    delivery_->callbacks = {};
                }
            }
            if (ended) {
                ended();
            }
            return;
        }
        guard.lock();
    }
}

} // namespace orvello::capture
