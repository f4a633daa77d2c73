#pragma once

#include "cmio/StringRef.h"
#include "cmio/client/Hardware.h"
#include "media/PixelBufferPool.h"
#include "media/SampleBuffer.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace orvello::cmio::test {

// Gives the test its own XDG_RUNTIME_DIR, so no other provider on the
// machine (or another test) shows up, and removes it afterwards.
class RuntimeDirectoryTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path runtimeDirectory;
    std::filesystem::path providerDirectory;
};

std::vector<ObjectID> devices();
std::optional<std::string> stringProperty(ObjectID object, PropertySelector selector);
std::optional<std::uint32_t> uint32Property(ObjectID object, PropertySelector selector);
std::vector<ObjectID> idListProperty(ObjectID object, PropertySelector selector);

// The device with the name, or kObjectUnknown.
ObjectID findDevice(const std::string& name);

struct DeviceStreams {
    ObjectID sink = kObjectUnknown;
    ObjectID output = kObjectUnknown;
};
DeviceStreams streamsOf(ObjectID device);

// A BGRA sample buffer of the pixel buffer, timed as the application times it.
media::SampleBufferRef makeSample(const media::PixelBufferRef& buffer);

// Polls the condition every few milliseconds until it holds or the time is up.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

ino_t inodeOf(int fd);

} // namespace orvello::cmio::test
