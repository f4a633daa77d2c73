// Which PipeWire nodes are cameras, what they are called and by which id,
// and how they join the V4L2 cameras in the camera list and the access
// check. The nodes are property sets as WirePlumber and other programs
// publish them; the real registry is the host PipeWire test's.

#include "capture/PipeWireCameras.h"

#include "CaseName.h"
#include "FakeV4L2Device.h"
#include "capture/CaptureDeviceDiscovery.h"
#include "capture/DeviceNodeAccess.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

namespace orvello::capture {
namespace {

class FakePipeWireNodes final : public PipeWireNodeSource {
public:
    explicit FakePipeWireNodes(std::vector<PipeWireNode> nodes) : nodes_(std::move(nodes)) {}
    std::vector<PipeWireNode> nodes() const override { return nodes_; }

private:
    std::vector<PipeWireNode> nodes_;
};

PipeWireProperties camera(PipeWireProperties extra)
{
    PipeWireProperties properties{{"media.class", "Video/Source"}, {"media.role", "Camera"}};
    for (auto& [key, value] : extra) {
        properties[key] = value;
    }
    return properties;
}

// WirePlumber's node of a UVC webcam's capture node.
PipeWireProperties v4l2Node(const std::string& devnode, const std::string& busPath)
{
    return camera({{"node.name", "v4l2_input." + busPath},
                   {"node.description", "HD Webcam C270"},
                   {"object.path", "v4l2:" + devnode},
                   {"api.v4l2.path", devnode},
                   {"device.bus-path", busPath}});
}

// WirePlumber's node of a MIPI camera that libcamera drives.
PipeWireProperties libcameraNode()
{
    return camera({{"node.name", "libcamera_input._SB_.PCI0.LNK1"},
                   {"node.description", "Built-in Front Camera"},
                   {"node.nick", "ov5675"},
                   {"object.path", "libcamera:\\_SB_.PCI0.LNK1"},
                   {"api.libcamera.path", "\\_SB_.PCI0.LNK1"}});
}

struct NodeCase {
    std::string name;
    PipeWireProperties properties;
    // Empty: not a camera we list.
    std::string uniqueID;
    std::string localizedName;
};

class PipeWireNodeRulesTest : public ::testing::TestWithParam<NodeCase> {};

TEST_P(PipeWireNodeRulesTest, ListsCamerasUnderAStableId)
{
    const NodeCase& c = GetParam();
    const std::set<std::string> loopbackNodes{"/dev/video42"};
    // The registry id is not part of the identity: the same node made again
    // (a new id) is the same camera.
    const auto first = pipeWireCameraFromNode({31, c.properties}, loopbackNodes);
    const auto again = pipeWireCameraFromNode({187, c.properties}, loopbackNodes);
    if (c.uniqueID.empty()) {
        EXPECT_FALSE(first) << first->uniqueID;
        return;
    }
    ASSERT_TRUE(first);
    ASSERT_TRUE(again);
    EXPECT_EQ(first->uniqueID, c.uniqueID);
    EXPECT_EQ(again->uniqueID, c.uniqueID);
    EXPECT_EQ(first->localizedName, c.localizedName);
    EXPECT_EQ(first->id, 31u);
    EXPECT_EQ(first->nodeName, c.properties.at("node.name"));
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, PipeWireNodeRulesTest,
    ::testing::Values(
        NodeCase{"libcamera camera", libcameraNode(), "pipewire:libcamera:\\_SB_.PCI0.LNK1",
                 "Built-in Front Camera"},
        NodeCase{"v4l2 camera by its port", v4l2Node("/dev/video0", "pci-0000:00:14.0-usb-0:1:1.0"),
                 "pipewire:bus:pci-0000:00:14.0-usb-0:1:1.0", "HD Webcam C270"},
        NodeCase{"another program's camera",
                 camera({{"node.name", "obs-virtual-cam"}, {"node.nick", "OBS Camera"}}),
                 "pipewire:node:obs-virtual-cam", "OBS Camera"},
        NodeCase{"named after its node without a description",
                 camera({{"node.name", "cam-7"}, {"object.path", "x"}}), "pipewire:node:cam-7",
                 "cam-7"},
        NodeCase{"control characters are replaced in the id and dropped from the name",
                 camera({{"node.name", "evil\n\x1b[31mcam"}, {"node.description", "Evil\tCam\n"}}),
                 "pipewire:node:evil__[31mcam", "EvilCam"},
        NodeCase{"Orvello Camera's own node",
                 camera({{"node.name", "orvello-camera"}, {"node.description", "Orvello Camera"}}),
                 "", ""},
        NodeCase{"the loopback device that republishes a published camera",
                 camera({{"node.name", "v4l2_input.platform-v4l2loopback-000"},
                         {"api.v4l2.path", "/dev/video42"}}),
                 "", ""},
        NodeCase{"a capture stream, not a source",
                 {{"media.class", "Stream/Input/Video"},
                  {"media.role", "Camera"},
                  {"node.name", "firefox"}},
                 "",
                 ""},
        NodeCase{"a video source without the camera role (screen sharing)",
                 {{"media.class", "Video/Source"},
                  {"media.role", "Screen"},
                  {"node.name", "xdph-streaming"}},
                 "",
                 ""},
        NodeCase{
            "an audio source", {{"media.class", "Audio/Source"}, {"node.name", "mic"}}, "", ""},
        NodeCase{"no node name", camera({{"node.description", "Nameless"}}), "", ""}),
    testing::caseName<NodeCase>);

TEST(PipeWireUniqueIdTest, PrefersTheMostStableSourceAndIsBounded)
{
    EXPECT_EQ(derivePipeWireUniqueId({{"object.path", "v4l2:/dev/video3"}}),
              "pipewire:path:v4l2:/dev/video3");
    EXPECT_EQ(derivePipeWireUniqueId({}), "pipewire:unnamed");
    // A bus path beats the node name, which WirePlumber may number.
    EXPECT_EQ(derivePipeWireUniqueId({{"node.name", "v4l2_input.2"}, {"device.bus-path", "p"}}),
              "pipewire:bus:p");
    EXPECT_LE(derivePipeWireUniqueId({{"node.name", std::string(5000, 'a')}}).size(),
              std::string("pipewire:").size() + 200);
}

V4L2NodeInfo udevNode(const std::string& sysname)
{
    V4L2NodeInfo info;
    info.devnode = "/dev/" + sysname;
    info.sysname = sysname;
    info.properties = {{"ID_BUS", "usb"},
                       {"ID_VENDOR_ID", "046d"},
                       {"ID_MODEL_ID", "0825"},
                       {"ID_PATH", "pci-0000:00:14.0-usb-0:1:1.0"},
                       {"ID_V4L_CAPABILITIES", ":capture:"}};
    return info;
}

TEST(PipeWireDiscoveryTest, AV4L2CameraIsListedOnceAndPipeWireCamerasFollowTheV4L2Ones)
{
    auto v4l2 = std::make_shared<testing::FakeV4L2Device>();
    auto nodes = std::make_shared<testing::FakeNodeEnumerator>();
    testing::FakeCameraSpec webcam;
    webcam.card = "HD Webcam C270";
    v4l2->addCamera("/dev/video0", webcam);
    nodes->setNodes({udevNode("video0")});
    const auto pipewire = std::make_shared<FakePipeWireNodes>(std::vector<PipeWireNode>{
        {40, v4l2Node("/dev/video0", "pci-0000:00:14.0-usb-0:1:1.0")},
        {41, libcameraNode()},
        {42, camera({{"node.name", "orvello-camera"}})},
        // The node of a V4L2 camera this process cannot see (a sandbox
        // without /dev): PipeWire is the only way to it.
        {43, v4l2Node("/dev/video7", "pci-0000:00:14.0-usb-0:2:1.0")},
        {44, {{"media.class", "Audio/Sink"}, {"node.name", "speakers"}}}});
    const CaptureDeviceDiscovery discovery({v4l2, nodes, false}, pipewire);

    const auto all = discovery.devicesWithMediaType(MediaType::Video);
    std::vector<std::string> ids;
    for (const auto& device : all) {
        ids.push_back(device->uniqueID());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"v4l2:046d:0825@pci-0000:00:14.0-usb-0:1:1.0#0",
                                             "pipewire:libcamera:\\_SB_.PCI0.LNK1",
                                             "pipewire:bus:pci-0000:00:14.0-usb-0:2:1.0"}));
    EXPECT_EQ(all[1]->deviceType(), CaptureDeviceType::BuiltInWideAngleCamera);
    EXPECT_EQ(all[1]->localizedName(), "Built-in Front Camera");
    EXPECT_EQ(all[2]->deviceType(), CaptureDeviceType::External);

