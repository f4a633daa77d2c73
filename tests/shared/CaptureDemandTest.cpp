/*
 * Checks the rule that turns the capture switch, the preview request and the virtual camera's
 * state into one decision: capture needs the switch on and either a preview or a streaming
 * consumer.
 */
#include "shared/CaptureDemand.h"

#include <gtest/gtest.h>

using namespace orvello;

TEST(CaptureDemandTest, DefaultDemandDoesNotCapture)
{
    EXPECT_FALSE(CaptureDemand{}.shouldCapture());
}

TEST(CaptureDemandTest, FollowsTheSwitchPreviewAndConsumer)
{
    using enum VirtualCameraDemand;
    const struct {
        bool isEnabled;
        bool previewRequested;
        VirtualCameraDemand virtualCamera;
        bool shouldCapture;
    } cases[] = {
        {false, false, unavailable, false}, {false, true, streaming, false},
        {false, false, streaming, false},   {false, true, idle, false},
        {true, true, unavailable, true},    {true, true, idle, true},
        {true, true, streaming, true},      {true, false, streaming, true},
        {true, false, idle, false},         {true, false, unavailable, false},
    };
    for (const auto& c : cases) {
        const CaptureDemand demand{c.isEnabled, c.previewRequested, c.virtualCamera};
        // A failure prints the three inputs run together, the switch first, then the preview, then
        // the camera state's number, which identifies the row.
        EXPECT_EQ(demand.shouldCapture(), c.shouldCapture)
            << c.isEnabled << c.previewRequested << int(c.virtualCamera);
    }
}
