#include "ui/shell/TerminationSignal.h"

#include "../UiTestEnvironment.h"

#include <QSignalSpy>
#include <QTest>
#include <csignal>
#include <gtest/gtest.h>

using namespace orvello;

TEST(TerminationSignalTest, SignalBecomesAQuitOnTheMainThread)
{
    test::ensureApplication();
    TerminationSignal termination;
    ASSERT_TRUE(termination.isInstalled());
    QSignalSpy received(&termination, &TerminationSignal::received);
    // Two signals before the loop runs are one quit request, or two; never
    // a crash or a lost one.
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return received.count() >= 1; }, 2000));

    // Only one handler per process.
    TerminationSignal second;
    EXPECT_FALSE(second.isInstalled());
}
