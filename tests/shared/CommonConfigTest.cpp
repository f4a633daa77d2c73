/*
 * Pins down the constants and identifiers that the app and its camera extension share, and how the
 * consumer-active property is named and read. The tests compare fixed strings and sizes, check
 * that the ids are distinct and keep one address, race their first use from many threads, and pass
 * the property name through the camera service's own parser and back.
 */
#include "shared/CommonConfig.h"

#include "cmio/CustomPropertyName.h"
#include "shared/VirtualCameraDemand.h"

#include <array>
#include <barrier>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace orvello;

TEST(CommonConfigTest, IdentifiersShareThePrefix)
{
    EXPECT_EQ(CommonConfig::appBundleId, "io.orvello.MiranoApp");
    EXPECT_EQ(std::string(CommonConfig::extensionBundleId),
              std::string(CommonConfig::appBundleId) + ".Extension");
    EXPECT_TRUE(CommonConfig::appBundleId.starts_with(CommonConfig::identifierPrefix));
    EXPECT_EQ(CommonConfig::cameraExtensionDeviceName, "Orvello Camera");
    EXPECT_EQ(CommonConfig::defaultWidth, 1920);
    EXPECT_EQ(CommonConfig::defaultHeight, 1080);
    EXPECT_EQ(CommonConfig::defaultFps, 30);
}

TEST(CommonConfigTest, TheThreeUuidsAreFixedAndDistinct)
{
    const Uuid device = CommonConfig::deviceUUID();
    const Uuid stream = CommonConfig::streamUUID();
    const Uuid sink = CommonConfig::sinkStreamUUID();
    EXPECT_NE(device, stream);
    EXPECT_NE(device, sink);
    EXPECT_NE(stream, sink);
    EXPECT_FALSE(device.isNil());
    // Compares addresses, not values: repeated calls must return a reference to one lasting
    // object.
    EXPECT_EQ(&CommonConfig::deviceUUID(), &CommonConfig::deviceUUID());
}

TEST(CommonConfigTest, ConcurrentFirstAccessYieldsOneValue)
{
    // One thread's view of the device, stream and sink stream ids.
    using Identifiers = std::array<const Uuid*, 3>;
    // Run in a fresh process so the first access really is concurrent.
    EXPECT_EXIT(
        {
            constexpr int kThreads = 16;
            std::barrier start(kThreads);
            std::vector<Identifiers> seen(kThreads);
            std::vector<std::string> names(kThreads);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                // The index is captured by value because the loop changes it while threads start.
                // The vectors are captured by reference and outlive the threads, which are joined
                // below.
                threads.emplace_back([&, i] {
                    // Holds each thread until all 16 have arrived, so that their first calls
                    // overlap.
                    start.arrive_and_wait();
                    // Each thread writes only its own slot of vectors sized beforehand, so no lock
                    // is needed.
                    auto& mine = seen[std::size_t(i)];
                    mine[0] = &CommonConfig::deviceUUID();
                    mine[1] = &CommonConfig::streamUUID();
                    mine[2] = &CommonConfig::sinkStreamUUID();
                    names[std::size_t(i)] = CommonConfig::consumerActiveProperty();
                });
            }
            for (auto& thread : threads) {
                thread.join();
            }
            for (int i = 1; i < kThreads; ++i) {
                for (std::size_t id = 0; id < 3; ++id) {
                    // Thread 0 is the yardstick: the others must have seen the same objects, not
                    // just equal ids.
                    if (seen[std::size_t(i)][id] != seen[0][id] ||
                        *seen[std::size_t(i)][id] != *seen[0][id]) {
                        // This runs in a child process, so a mismatch is reported through the exit
                        // code; the parent expects 0.
                        std::exit(1);
                    }
                }
                if (names[std::size_t(i)] != "4cc_vcac_glob_0000") {
                    std::exit(1);
                }
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CommonConfigTest, TheConsumerActiveNameIsTheAddressTheCameraServiceReads)
{
    // The extension publishes the property by this name and the app reads
    // it back; both go through the camera service's parser, which must find
    // the shared selector in it, global scope, main element.
    static_assert(CommonConfig::consumerActiveSelector == 0x76636163); // 'vcac'
    const auto address = cmio::parseCustomPropertyName(CommonConfig::consumerActiveProperty());
    ASSERT_TRUE(address);
    EXPECT_EQ(address->selector, CommonConfig::consumerActiveSelector);
    EXPECT_EQ(address->scope, cmio::kPropertyScopeGlobal);
    EXPECT_EQ(address->element, cmio::kPropertyElementMain);
    // The way back must give the identical string, so parsing and formatting are exact inverses
    // for this address.
    EXPECT_EQ(cmio::customPropertyName(*address),
              std::optional(CommonConfig::consumerActiveProperty()));
}

TEST(CommonConfigTest, OnlyOneCharacterValuesCountAsAState)
{
    // The whole string has to match: "10" and "1 " begin with a valid digit and still count as
    // unavailable, as does the empty string.
    const struct {
        const char* value;
        VirtualCameraDemand demand;
    } cases[] = {
        {"1", VirtualCameraDemand::streaming},    {"0", VirtualCameraDemand::idle},
        {"", VirtualCameraDemand::unavailable},   {"2", VirtualCameraDemand::unavailable},
        {"10", VirtualCameraDemand::unavailable}, {"1 ", VirtualCameraDemand::unavailable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(virtualCameraDemandFromPropertyValue(c.value), c.demand) << '"' << c.value << '"';
    }
}