    // The discovery session for built-in and external cameras sees them all.
    const auto session = discovery.discoverySession(
        {CaptureDeviceType::BuiltInWideAngleCamera, CaptureDeviceType::External}, MediaType::Video,
        CaptureDevicePosition::Unspecified);
    EXPECT_EQ(session.size(), 3u);
    EXPECT_TRUE(discovery.deviceWithUniqueID("pipewire:libcamera:\\_SB_.PCI0.LNK1"));

    // Without PipeWire asked, only the V4L2 camera.
    const CaptureDeviceDiscovery v4l2Only({v4l2, nodes, false});
    EXPECT_EQ(v4l2Only.devicesWithMediaType(MediaType::Video).size(), 1u);
}

TEST(PipeWireDiscoveryTest, TheFallbackIsTakenOnlyForABusyOrRefusedNode)
{
    EXPECT_TRUE(V4L2WithPipeWireFallbackBackend::fallsBackOn(EBUSY));
    EXPECT_TRUE(V4L2WithPipeWireFallbackBackend::fallsBackOn(EACCES));
    EXPECT_TRUE(V4L2WithPipeWireFallbackBackend::fallsBackOn(EPERM));
    // A camera that is gone is gone through PipeWire too.
    EXPECT_FALSE(V4L2WithPipeWireFallbackBackend::fallsBackOn(ENODEV));
    EXPECT_FALSE(V4L2WithPipeWireFallbackBackend::fallsBackOn(EINVAL));

    // A busy camera without a PipeWire node keeps its own error.
    auto v4l2 = std::make_shared<testing::FakeV4L2Device>();
    auto nodes = std::make_shared<testing::FakeNodeEnumerator>();
    testing::FakeCameraSpec busy;
    busy.isBusy = true;
    busy.formats = {{V4L2_PIX_FMT_YUYV, {{640, 480, {{1, 30}}}}}};
    v4l2->addCamera("/dev/video0", busy);
    nodes->setNodes({udevNode("video0")});
    const CaptureDeviceDiscovery discovery(
        {v4l2, nodes, false}, std::make_shared<FakePipeWireNodes>(std::vector<PipeWireNode>{}));
    const auto device = discovery.v4l2Devices().at(0);
    auto connection = device->open();
    ASSERT_TRUE(connection) << connection.error().message;
    const auto started = (*connection)->start({});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, EBUSY);
    (*connection)->stop();
}

