#include "capture/CaptureDeviceDiscovery.h"

#include "FakeV4L2Device.h"
#include "capture/CaptureDeviceConnection.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

namespace orvello::capture {
namespace {

using namespace testing;

// Builds a udev entry for a USB camera. The port goes into ID_PATH and so tells apart cameras that
// share the same vendor and model IDs. The product name differs from any card name in the fixture,
// which shows whether a listed name came from udev or from the device.
V4L2NodeInfo node(const std::string& sysname, const std::string& port, int index,
                  const std::string& removable, const std::string& capabilities = ":capture:")
{
    V4L2NodeInfo info;
    info.devnode = "/dev/" + sysname;
    info.sysname = sysname;
    info.index = index;
    info.portRemovable = removable;
    info.properties = {{"ID_BUS", "usb"},
                       {"ID_VENDOR_ID", "046d"},
                       {"ID_MODEL_ID", "0825"},
                       {"ID_PATH", "pci-0000:00:14.0-usb-0:" + port + ":1.0"},
                       {"ID_V4L_PRODUCT", "Udev Name " + sysname}};
    // An empty argument leaves the property out altogether, which is a different case from ":", a
    // property that is present but names no capability.
    if (!capabilities.empty()) {
        info.properties["ID_V4L_CAPABILITIES"] = capabilities;
    }
    return info;
}

class CaptureDeviceDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeCameraSpec laptop;
        laptop.card = "Integrated Camera";
        FakeCameraSpec webcam;
        webcam.card = "HD Webcam C270";
        FakeCameraSpec metadata;
        // A node with metadata capture but no video capture, as cameras expose beside their
        // picture node. It backs video1, whose udev entry has no capabilities property, so the
        // device's own answer has to rule it out.
        metadata.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
        FakeCameraSpec locked;
        locked.openError = EACCES;
        v4l2_->addCamera("/dev/video0", laptop);
        v4l2_->addCamera("/dev/video1", metadata);
        v4l2_->addCamera("/dev/video2", webcam);
        v4l2_->addCamera("/dev/video3", metadata);
        v4l2_->addCamera("/dev/video10", locked);
        // Listed out of order, as udev may.
        nodes_->setNodes({node("video10", "4", 0, "removable"), node("video2", "2", 0, "removable"),
                          node("video3", "2", 1, "removable", ":"), node("video0", "5", 0, "fixed"),
                          node("video1", "5", 1, "fixed", "")});
    }

    std::shared_ptr<FakeV4L2Device> v4l2_ = std::make_shared<FakeV4L2Device>();
    std::shared_ptr<FakeNodeEnumerator> nodes_ = std::make_shared<FakeNodeEnumerator>();
    CaptureDeviceDiscovery discovery_{{v4l2_, nodes_, false}};
};

// Five nodes go in and three devices come out, ordered video0, video2, video10. Sorting the names
// as text would put video10 before video2.
TEST_F(CaptureDeviceDiscoveryTest, ListsCaptureNodesByNumberWithoutMetadataNodes)
{
    const auto devices = discovery_.v4l2Devices();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0]->localizedName(), "Integrated Camera");
    EXPECT_EQ(devices[0]->deviceType(), CaptureDeviceType::BuiltInWideAngleCamera);
    EXPECT_EQ(devices[1]->localizedName(), "HD Webcam C270");
    EXPECT_EQ(devices[1]->deviceType(), CaptureDeviceType::External);
    // A camera this user may not open is listed from what udev knows: the
    // refusal belongs where it is opened.
    EXPECT_EQ(devices[2]->localizedName(), "Udev Name video10");
    // Made of the vendor and model IDs, the ID_PATH with port 5, and the node index 0 after the
    // hash sign.
    EXPECT_EQ(devices[0]->uniqueID(), "v4l2:046d:0825@pci-0000:00:14.0-usb-0:5:1.0#0");
}

