// orvello-camera-view: lists the cameras published through the camera device
// service and reads frames from one of them, reporting frame rate and
// latency, optionally saving the last frame as PNG.

#include "CameraViewOptions.h"
#include "cmio/PropertyAddress.h"
#include "cmio/client/Hardware.h"
#include "cmio/client/HardwareCalls.h"
#include "cmio/client/HardwareView.h"
#include "foundation/FourCharCode.h"
#include "media/HostClock.h"
#include "media/SampleBuffer.h"
#include "shared/CommonConfig.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace orvello {
namespace {

// These two values are the ones the usage text promises, so scripts may rely on them.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The view is built on the first call and shared by all readers below. Help, version and a wrong
// command line never reach it, so they do not touch the device service.
const cmio::HardwareView& hardware()
{
    static const cmio::HardwareView view(*cmio::HardwareCalls::system());
    return view;
}

// Drops the reason of a failure, for callers that only print a placeholder or leave the line out.
// The result is taken by value so its content can be moved out.
template <typename T> std::optional<T> optionalOf(Result<T> result)
{
    if (!result) {
        return std::nullopt;
    }
    return std::move(result).value();
}

// Nothing when the object lacks the property as well as when the read fails; callers cannot tell
// the two apart.
std::optional<std::string> readString(cmio::ObjectID object, cmio::PropertySelector selector)
{
    return optionalOf(hardware().stringProperty(object, cmio::globalProperty(selector)));
}

// Keeps a failed read apart from a value of 0, which matters when it is compared with a stream
// direction.
std::optional<std::uint32_t> readNumber(cmio::ObjectID object, cmio::PropertySelector selector)
{
    return optionalOf(hardware().uint32Property(object, cmio::globalProperty(selector)));
}

// A failed read gives an empty list, so callers loop over the result without a check of their own.
std::vector<cmio::ObjectID> readObjects(cmio::ObjectID object, cmio::PropertySelector selector)
{
    return hardware()
        .objectList(object, cmio::globalProperty(selector))
        .valueOr(std::vector<cmio::ObjectID>{});
}

// Printable text of a value that came from another process.
std::string printable(const std::string& text)
{
    std::string result;
    for (const char c : text) {
        result += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    }
    return result;
}

bool equalIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// Gives for example "BGRA 1920x1080, 30.00 frames/s". The code goes through printable because its
// four bytes come from the device.
std::string describeFormat(const cmio::StreamFormatInfo& format)
{
    std::string text = printable(fourCharCodeToString(format.codecType)) + " " +
                       std::to_string(format.width) + "x" + std::to_string(format.height);
    // The rate is the inverse of the shortest frame duration: 1/30 gives 30.00 and 1001/30000
    // gives 29.97. A zero on either side means no usable rate, so that part is left out.
    if (format.minFrameDurationValue > 0 && format.minFrameDurationTimescale > 0) {
        char rate[64];
        std::snprintf(rate, sizeof(rate), ", %.2f frames/s",
                      double(format.minFrameDurationTimescale) /
                          double(format.minFrameDurationValue));
        text += rate;
    }
    return text;
}

// Prints what can be read of each device and carries on past what cannot, so one incomplete device
// does not hide the others. An empty list is a success too.
int listDevices()
{
    const auto devices = readObjects(cmio::kSystemObject, cmio::kHardwarePropertyDevices);
    if (devices.empty()) {
        std::printf("No published devices.\n");
        return EXIT_SUCCESS;
    }
    const cmio::PropertyAddress consumerActive =
        cmio::globalProperty(CommonConfig::consumerActiveSelector);
    for (const cmio::ObjectID device : devices) {
        std::printf("Device %u: \"%s\"\n", device,
                    printable(readString(device, cmio::kObjectPropertyName).value_or("?")).c_str());
        std::printf(
            "  UID:             %s\n",
            printable(readString(device, cmio::kDevicePropertyDeviceUID).value_or("(unreadable)"))
                .c_str());
        // Manufacturer, transport and loopback node are optional: without a value the whole line
        // is left out.
        if (const auto maker = readString(device, cmio::kObjectPropertyManufacturer)) {
            std::printf("  Manufacturer:    %s\n", printable(*maker).c_str());
        }
        if (const auto transport = readNumber(device, cmio::kDevicePropertyTransportType)) {
            std::printf("  Transport:       %s\n",
                        printable(fourCharCodeToString(*transport)).c_str());
        }
        // Asks for the property first, so that a device without it gets no line while one whose
        // read fails shows "(unreadable)".
        if (cmio::objectHasProperty(device, consumerActive)) {
            const auto value = readString(device, CommonConfig::consumerActiveSelector);
            // The joined temporary string lives until the end of the whole printf statement, so
            // its c_str() stays valid for the call.
            std::printf("  Consumer active: %s (%s)\n",
                        value ? ("\"" + printable(*value) + "\"").c_str() : "(unreadable)",
                        CommonConfig::consumerActiveProperty().c_str());
        }
        if (const auto node = readString(device, cmio::kDevicePropertyLoopbackDevicePath)) {
            std::printf("  Loopback node:   %s\n", printable(*node).c_str());
        }
        for (const cmio::ObjectID stream : readObjects(device, cmio::kDevicePropertyStreams)) {
            const auto direction = readNumber(stream, cmio::kStreamPropertyDirection);
            // A direction that cannot be read and one with an unfamiliar value are shown alike.
            const char* kind = !direction                                      ? "unknown direction"
                               : *direction == cmio::kStreamDirectionSinkValue ? "sink"
                               : *direction == cmio::kStreamDirectionOutputValue
                                   ? "output"
                                   : "unknown direction";
            // Without a format the line ends after the direction; the comma is printed only
            // together with the format.
            const auto format = optionalOf(hardware().streamFormat(stream));
            std::printf(
                "  Stream %u: \"%s\", %s%s%s\n", stream,
                printable(readString(stream, cmio::kObjectPropertyName).value_or("?")).c_str(),
                kind, format ? ", " : "", format ? describeFormat(*format).c_str() : "");
        }
    }
    return EXIT_SUCCESS;
}

// The device named on the command line, or the virtual camera.
cmio::ObjectID findDevice(const std::string& wanted)
{
    // An empty name stands for the virtual camera, which is looked up by its fixed UID and not by
    // its name.
    const std::string uid = wanted.empty() ? CommonConfig::deviceUUID().toString() : wanted;
    const auto devices = readObjects(cmio::kSystemObject, cmio::kHardwarePropertyDevices);
    // All UIDs are tried before any name, so a device that happens to be named like another one's
    // UID cannot take its place.
    for (const cmio::ObjectID device : devices) {
        const auto deviceUID = readString(device, cmio::kDevicePropertyDeviceUID);
        if (deviceUID && equalIgnoringCase(*deviceUID, uid)) {
            return device;
        }
    }
    if (!wanted.empty()) {
        for (const cmio::ObjectID device : devices) {
            // Names must match exactly, including case. If several devices share a name, the first
            // in the list is taken; a name that cannot be read matches nothing.
            if (readString(device, cmio::kObjectPropertyName) == wanted) {
                return device;
            }
        }
    }
    return cmio::kObjectUnknown;
}

// Takes the first stream whose direction reads as output. Sinks and streams with an unreadable
// direction are passed over, and kObjectUnknown means there was none.
cmio::ObjectID findOutputStream(cmio::ObjectID device)
{
    for (const cmio::ObjectID stream : readObjects(device, cmio::kDevicePropertyStreams)) {
        if (readNumber(stream, cmio::kStreamPropertyDirection) ==
            cmio::kStreamDirectionOutputValue) {
            return stream;
        }
    }
    return cmio::kObjectUnknown;
}

// Host times are in nanoseconds: 2500000 becomes 2.5.
double milliseconds(std::int64_t nanoseconds)
{
    return double(nanoseconds) / 1e6;
}

// Takes a copy, so sorting does not disturb the caller's list. The fraction must lie between 0 and
// 1.
std::int64_t percentile(std::vector<std::int64_t> values, double fraction)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Rounds to the nearest position and returns a measured value, without interpolation. For 200
    // values and 0.99 it is 0.99 * 199 + 0.5 = 197.51, so index 197.
    const auto index = static_cast<std::size_t>(fraction * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Encodes in memory before it opens the file, so a frame that cannot be encoded leaves an existing
// file untouched. Each failure prints its own reason.
bool savePng(const media::PixelBuffer& frame, const std::filesystem::path& path)
{
    // The image below is laid over the pixels as four bytes each, which would misread any other
    // format.
    if (frame.pixelFormat() != media::kPixelFormat32BGRA) {
        std::fprintf(stderr, "orvello-camera-view: the last frame is not BGRA, not saved\n");
        return false;
    }
    // The mapping is read-only; OpenCV only reads it.
    const cv::Mat image(frame.height(), frame.width(), CV_8UC4,
                        const_cast<std::uint8_t*>(frame.baseAddress()), frame.bytesPerRow());
    std::vector<std::uint8_t> encoded;
    // OpenCV reports some failures by returning false and others by throwing, so both are handled.
    try {
        if (!cv::imencode(".png", image, encoded)) {
            std::fprintf(stderr, "orvello-camera-view: could not encode the frame as PNG\n");
            return false;
        }
    } catch (const cv::Exception& exception) {
        std::fprintf(stderr, "orvello-camera-view: could not encode the frame as PNG: %s\n",
                     exception.what());
        return false;
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(encoded.data()),
               static_cast<std::streamsize>(encoded.size()));
    file.close();
    // Tested after the close because buffered bytes may reach the disk only then. The stream also
    // remembers a failed open or write, so this one test covers all three.
    if (!file) {
        std::fprintf(stderr, "orvello-camera-view: could not write %s\n", path.c_str());
        return false;
    }
    return true;
}

// Whether SIGINT or SIGTERM is pending (both are blocked while reading).
bool isStopRequested(const sigset_t& stopSignals)
{
    // A zero timeout makes this a poll that does not wait. It takes the signal off the pending
    // set, so the caller must act on the first true; the next call would say false.
    const timespec zero{0, 0};
    return sigtimedwait(&stopSignals, nullptr, &zero) > 0;
}

// Finds the device and its output stream, starts the stream and drains its queue until a limit or
// a signal ends the loop. Then it stops the stream, prints the totals and saves the picture. A
// callback only wakes the loop; counting and printing stay on this thread.
int readFrames(const CameraViewOptions& options)
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Done before the first call to the device service, because threads started later inherit the
    // mask; an unblocked thread would let the signal end the process. A signal during the setup
    // stays pending until the loop polls for it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const std::string deviceLabel = options.device.empty()
                                        ? std::string(CommonConfig::cameraExtensionDeviceName)
                                        : options.device;
    const cmio::ObjectID device = findDevice(options.device);
    if (device == cmio::kObjectUnknown) {
        std::fprintf(
            stderr, "orvello-camera-view: no published device \"%s\" (is its extension running?)\n",
            printable(deviceLabel).c_str());
        return kExitFailure;
    }
    const cmio::ObjectID stream = findOutputStream(device);
    if (stream == cmio::kObjectUnknown) {
        std::fprintf(stderr, "orvello-camera-view: device %u has no output stream\n", device);
        return kExitFailure;
    }

    // The mutex guards hasNews alone. The callback below captures these locals by reference.
    std::mutex mutex;
    std::condition_variable arrived;
    bool hasNews = false;
    media::SimpleQueueRef queue;
    const cmio::Status copyStatus = cmio::streamCopyBufferQueue(
        stream,
        [&](cmio::ObjectID, void*) {
            {
                // Setting the flag under the lock keeps the wake-up from falling between the
                // loop's test of it and its wait.
                std::lock_guard lock(mutex);
                hasNews = true;
            }
            arrived.notify_one();
        },
        &queue);
    // A success status without a queue counts as a failure too, since the loop dereferences the
    // queue.
    if (copyStatus != cmio::kStatusOk || !queue) {
        std::fprintf(stderr, "orvello-camera-view: cannot get the queue of stream %u (status %d)\n",
                     stream, copyStatus);
        return kExitFailure;
    }
    // Started only once the queue and its callback are in place, so the first frames have
    // somewhere to go.
    const cmio::Status startStatus = cmio::deviceStartStream(device, stream);
    if (startStatus != cmio::kStatusOk) {
        std::fprintf(stderr,
                     "orvello-camera-view: cannot start stream %u of device %u (status %d)\n",
                     stream, device, startStatus);
        return kExitFailure;
    }
    std::printf("Reading \"%s\" (device %u, stream %u)\n", printable(deviceLabel).c_str(), device,
                stream);
    // Into a pipe stdout is fully buffered; the flush lets a waiting program see that reading has
    // begun.
    std::fflush(stdout);

    using Clock = std::chrono::steady_clock;
    // The limit of --seconds counts from here, so time spent waiting for the first frame is part
    // of it.
    const Clock::time_point started = Clock::now();
    // Without --seconds, only --frames or a signal ends the reading.
    const Clock::time_point deadline =
        options.seconds ? started + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(*options.seconds))
                        : Clock::time_point::max();

