/*
 * Lists the cameras that the camera device service publishes, and reads frames from one of them.
 * Opening looks the camera up by UID and wraps it in a connection; starting that connection
 * registers a buffer queue handler, starts the stream and launches a watch thread. Frames run from
 * the service's queue through the handler to the frame callback, while the watch thread polls for
 * the device and reports its end. Handler, watch thread and stop() meet in one Delivery object,
 * whose lock and active flag decide whether callbacks may still run.
 */
#include "capture/PublishedCameras.h"

#include "cmio/client/Hardware.h"
#include "cmio/client/HardwareCalls.h"
#include "cmio/client/HardwareView.h"
#include "foundation/Log.h"
#include "foundation/Mutex.h"
#include "media/SimpleQueue.h"

#include <algorithm>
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
constexpr std::size_t kMaxObjects = 256;

// Built on first use and shared by the lookups below. The language makes the initialisation of a
// function-local static thread-safe, so concurrent first calls are no problem.
const cmio::HardwareView& hardware()
{
    static const cmio::HardwareView view(*cmio::HardwareCalls::system());
    return view;
}

// Yields nothing for a device without an output stream, with a missing or empty UID, or with an
// unreadable name. A missing loopback path is no reason to skip the device; it becomes an empty
// string.
std::optional<PublishedCamera> describe(cmio::ObjectID device)
{
    PublishedCamera camera;
    camera.device = device;
    camera.outputStream = hardware().firstStream(device, cmio::StreamRole::Output);
    if (camera.outputStream == cmio::kObjectUnknown) {
        return std::nullopt;
    }
    auto uid = hardware().deviceUID(device);
    auto name = hardware().name(device);
    if (!uid || uid->empty() || !name) {
        return std::nullopt;
    }
    camera.uid = std::move(*uid);
    camera.loopbackDevicePath = hardware().loopbackDevicePath(device).valueOr("");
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
    // A failed query counts as an empty list, so callers cannot tell it from a service without
    // cameras.
    auto devices = hardware().devices().valueOr(std::vector<cmio::ObjectID>{});
    // The minimum makes this resize shrink only: 300 ids are cut to the first 256, while 3 ids
    // stay 3 instead of being padded with zeros.
    devices.resize(std::min(devices.size(), kMaxObjects));
    for (const cmio::ObjectID device : devices) {
        if (auto camera = describe(device)) {
            cameras.push_back(std::move(*camera));
        }
    }
    return cameras;
}

// Queries all devices on each call, so the ids are current. If two cameras share a UID, the first
// in the service's order is returned.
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

Result<std::unique_ptr<CaptureDeviceConnection>> PublishedDeviceBackend::open() const
{
    auto camera = findPublishedCamera(uid_);
    if (!camera) {
        return Error{cmio::kStatusBadObject,
                     "The camera " + quoted(localizedName_) + " is not available any more."};
    }
    return std::unique_ptr<CaptureDeviceConnection>(
        std::make_unique<PublishedDeviceConnection>(std::move(*camera)));
}

// What the service's delivery thread and the watch thread share.
struct PublishedDeviceConnection::Delivery {
    // Guards everything below. Held while a frame is handed on, so that
    // once stop() has cleared isActive no frame callback is running; the
    // frame callback only hands the buffer over and returns.
    Mutex lock;
    // True from start() until stop() or the watch thread clears it. A connection whose camera
    // ended by itself thus has isStarted_ set and this flag clear, which is how start() recognises
    // that case.
    bool isActive GUARDED_BY(lock) = false;
    Callbacks callbacks GUARDED_BY(lock);
    media::SimpleQueueRef queue GUARDED_BY(lock);
};

PublishedDeviceConnection::PublishedDeviceConnection(PublishedCamera camera)
    : camera_(std::move(camera))
{
}

PublishedDeviceConnection::~PublishedDeviceConnection()
{
    stop();
}