TEST_F(CaptureDeviceDiscoveryTest, BothListsAgreeOnIdsAndTheSessionFiltersByType)
{
    const auto builtIn =
        discovery_.discoverySession({CaptureDeviceType::BuiltInWideAngleCamera}, MediaType::Video,
                                    CaptureDevicePosition::Unspecified);
    ASSERT_EQ(builtIn.size(), 1u);
    const auto both = discovery_.discoverySession(
        {CaptureDeviceType::BuiltInWideAngleCamera, CaptureDeviceType::External}, MediaType::Video,
        CaptureDevicePosition::Unspecified);
    const auto all = discovery_.devicesWithMediaType(MediaType::Video);
    ASSERT_EQ(both.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(both[i]->uniqueID(), all[i]->uniqueID());
    }
    EXPECT_TRUE(discovery_
                    .discoverySession({CaptureDeviceType::External}, MediaType::Audio,
                                      CaptureDevicePosition::Unspecified)
                    .empty());
    EXPECT_TRUE(discovery_.devicesWithMediaType(MediaType::Audio).empty());
    // Entry 1 is the webcam on video2, so looking up its ID has to lead back to the same name.
    ASSERT_TRUE(discovery_.deviceWithUniqueID(all[1]->uniqueID()));
    EXPECT_EQ(discovery_.deviceWithUniqueID(all[1]->uniqueID())->localizedName(), "HD Webcam C270");
    EXPECT_FALSE(discovery_.deviceWithUniqueID("v4l2:nothing"));
}

TEST_F(CaptureDeviceDiscoveryTest, NoCameraMeansEmptyLists)
{
    nodes_->setNodes({});
    EXPECT_TRUE(discovery_.devicesWithMediaType(MediaType::Video).empty());
    // Unplugged between udev's list and the look at the node.
    nodes_->setNodes({node("video5", "1", 0, "removable")});
    EXPECT_TRUE(discovery_.v4l2Devices().empty());
}

TEST_F(CaptureDeviceDiscoveryTest, AsksTheDeviceWhenUdevCallsItOutputOnly)
{
    // udev looked at these loopback devices before any program wrote to
    // them: ":video_output:" stays, although the first now captures.
    FakeCameraSpec written;
    written.driver = "v4l2 loopback";
    written.card = "OBS Virtual Camera";
    FakeCameraSpec unwritten = written;
    unwritten.card = "Dummy video device";
    unwritten.deviceCaps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
    v4l2_->addCamera("/dev/video20", written);
    v4l2_->addCamera("/dev/video21", unwritten);
    auto loopback = [](const std::string& sysname) {
        V4L2NodeInfo info;
        info.devnode = "/dev/" + sysname;
        info.sysname = sysname;
        info.index = 0;
        info.properties = {{"ID_V4L_CAPABILITIES", ":video_output:"},
                           {"ID_V4L_PRODUCT", "Dummy video device"}};
        return info;
    };
    nodes_->setNodes(
        {loopback("video20"), loopback("video21"), node("video3", "2", 1, "removable", ":")});

    const auto devices = discovery_.v4l2Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->localizedName(), "OBS Virtual Camera");
    EXPECT_EQ(devices[0]->deviceType(), CaptureDeviceType::External);
    // The output-only one was asked and closed again; a node udev knows is
    // neither (a metadata node) is not opened at all.
    EXPECT_EQ(v4l2_->stats("/dev/video21").opens, 1);
    EXPECT_EQ(v4l2_->stats("/dev/video21").closes, 1);
    EXPECT_EQ(v4l2_->stats("/dev/video3").opens, 0);
}

TEST_F(CaptureDeviceDiscoveryTest, OpensTheListedDevice)
{
    const auto device = discovery_.v4l2Devices().at(1);
    {
        const auto connection = device->open();
        ASSERT_TRUE(connection) << connection.error().message;
        // Comparing opens with closes, not checking opens alone, lets any opens made while listing
        // cancel out.
        EXPECT_EQ(v4l2_->stats("/dev/video2").opens - v4l2_->stats("/dev/video2").closes, 1);
    }
    EXPECT_EQ(v4l2_->stats("/dev/video2").opens, v4l2_->stats("/dev/video2").closes);
    const auto refused = discovery_.v4l2Devices().at(2)->open();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EACCES);
    EXPECT_NE(refused.error().message.find("Permission denied"), std::string::npos);
}

} // namespace
} // namespace orvello::capture
