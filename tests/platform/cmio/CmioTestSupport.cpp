#include "CmioTestSupport.h"

#include "media/HostClock.h"

#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace orvello::cmio::test {

void RuntimeDirectoryTest::SetUp()
{
    char pattern[] = "/tmp/orvello-cmio-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    runtimeDirectory = pattern;
    providerDirectory = runtimeDirectory / "camera-providers";
    setenv("XDG_RUNTIME_DIR", runtimeDirectory.c_str(), 1);
}

void RuntimeDirectoryTest::TearDown()
{
    std::error_code error;
    std::filesystem::remove_all(runtimeDirectory, error);
}

std::vector<ObjectID> idListProperty(ObjectID object, PropertySelector selector)
{
    const PropertyAddress address{selector, kPropertyScopeGlobal, kPropertyElementMain};
    std::uint32_t size = 0;
    if (objectGetPropertyDataSize(object, address, 0, nullptr, &size) != kStatusOk) {
        return {};
    }
    std::vector<ObjectID> ids(size / sizeof(ObjectID));
    std::uint32_t used = 0;
    if (objectGetPropertyData(object, address, 0, nullptr, size, &used, ids.data()) != kStatusOk) {
        return {};
    }
    ids.resize(used / sizeof(ObjectID));
    return ids;
}

std::vector<ObjectID> devices()
{
    return idListProperty(kSystemObject, kHardwarePropertyDevices);
}

std::optional<std::string> stringProperty(ObjectID object, PropertySelector selector)
{
    const PropertyAddress address{selector, kPropertyScopeGlobal, kPropertyElementMain};
    StringRef string = nullptr;
    std::uint32_t used = 0;
    if (objectGetPropertyData(object, address, 0, nullptr, sizeof string, &used, &string) !=
            kStatusOk ||
        string == nullptr) {
        return std::nullopt;
    }
    std::string text = stringCopy(string);
    stringRelease(string);
    return text;
}

std::optional<std::uint32_t> uint32Property(ObjectID object, PropertySelector selector)
{
    const PropertyAddress address{selector, kPropertyScopeGlobal, kPropertyElementMain};
    std::uint32_t value = 0;
    std::uint32_t used = 0;
    if (objectGetPropertyData(object, address, 0, nullptr, sizeof value, &used, &value) !=
        kStatusOk) {
        return std::nullopt;
    }
    return value;
}

ObjectID findDevice(const std::string& name)
{
    for (const ObjectID device : devices()) {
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
    return condition();
}

ino_t inodeOf(int fd)
{
    struct stat info {};
    fstat(fd, &info);
    return info.st_ino;
}

} // namespace orvello::cmio::test