struct AccessCase {
    std::string name;
    std::vector<PipeWireNode> nodes;
    AuthorizationStatus expected;
};

class PipeWireAccessTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(PipeWireAccessTest, APipeWireCameraIsUsableAccess)
{
    // Every V4L2 node refuses this user.
    auto v4l2 = std::make_shared<testing::FakeV4L2Device>();
    auto nodes = std::make_shared<testing::FakeNodeEnumerator>();
    testing::FakeCameraSpec locked;
    locked.openError = EACCES;
    v4l2->addCamera("/dev/video0", locked);
    nodes->setNodes({udevNode("video0")});
    DeviceNodeAccess access({v4l2, nodes, false}, {},
                            std::make_shared<FakePipeWireNodes>(GetParam().nodes));
    EXPECT_EQ(access.currentStatus(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipeWireAccessTest,
    ::testing::Values(
        AccessCase{"no pipewire node", {}, AuthorizationStatus::Denied},
        AccessCase{"the refused camera's own node",
                   {{40, v4l2Node("/dev/video0", "pci-0000:00:14.0-usb-0:1:1.0")}},
                   AuthorizationStatus::Authorized},
        AccessCase{"a libcamera camera", {{41, libcameraNode()}}, AuthorizationStatus::Authorized},
        AccessCase{"only Orvello Camera's own node",
                   {{42, camera({{"node.name", "orvello-camera"}})}},
                   AuthorizationStatus::Denied},
        AccessCase{"no camera among the nodes",
                   {{44, {{"media.class", "Audio/Sink"}, {"node.name", "speakers"}}}},
                   AuthorizationStatus::Denied}),
    testing::caseName<AccessCase>);

} // namespace
} // namespace orvello::capture