// While frames still flow, a second call succeeds without effect and the first callbacks stay in
// place. The members are only set once the stream runs, so after a failure stop() has nothing to
// undo.
Result<void> PublishedDeviceConnection::start(Callbacks callbacks)
{
    if (isStarted_) {
        {
            MutexLock guard(delivery_->lock);
            if (delivery_->isActive) {
                return {};
            }
        }
        // The camera ended by itself; try again from the start.
        stop();
    }
    // Each start gets its own Delivery. The handler holds it weakly, so a late call that belongs
    // to an earlier stream finds its object gone and cannot reach the new callbacks.
    auto delivery = std::make_shared<Delivery>();
    {
        MutexLock guard(delivery->lock);
        delivery->callbacks = std::move(callbacks);
        delivery->isActive = true;
    }
    std::weak_ptr<Delivery> weakDelivery = delivery;
    auto handler = [weakDelivery](cmio::ObjectID, void*) {
        const auto strong = weakDelivery.lock();
        if (!strong) {
            return;
        }
        MutexLock guard(strong->lock);
        // The handler is registered before the queue is stored further down, so a call in between
        // finds no queue and returns.
        if (!strong->isActive || !strong->queue) {
            return;
        }
        // Empties the queue, since several samples may be waiting by the time the handler runs.
        // Samples without an image or in another format than BGRA are dropped and the loop goes
        // on.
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
        return Error{copied == cmio::kStatusOk ? cmio::kStatusUnspecifiedError : copied,
                     "The camera " + quoted(camera_.localizedName) + " cannot be read (" +
                         std::to_string(copied) + ")."};
    }
    {
        // Stored before the stream is started, so the first frames already find their queue.
        MutexLock guard(delivery->lock);
        delivery->queue = queue;
    }
    const cmio::Status started = cmio::deviceStartStream(camera_.device, camera_.outputStream);
    if (started != cmio::kStatusOk) {
        {
            MutexLock guard(delivery->lock);
            delivery->isActive = false;
        }
        return Error{started, "The camera " + quoted(camera_.localizedName) + " did not start (" +
                                  std::to_string(started) + ")."};
    }
    delivery_ = std::move(delivery);
    isStarted_ = true;
    {
        // Set before the thread exists; watch() would otherwise see false and return at once.
        MutexLock guard(watchLock_);
        isWatching_ = true;
    }
    watchThread_ = std::thread([this] { watch(); });
    return {};
}

void PublishedDeviceConnection::stop()
{
    if (!isStarted_) {
        return;
    }
    {
        MutexLock guard(watchLock_);
        isWatching_ = false;
    }
    watchWakeUp_.notifyAll();
    // Joined before delivery_ is touched, because watch() uses that member too. The lock is
    // released by then, as the thread needs it to leave its loop.
    watchThread_.join();
    {
        MutexLock guard(delivery_->lock);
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
    MutexLock guard(watchLock_);
    while (isWatching_) {
        // The deadline is fixed outside the inner loop, so a spurious wake-up goes back to waiting
        // for the rest of the 250 ms and does not start the interval again.
        const auto nextCheck = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(kWatchIntervalMilliseconds);
        while (isWatching_ &&
               watchWakeUp_.waitUntil(guard, nextCheck) == std::cv_status::no_timeout) {
        }
        if (!isWatching_) {
            break;
        }
        // The query goes to the service and may take a while; without the lock, stop() can clear
        // isWatching_ in the meantime.
        guard.unlock();
        const bool isPresent = cmio::objectHasProperty(camera_.device, uidAddress);
        if (!isPresent) {
            log().info("The camera \u201c%s\u201d has gone", camera_.localizedName.c_str());
            std::function<void()> ended;
            {
                MutexLock deliveryGuard(delivery_->lock);
                if (delivery_->isActive) {
                    delivery_->isActive = false;
                    // Taken out under the lock but called after it is released, so the callback
                    // does not run with the delivery lock held. As the flag is cleared in the same
                    // step, the end is reported at most once per start.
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
