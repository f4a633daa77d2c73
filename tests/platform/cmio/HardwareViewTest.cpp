/*
 * Checks how a typed view turns raw hardware property calls into values or errors with a status
 * and a message. Most tests put a fake service behind the view, fill in properties, make chosen
 * reads fail, and compare what the view returns. A second, misbehaving service answers with wrong
 * sizes to show that the view goes by the bytes reported as written. The last test covers the
 * owning string handle, where each handle must be released exactly once.
 */
#include "cmio/client/HardwareView.h"

#include "FakeHardware.h"
#include "cmio/client/OwnedStringRef.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace orvello::cmio {
namespace {

using testing::FakeHardware;

constexpr PropertySelector kCustom = fourCharCode("vcac");

class HardwareViewTest : public ::testing::Test {
protected:
    FakeHardware fake_;
    // Declared after fake_ because it is built from it, and members are initialized in the order
    // of declaration.
    HardwareView view_{fake_};
};

TEST_F(HardwareViewTest, ReadsDevicesAndTheirPropertiesWithTypes)
{
    // Each pair is a stream id and its direction; 0 reads back as a sink below.
    fake_.addDevice(7, "UID-7", "Seven", {{11, kStreamDirectionOutputValue}, {12, 0}});
    fake_.addDevice(8, "UID-8", "Eight");
    fake_.set(7, kDevicePropertyLoopbackDevicePath, std::string("/dev/video7"));

    EXPECT_EQ(view_.devices().value(), (std::vector<ObjectID>{7, 8}));
    EXPECT_EQ(view_.deviceUID(7).value(), "UID-7");
    EXPECT_EQ(view_.name(8).value(), "Eight");
    EXPECT_EQ(view_.loopbackDevicePath(7).value(), "/dev/video7");
    EXPECT_EQ(view_.loopbackDevicePath(8).error().code, kStatusUnknownProperty);
    EXPECT_EQ(view_.streams(7).value(), (std::vector<ObjectID>{11, 12}));
    // A device without streams gives an empty list, not an error, unlike the missing path above.
    EXPECT_TRUE(view_.streams(8).value().empty());
    EXPECT_EQ(view_.streamDirection(11).value(), StreamRole::Output);
    EXPECT_EQ(view_.streamDirection(12).value(), StreamRole::Sink);
    EXPECT_EQ(view_.streamFormat(11).error().code, kStatusUnknownProperty);
}

TEST_F(HardwareViewTest, FirstStreamSkipsStreamsWhoseDirectionCannotBeRead)
{
    fake_.addDevice(7, "UID", "Cam", {{10, 0}, {11, 1}, {12, 0}, {13, 1}});
    fake_.failReads(10, kStreamPropertyDirection);
    // The read succeeds, but 5 is neither direction, so stream 11 counts as unreadable although it
    // was added as an output.
    fake_.set(11, kStreamPropertyDirection, std::uint32_t{5});

    // Stream 10 fails to read and 11 has no valid direction, so the search goes on to 12 for the
    // sink and 13 for the output.
    EXPECT_EQ(view_.firstStream(7, StreamRole::Sink), 12u);
    EXPECT_EQ(view_.firstStream(7, StreamRole::Output), 13u);
    EXPECT_EQ(view_.streamDirection(11).error().code, kStatusUnspecifiedError)
        << view_.streamDirection(11).error().message;

    fake_.failSizeReads(7, kDevicePropertyStreams);
    // firstStream() has no error to return: a failed stream list and an unknown device both give
    // kObjectUnknown.
    EXPECT_EQ(view_.firstStream(7, StreamRole::Sink), kObjectUnknown);
    EXPECT_EQ(view_.firstStream(99, StreamRole::Sink), kObjectUnknown);
}

// One way for a string read to go wrong: what the property holds, the status its read returns, and
// the code the view must report. The name becomes part of the test's name.
struct FailedRead {
    const char* name;
    FakeHardware::Value value;
    Status readStatus;
    Status expectedCode;
};

class StringReadTest : public HardwareViewTest, public ::testing::WithParamInterface<FailedRead> {};

TEST_P(StringReadTest, FailsWithTheReason)
{
    const FailedRead& read = GetParam();
    fake_.set(7, kCustom, read.value);
    // The value is set in any case, so the property exists and the failure comes from the read
    // itself, not from an unknown property.
    if (read.readStatus != kStatusOk) {
        fake_.failReads(7, kCustom, read.readStatus);
    }

    const Result<std::string> text = view_.customStringProperty(7, globalProperty(kCustom));

    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().code, read.expectedCode);
    // The message has to name both the property and the object, since the code alone does not tell
    // which read failed.
    EXPECT_NE(text.error().message.find("'vcac' of object 7"), std::string::npos)
        << text.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringReadTest,
    ::testing::Values(FailedRead{"CallFails", std::string("1"), kStatusTimeout, kStatusTimeout},
                      FailedRead{"NoValue", FakeHardware::NullHandle{}, kStatusOk,
                                 kStatusUnspecifiedError},
                      FailedRead{"AnInteger", std::int64_t{1}, kStatusOk, kStatusUnspecifiedError},
                      FailedRead{"FourBytes", std::uint32_t{1}, kStatusOk, kStatusBadPropertySize}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(HardwareViewTest, ACustomPropertyTheObjectLacksIsNotRead)
{
    const int callsBefore = fake_.propertyCalls;
    const auto text = view_.customStringProperty(7, globalProperty(kCustom));
    EXPECT_EQ(text.error().code, kStatusUnknownProperty);
    // One call more than before means that neither the size nor the data was asked for.
    EXPECT_EQ(fake_.propertyCalls, callsBefore + 1) << "only the has-property question";

    fake_.set(7, kCustom, std::string("1"));
    EXPECT_EQ(view_.customStringProperty(7, globalProperty(kCustom)).value(), "1");
    const auto integer = view_.value(7, globalProperty(kCustom));
    ASSERT_TRUE(integer);
    // The untyped read gives the same property as an owned handle, whose type the caller can then
    // ask for.
    EXPECT_TRUE(integer->isString());
}

TEST_F(HardwareViewTest, ListFailuresCarryTheStatus)
{
    // A list is read in two steps, size and then data. This fails the first step; the second half
    // of the test fails the other.
    fake_.failSizeReads(kSystemObject, kHardwarePropertyDevices, kStatusDisconnected);
    EXPECT_EQ(view_.devices().error().code, kStatusDisconnected);

    fake_.set(kSystemObject, kHardwarePropertyDevices, std::vector<ObjectID>{1, 2});
    // A list is in place now, so its size can be read and the error comes from the data step, with
    // a status of its own.
    fake_.failReads(kSystemObject, kHardwarePropertyDevices, kStatusBusy);
    EXPECT_EQ(view_.devices().error().code, kStatusBusy);
}

// The service behaving badly: the list shrinks between the size and the read,
// a string property answers with four bytes.
class MisbehavingCalls final : public HardwareCalls {
public:
    bool objectHasProperty(ObjectID, const PropertyAddress&) override { return true; }
    Status objectGetPropertyDataSize(ObjectID, const PropertyAddress&, std::uint32_t, const void*,
                                     std::uint32_t* dataSize) override
    {
        *dataSize = 3 * sizeof(ObjectID);
        return kStatusOk;
    }
    Status objectGetPropertyData(ObjectID, const PropertyAddress& address, std::uint32_t,
                                 const void*, std::uint32_t, std::uint32_t* dataUsed,
                                 void* data) override
    {
        // The size call promised three ids, but only one is written and dataUsed says so.
        if (address.selector == kHardwarePropertyDevices) {
            *static_cast<ObjectID*>(data) = 5;
            *dataUsed = sizeof(ObjectID);
            return kStatusOk;
        }
        if (address.selector == kObjectPropertyName) {
            // Four bytes where a handle belongs: not a handle to release.
            *static_cast<std::uint32_t*>(data) = 0x1234;
            *dataUsed = sizeof(std::uint32_t);
            return kStatusOk;
        }
        // Any other property fails here although its size was reported without trouble;
        // deviceUID() takes this path.
        return kStatusTimeout;
    }
    Status streamCopyBufferQueue(ObjectID, void (*)(ObjectID, void*, void*), void*,
                                 media::SimpleQueueRef*) override
    {
        return kStatusBadObject;
    }
    Status deviceStartStream(ObjectID, ObjectID) override { return kStatusBadObject; }
    Status deviceStopStream(ObjectID, ObjectID) override { return kStatusOk; }
};

TEST(HardwareViewMisbehavingServiceTest, TakesOnlyWhatWasWrittenAndNeverAPartialHandle)
{
    MisbehavingCalls calls;
    const HardwareView view(calls);

    // Trusting the promised size would give three entries, two of them never written by the
    // service.
    EXPECT_EQ(view.devices().value(), std::vector<ObjectID>{5}) << "only the ids written count";
    EXPECT_EQ(view.deviceUID(5).error().code, kStatusTimeout);
    // Taken for a handle, the four bytes would later be released as one, so the view must reject
    // them by their size.
    EXPECT_EQ(view.name(5).error().code, kStatusBadPropertySize);
}

TEST(OwnedStringRefTest, OwnsExactlyOneHandleAtATime)
{
    OwnedStringRef first(stringCreate("first"));
    OwnedStringRef second(valueCreateInteger(2));
    EXPECT_TRUE(first.isString());
    EXPECT_EQ(first.text(), "first");
    EXPECT_FALSE(second.isString());
    // An integer has no text, and asking for it gives an empty string instead of failing.
    EXPECT_EQ(second.text(), "");

    second = std::move(first); // releases the integer
    // The move leaves the source empty, so the handle now has second as its single owner.
    EXPECT_FALSE(first);
    EXPECT_EQ(second.text(), "first");

    OwnedStringRef moved(std::move(second));
    // release() hands the raw handle to the caller, who must free it; moved is empty afterwards
    // and will not release it again.
    const StringRef raw = moved.release();
    EXPECT_FALSE(moved);
    EXPECT_EQ(stringView(raw), "first");
    stringRelease(raw);

    // A default-constructed reference holds no handle, yet can still be asked for its type and
    // text.
    const OwnedStringRef none;
    EXPECT_FALSE(none.isString());
    EXPECT_EQ(none.text(), "");
}

} // namespace
} // namespace orvello::cmio