    std::int64_t frameCount = 0;
    std::int64_t framesThisSecond = 0;
    Clock::time_point secondStarted = started;
    // Stays empty until a frame arrives, so the average rate can leave out the start-up time.
    std::optional<Clock::time_point> firstFrameAt;
    Clock::time_point lastFrameAt = started;
    std::vector<std::int64_t> latencies;
    // Holds on to the newest sample so that its pixels are still there for --png after the stream
    // has stopped.
    media::SampleBufferRef lastSample;
    bool isStopped = false;

    while (!isStopped) {
        {
            std::unique_lock lock(mutex);
            // Waits 100 ms at most, so the deadline and the signals are checked even when no frame
            // comes. The condition covers spurious wake-ups and news that came before the wait.
            arrived.wait_for(lock, std::chrono::milliseconds(100), [&] { return hasNews; });
            // Cleared before the queue is drained. A frame that arrives during the drain sets it
            // again and the next wait returns at once; clearing it afterwards could lose that
            // news.
            hasNews = false;
        }
        // Several frames may stand behind one notification, so the queue is emptied each time.
        while (const media::SampleBufferRef sample = queue->dequeue()) {
            // Taken right after the dequeue, so the program's own printing is not counted in this
            // frame's latency.
            const std::uint64_t now = media::HostClock::nowNanoseconds();
            const Clock::time_point receivedAt = Clock::now();
            ++frameCount;
            ++framesThisSecond;
            // Keeps the time of the first frame and only fills it in once.
            firstFrameAt = firstFrameAt.value_or(receivedAt);
            lastFrameAt = receivedAt;
            std::optional<std::int64_t> latency;
            // A frame without a valid time counts for the rate but not for the latency figures.
            if (sample->presentationTimeStamp().isValid()) {
                // Subtracted as signed numbers, so a time stamp slightly ahead of the clock gives
                // a small negative latency and not a huge one.
                latency = std::int64_t(now) - sample->presentationTimeStamp().nanoseconds();
                latencies.push_back(*latency);
            }
            if (options.isVerbose) {
                const auto& pixels = sample->imageBuffer();
                struct stat identity {};
                if (pixels) {
                    // Device and inode number identify the memory behind the frame, so the verbose
                    // output shows when a buffer comes round again. Without pixels both stay 0.
                    fstat(pixels->fileDescriptor(), &identity);
                }
                std::printf("frame %lld: %dx%d, latency %s ms, buffer %llu:%llu\n",
                            static_cast<long long>(frameCount), pixels ? pixels->width() : 0,
                            pixels ? pixels->height() : 0,
                            latency ? std::to_string(milliseconds(*latency)).c_str() : "?",
                            static_cast<unsigned long long>(identity.st_dev),
                            static_cast<unsigned long long>(identity.st_ino));
            }
            lastSample = sample;
            // Leaves the inner loop at exactly the requested count; frames still in the queue are
            // neither counted nor printed.
            if (options.frames && frameCount >= *options.frames) {
                isStopped = true;
                break;
            }
        }
        const Clock::time_point now = Clock::now();
        if (now - secondStarted >= std::chrono::seconds(1)) {
            // Divides by the time really passed, as the check runs only after a wait and a drain:
            // 33 frames in 1.1 s are 30.0 frames/s.
            const double elapsed = std::chrono::duration<double>(now - secondStarted).count();
            std::printf("%.1f s: %.1f frames/s\n",
                        std::chrono::duration<double>(now - started).count(),
                        double(framesThisSecond) / elapsed);
            std::fflush(stdout);
            framesThisSecond = 0;
            secondStarted = now;
        }
        // With Clock::time_point::max() as the deadline the first test never holds, and the signal
        // is polled on each pass.
        if (now >= deadline || isStopRequested(stopSignals)) {
            isStopped = true;
        }
    }

