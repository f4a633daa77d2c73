/*
 * Gives the tests a private runtime directory and short helpers for looking at the camera service
 * as a client would. The property helpers share one view of the system's hardware calls and turn a
 * failed read into an empty list or an empty optional. findDevice() and streamsOf() build on them
 * to get from a device name to its streams.
 */
#include "CmioTestSupport.h"

#include "cmio/client/HardwareCalls.h"
#include "cmio/client/HardwareView.h"
#include "media/HostClock.h"

#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace orvello::cmio::test {

void RuntimeDirectoryTest::SetUp()
{
    // mkdtemp() writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/orvello-cmio-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    runtimeDirectory = pattern;
    providerDirectory = runtimeDirectory / "camera-providers";
    setenv("XDG_RUNTIME_DIR", runtimeDirectory.c_str(), 1);
}

void RuntimeDirectoryTest::TearDown()
{
    // With an error code passed in, remove_all() reports a failure there instead of throwing out
    // of the teardown.
    std::error_code error;
    std::filesystem::remove_all(runtimeDirectory, error);
}

namespace {

const HardwareView& hardware()
{
    // Created on first use and shared by every helper for the life of the process.
    static const HardwareView view(*HardwareCalls::system());
    return view;
}

} // namespace

std::vector<ObjectID> idListProperty(ObjectID object, PropertySelector selector)
{
    return hardware().objectList(object, globalProperty(selector)).valueOr(std::vector<ObjectID>{});
}

std::vector<ObjectID> devices()
{
    return hardware().devices().valueOr(std::vector<ObjectID>{});
}

std::optional<std::string> stringProperty(ObjectID object, PropertySelector selector)
{
    auto text = hardware().stringProperty(object, globalProperty(selector));
    return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

std::optional<std::uint32_t> uint32Property(ObjectID object, PropertySelector selector)
{
    const auto number = hardware().uint32Property(object, globalProperty(selector));
    return number ? std::optional<std::uint32_t>(*number) : std::nullopt;
}

ObjectID findDevice(const std::string& name)
{
    for (const ObjectID device : devices()) {
        // A name that could not be read is an empty optional, which equals no string, so such a
        // device is skipped.
        if (stringProperty(device, kObjectPropertyName) == name) {
            return device;
        }
    }
    return kObjectUnknown;
}

DeviceStreams streamsOf(ObjectID device)
{
    DeviceStreams streams;
    for (const ObjectID stream : idListProperty(device, kDevicePropertyStreams)) {
        const auto direction = uint32Property(stream, kStreamPropertyDirection);
        // The first stream of each direction wins. One whose direction cannot be read matches
        // neither branch, and a missing direction leaves kObjectUnknown.
        if (direction == kStreamDirectionSinkValue && streams.sink == kObjectUnknown) {
            streams.sink = stream;
        } else if (direction == kStreamDirectionOutputValue && streams.output == kObjectUnknown) {
            streams.output = stream;
        }
    }
    return streams;
}

media::SampleBufferRef makeSample(const media::PixelBufferRef& buffer)
{
    const auto format = media::VideoFormatDescription::create(buffer->pixelFormat(),
                                                              buffer->width(), buffer->height());
    const media::SampleTimingInfo timing{media::MediaTime::make(1, 30), media::HostClock::now(),
                                         media::MediaTime::invalid()};
    media::SampleBufferRef sample;
    media::SampleBuffer::createForImageBuffer(buffer, true, format, timing, &sample);
    return sample;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline catches a condition that came true during the final sleep;
    // with a zero timeout it is the only look.
    return condition();
}

// Descriptors of the same file share an inode even across processes, so a test can tell passed
// memory from a copy.
ino_t inodeOf(int fd)
{
    struct stat info {};
    fstat(fd, &info);
    return info.st_ino;
}

} // namespace orvello::cmio::test
