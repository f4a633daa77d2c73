/*
 * Checks the provider source of the camera extension by calling it directly, without starting a
 * service. The source publishes one device, reports a fixed manufacturer when that property is
 * asked for, and accepts clients and settings without letting a setting change what it reports.
 */
#include "MiranoExtension/ExtensionProvider.h"

#include "MiranoExtension/CameraExtensionDeviceSource.h"

#include <gtest/gtest.h>

namespace orvello {
namespace {

// The process ID is the caller's choice; the random ID makes each client a separate connection.
cmio::ClientRef makeClient(std::int32_t processID)
{
    return std::make_shared<const cmio::Client>(Uuid::random(), processID, 1000, "client");
}

class ExtensionProviderTest : public ::testing::Test {
protected:
    CameraExtensionProviderSource source_;
};

TEST_F(ExtensionProviderTest, CarriesTheVirtualCamera)
{
    ASSERT_TRUE(source_.provider());
    const auto devices = source_.provider()->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], source_.deviceSource()->device());
    EXPECT_EQ(devices[0]->localizedName(), "Orvello Camera");
}

TEST_F(ExtensionProviderTest, ReportsTheManufacturerOnlyWhenAsked)
{
    EXPECT_EQ(source_.availableProperties(),
              cmio::PropertySet{cmio::kPropertyProviderManufacturer});

    const auto asked = source_.providerPropertiesForProperties(
        {cmio::kPropertyProviderManufacturer, cmio::kPropertyProviderName}, nullptr);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->manufacturer(), "Korvane");
    EXPECT_FALSE(asked->name()) << "other properties are left out";

    // A request that names nothing the source reports still gets an answer object. It is empty,
    // not null, so callers can tell it from a failure.
    const auto notAsked =
        source_.providerPropertiesForProperties({cmio::kPropertyProviderName}, nullptr);
    ASSERT_TRUE(notAsked);
    EXPECT_TRUE(notAsked->propertiesDictionary().empty());
}

TEST_F(ExtensionProviderTest, AcceptsEveryClientAndEverySetting)
{
    for (std::int32_t pid = 1; pid <= 5; ++pid) {
        const auto client = makeClient(pid);
        EXPECT_TRUE(source_.connectClient(client, nullptr));
        source_.disconnectClient(client);
    }

    // The setter returns true and leaves the error code at 0, but the value is not stored: reading
    // the manufacturer back gives the fixed name.
    cmio::ProviderProperties change;
    change.setManufacturer("Someone else");
    cmio::ExtensionError error;
    EXPECT_TRUE(source_.setProviderProperties(change, &error));
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(
        source_.providerPropertiesForProperties({cmio::kPropertyProviderManufacturer}, nullptr)
            ->manufacturer(),
        "Korvane");
}

} // namespace
} // namespace orvello