    cmio::deviceStopStream(device, stream);

    // Measured from the first to the last frame, so neither the start-up nor the wait at the end
    // lowers the rate.
    const double span =
        firstFrameAt ? std::chrono::duration<double>(lastFrameAt - *firstFrameAt).count() : 0.0;
    // n frames have n - 1 intervals between them: 31 frames over one second are 30 frames/s. A
    // single frame has no interval and gives 0.0.
    const double rate = frameCount > 1 && span > 0 ? double(frameCount - 1) / span : 0.0;
    std::printf("Read %lld frames from \"%s\": %.1f frames/s\n", static_cast<long long>(frameCount),
                printable(deviceLabel).c_str(), rate);
    if (!latencies.empty()) {
        std::printf("Latency from host time: min %.3f ms, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                    milliseconds(*std::min_element(latencies.begin(), latencies.end())),
                    milliseconds(percentile(latencies, 0.50)),
                    milliseconds(percentile(latencies, 0.99)),
                    milliseconds(*std::max_element(latencies.begin(), latencies.end())));
    }

    // Collects the outcome of saving the picture, so that the checks of the frame count below
    // still run and print their messages.
    int status = EXIT_SUCCESS;
    if (options.pngPath) {
        if (!lastSample || !lastSample->imageBuffer()) {
            std::fprintf(stderr, "orvello-camera-view: no frame to save\n");
            status = kExitFailure;
        } else if (savePng(*lastSample->imageBuffer(), *options.pngPath)) {
            std::printf("Saved the last frame (%dx%d) to %s\n", lastSample->imageBuffer()->width(),
                        lastSample->imageBuffer()->height(), options.pngPath->c_str());
        } else {
            status = kExitFailure;
        }
    }
    // No frame at all is a failure even when no count was asked for.
    if (frameCount == 0) {
        std::fprintf(stderr, "orvello-camera-view: no frames received\n");
        return kExitFailure;
    }
    // Reached when --seconds or a signal ended the reading early. It fails the command even if the
    // picture was saved.
    if (options.frames && frameCount < *options.frames) {
        std::fprintf(stderr, "orvello-camera-view: received %lld of %lld frames\n",
                     static_cast<long long>(frameCount), static_cast<long long>(*options.frames));
        return kExitFailure;
    }
    return status;
}

} // namespace
} // namespace orvello

int main(int argc, char** argv)
{
    using namespace orvello;
    // Skips the program name. With argc 0 there is none to skip, and the range stays empty instead
    // of ending before it begins.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string error;
    const auto options = parseCameraViewOptions(arguments, &error);
    if (!options) {
        // After an error the usage goes to stderr below the reason; when asked for, it goes to
        // stdout with a success status.
        std::fprintf(stderr, "orvello-camera-view: %s\n\n%s", error.c_str(),
                     cameraViewUsage().c_str());
        return kExitUsage;
    }
    switch (options->command) {
    case CameraViewOptions::Command::help:
        std::printf("%s", cameraViewUsage().c_str());
        return EXIT_SUCCESS;
    case CameraViewOptions::Command::version:
        std::printf("%s", cameraViewVersion().c_str());
        return EXIT_SUCCESS;
    case CameraViewOptions::Command::list:
        return listDevices();
    case CameraViewOptions::Command::read:
        return readFrames(*options);
    }
    // Each command returns inside the switch; this line gives main a defined result for a value
    // outside the enumeration.
    return kExitUsage;
}
