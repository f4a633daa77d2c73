/*
 * Tests that a program reading the loopback device counts as a consumer of the virtual camera. The
 * fixture starts the provider service in a temporary directory and adds a node to a fake loopback
 * system. The test then attaches a bridge between that node and the camera's output stream.
 * Opening or releasing the node travels through the bridge to the stream and shows up in the
 * device's consumer-active property.
 */
#include "Eventually.h"
#include "FakeLoopbackSystem.h"
#include "MiranoExtension/CameraExtensionDeviceSource.h"
#include "MiranoExtension/CameraExtensionStreamSource.h"
#include "MiranoExtension/ExtensionProvider.h"
#include "cmio/provider/ServiceOptions.h"
#include "shared/CommonConfig.h"
#include "v4l2loopback/LoopbackBridge.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace orvello {
namespace {

using v4l2loopback::testing::eventually;
using v4l2loopback::testing::FakeLoopbackSystem;

constexpr const char* kNode = "/dev/video10";

// The extension's provider on the real camera device service, in a private
// provider directory, with the v4l2loopback bridge attached to its output
// stream as the extension runs it (the device itself is a fake).
class LoopbackPublicationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array. A fresh
        // directory for each test keeps its sockets apart from those of other runs.
        char pattern[] = "/tmp/orvello-loopback-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        cmio::ServiceOptions options;
        options.extensionId = "io.orvello.tests.loopback";
        options.socketDirectory = directory_;
        ASSERT_TRUE(cmio::Provider::startService(providerSource_.provider(), options));
        // Set only once the service has started. A failed assertion leaves SetUp early but
        // TearDown still runs, and it must not stop a service that never started.
        isServing_ = true;
        system_->addNode(kNode);
    }
    void TearDown() override
    {
        // The bridge goes first because its destruction undoes its start on the output stream,
        // which needs the provider to be there still.
        bridge_.reset();
        if (isServing_) {
            cmio::Provider::stopService(providerSource_.provider());
        }
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    // Reads the property the way a client would ask for it. A missing answer and a missing or
    // non-text value give marker strings that can match neither "0" nor "1", so a failed
    // comparison shows which case it was.
    std::string consumerActive()
    {
        const auto answer = providerSource_.deviceSource()->devicePropertiesForProperties(
            {CommonConfig::consumerActiveProperty()}, nullptr);
        if (!answer) {
            return "<no answer>";
        }
        const auto& states = answer->propertiesDictionary();
        const auto found = states.find(CommonConfig::consumerActiveProperty());
        const auto* text =
            found == states.end() ? nullptr : std::get_if<std::string>(&found->second.value());
        return text ? *text : "<absent>";
    }

    std::filesystem::path directory_;
    CameraExtensionProviderSource providerSource_;
    bool isServing_ = false;
    std::shared_ptr<FakeLoopbackSystem> system_ = std::make_shared<FakeLoopbackSystem>();
    // Declared last and therefore destroyed first, ahead of the fake system and the provider it is
    // attached to.
    std::unique_ptr<v4l2loopback::LoopbackBridge> bridge_;
};

TEST_F(LoopbackPublicationTest, AReaderOfTheDeviceIsAConsumerOfTheVirtualCamera)
{
    bridge_ = std::make_unique<v4l2loopback::LoopbackBridge>(
        system_, kNode,
        v4l2loopback::LoopbackBridge::attachmentTo(
            providerSource_.deviceSource()->streamSource().stream()));
    ASSERT_TRUE(bridge_->start());
    EXPECT_EQ(consumerActive(), "0");

    system_->holdOpen(900, 31, kNode); // a browser opens the device and stays
    // The bridge need not have noticed the reader by the time holdOpen returns, so the test waits
    // for the value instead of reading it once.
    ASSERT_TRUE(eventually([&] { return consumerActive() == "1"; }));
    system_->release(900, 31);
    ASSERT_TRUE(eventually([&] { return consumerActive() == "0"; }));

    // A reader when the bridge goes: its start is undone.
    system_->holdOpen(901, 31, kNode);
    ASSERT_TRUE(eventually([&] { return consumerActive() == "1"; }));
    bridge_.reset();
    // Read once, without waiting: the start must already be undone when the bridge's destructor
    // returns.
    EXPECT_EQ(consumerActive(), "0");
}

} // namespace
} // namespace orvello
