/*
 * Checks the unique id and the device type derived from what udev reports about a video node,
 * using hand-filled structs and no real device. The full id has the form
 * v4l2:vendor:model:serial@path#index. Tests on a fully described USB webcam change one input at a
 * time and compare ids, while two tables cover nodes with little data and the choice between
 * built-in and external. The expected strings are exact, so a change to the id's form shows up
 * here.
 */
#include "capture/V4L2UniqueId.h"

#include "CaseName.h"

#include <gtest/gtest.h>

namespace orvello::capture {
namespace {

// Only the node name, path and index vary. Two calls therefore describe the same model with the
// same serial, and a difference in their ids must come from these arguments.
V4L2NodeInfo webcam(const std::string& sysname, const std::string& path, int index = 0)
{
    V4L2NodeInfo node;
    node.devnode = "/dev/" + sysname;
    node.sysname = sysname;
    node.index = index;
    node.portRemovable = "removable";
    // The vendor id is upper case here on purpose: the expected id contains "046d", so hex digits
    // must be brought to lower case.
    node.properties = {{"ID_BUS", "usb"},
                       {"ID_VENDOR_ID", "046D"},
                       {"ID_MODEL_ID", "0825"},
                       {"ID_MODEL", "Webcam_C270"},
                       {"ID_SERIAL", "046d_0825_2F6A1C30"},
                       {"ID_SERIAL_SHORT", "2F6A1C30"},
                       {"ID_PATH", path},
                       {"ID_V4L_CAPABILITIES", ":capture:"}};
    return node;
}

TEST(V4L2UniqueId, IsBuiltFromModelSerialPortAndIndex)
{
    EXPECT_EQ(deriveV4L2UniqueId(webcam("video0", "pci-0000:00:14.0-usb-0:1:1.0")),
              "v4l2:046d:0825:2F6A1C30@pci-0000:00:14.0-usb-0:1:1.0#0");
}

TEST(V4L2UniqueId, SurvivesRenumberingAndReplugIntoTheSamePort)
{
    // After a reboot or a replug the node may be video2 instead of video0.
    EXPECT_EQ(deriveV4L2UniqueId(webcam("video0", "pci-0000:00:14.0-usb-0:1:1.0")),
              deriveV4L2UniqueId(webcam("video2", "pci-0000:00:14.0-usb-0:1:1.0")));
}

TEST(V4L2UniqueId, TellsApartWhatMustDiffer)
{
    // The reference id ends in "#0". It is compared below with a node that differs only in its
    // index, giving "#1", and with one that differs only in its model id.
    const std::string base = deriveV4L2UniqueId(webcam("video0", "pci-0000:00:14.0-usb-0:1:1.0"));
    // Two identical cameras without serial numbers, in two ports.
    auto left = webcam("video0", "pci-0000:00:14.0-usb-0:1:1.0");
    auto right = webcam("video2", "pci-0000:00:14.0-usb-0:2:1.0");
    // ID_SERIAL stays in both nodes with the same text, so the port, 0:1 against 0:2, is all that
    // can separate the two ids.
    left.properties.erase("ID_SERIAL_SHORT");
    right.properties.erase("ID_SERIAL_SHORT");
    EXPECT_NE(deriveV4L2UniqueId(left), deriveV4L2UniqueId(right));
    // The capture and the metadata node of one camera.
    EXPECT_NE(base, deriveV4L2UniqueId(webcam("video1", "pci-0000:00:14.0-usb-0:1:1.0", 1)));
    // Another model plugged into the same port.
    auto other = webcam("video0", "pci-0000:00:14.0-usb-0:1:1.0");
    other.properties["ID_MODEL_ID"] = "085e";
    EXPECT_NE(base, deriveV4L2UniqueId(other));
}

struct FallbackCase {
    const char* name;
    std::map<std::string, std::string> properties;
    std::string sysname;
    int index;
    std::string expected;
};

// Runs nodes that lack some properties, where each missing part must be left out or replaced in a
// fixed way.
class V4L2UniqueIdFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(V4L2UniqueIdFallback, UsesWhatUdevKnows)
{
    V4L2NodeInfo node;
    node.sysname = GetParam().sysname;
    node.devnode = "/dev/" + node.sysname;
    node.index = GetParam().index;
    node.properties = GetParam().properties;
    EXPECT_EQ(deriveV4L2UniqueId(node), GetParam().expected) << GetParam().name;
}

// A missing serial drops its ':' part, and a missing path drops the '@' part as long as a serial
// is there. With neither, "node-video7" takes the path's place, so that id does change when the
// node is renumbered. An index of -1 comes out as 0. The vendor id "46d" has three digits instead
// of four, which discards the model id "0825" too and leaves "unknown". The space in "Integrated
// Camera" becomes an underscore.
INSTANTIATE_TEST_SUITE_P(
    Cases, V4L2UniqueIdFallback,
    ::testing::Values(
        FallbackCase{"no serial",
                     {{"ID_VENDOR_ID", "0c45"},
                      {"ID_MODEL_ID", "6366"},
                      {"ID_PATH", "pci-0000:00:14.0-usb-0:3:1.0"}},
                     "video4",
                     0,
                     "v4l2:0c45:6366@pci-0000:00:14.0-usb-0:3:1.0#0"},
        FallbackCase{"platform camera",
                     {{"ID_PATH", "platform-fe801000.csi"}},
                     "video0",
                     0,
                     "v4l2:unknown@platform-fe801000.csi#0"},
        FallbackCase{"model name instead of ids",
                     {{"ID_MODEL", "Integrated Camera"}, {"ID_PATH", "pci-0000:00:1f.0"}},
                     "video0",
                     0,
                     "v4l2:Integrated_Camera@pci-0000:00:1f.0#0"},
        FallbackCase{
            "serial without path",
            {{"ID_VENDOR_ID", "046d"}, {"ID_MODEL_ID", "0825"}, {"ID_SERIAL_SHORT", "ABC"}},
            "video3",
            1,
            "v4l2:046d:0825:ABC#1"},
        // Nothing stable at all: the node name stands in.
        FallbackCase{"nothing known", {}, "video7", -1, "v4l2:unknown@node-video7#0"},
        FallbackCase{"malformed vendor id",
                     {{"ID_VENDOR_ID", "46d"}, {"ID_MODEL_ID", "0825"}, {"ID_PATH", "pci-0"}},
                     "video0",
                     0,
                     "v4l2:unknown@pci-0#0"}),
    testing::caseName<FallbackCase>);

TEST(V4L2UniqueId, DeviceTextCannotForgeTheSeparators)
{
    // Serial numbers and paths come from the device; '@', '#', ':' and
    // white space in them must not make one id look like another.
    auto node = webcam("video0", "pci-0000:00:14.0 usb@x#1");
    // This serial has 13 characters with separators and white space, then 200 of 'x'. At 213
    // characters it is longer than the limit checked below for the whole id, so it has to be
    // shortened as well as cleaned.
    node.properties["ID_SERIAL_SHORT"] = "evil@pci#9: \n" + std::string(200, 'x');
    const std::string id = deriveV4L2UniqueId(node);
    EXPECT_EQ(id.find(' '), std::string::npos);
    EXPECT_EQ(id.find('\n'), std::string::npos);
    // Exactly one '@' and one '#' may remain, the ones the id itself puts before the path and the
    // index. The path passed in above carries one of each as well.
    EXPECT_EQ(std::count(id.begin(), id.end(), '@'), 1);
    EXPECT_EQ(std::count(id.begin(), id.end(), '#'), 1);
    EXPECT_LT(id.size(), 200u);
}

// An empty bus stands for a node without the ID_BUS property.
struct TypeCase {
    const char* name;
    std::string bus;
    std::string portRemovable;
    std::string driver;
    CaptureDeviceType expected;
};

class V4L2DeviceTypeDerivation : public ::testing::TestWithParam<TypeCase> {};

TEST_P(V4L2DeviceTypeDerivation, FollowsThePort)
{
    V4L2NodeInfo node;
    // The key is left out rather than stored empty, so the row tests a property that is absent.
    if (!GetParam().bus.empty()) {
        node.properties["ID_BUS"] = GetParam().bus;
    }
    node.portRemovable = GetParam().portRemovable;
    EXPECT_EQ(deriveV4L2DeviceType(node, GetParam().driver), GetParam().expected)
        << GetParam().name;
}

// On USB only a "fixed" port makes a camera built-in; "unknown" counts as external, like
// "removable". Without a bus the driver name decides: "unicam" gives built-in and "v4l2 loopback"
// gives external.
INSTANTIATE_TEST_SUITE_P(
    Cases, V4L2DeviceTypeDerivation,
    ::testing::Values(
        TypeCase{"laptop camera", "usb", "fixed", "uvcvideo",
                 CaptureDeviceType::BuiltInWideAngleCamera},
        TypeCase{"plugged webcam", "usb", "removable", "uvcvideo", CaptureDeviceType::External},
        TypeCase{"port unknown", "usb", "unknown", "uvcvideo", CaptureDeviceType::External},
        TypeCase{"platform camera", "", "", "unicam", CaptureDeviceType::BuiltInWideAngleCamera},
        TypeCase{"loopback", "", "", "v4l2 loopback", CaptureDeviceType::External}),
    testing::caseName<TypeCase>);

} // namespace
} // namespace orvello::capture
