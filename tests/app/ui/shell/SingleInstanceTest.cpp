#include "ui/shell/SingleInstance.h"

#include "../UiTestEnvironment.h"
#include "ui/shell/SystemCheckCommand.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace orvello;

namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ensureApplication();
        ASSERT_TRUE(directory_.isValid());
        // Owner-only access is set explicitly because acquire() refuses a directory that others
        // may enter.
        ASSERT_EQ(chmod(QFile::encodeName(directory_.path()).constData(), 0700), 0);
    }

    QTemporaryDir directory_;
};

} // namespace

TEST_F(SingleInstanceTest, SecondLaunchAsksTheFirstToReopen)
{
    SingleInstance first(QStringLiteral("io.orvello.test"), directory_.path());
    ASSERT_EQ(first.acquire(), SingleInstance::Role::primary);
    // The spy is attached before the second instance starts, so the signal cannot be missed.
    QSignalSpy reopened(&first, &SingleInstance::reopenRequested);

    // The second instance blocks while it sends, so it runs on a thread of
    // its own while this one serves the request.
    std::atomic<int> secondRole{-1};
    std::thread second([&] {
        SingleInstance other(QStringLiteral("io.orvello.test"), directory_.path());
        secondRole = int(other.acquire());
    });
    // Waiting here runs the event loop that serves the other thread, so it must come before
    // join(). It is an EXPECT because returning early would destroy a thread that is still
    // joinable, which ends the program.
    EXPECT_TRUE(QTest::qWaitFor([&] { return reopened.count() == 1; }, 5000));
    second.join();
    EXPECT_EQ(secondRole.load(), int(SingleInstance::Role::secondary));
    EXPECT_EQ(reopened.count(), 1);
}

TEST_F(SingleInstanceTest, AnythingButTheReopenRequestIsIgnored)
{
    SingleInstance first(QStringLiteral("io.orvello.test"), directory_.path());
    ASSERT_EQ(first.acquire(), SingleInstance::Role::primary);
    QSignalSpy reopened(&first, &SingleInstance::reopenRequested);

    for (const QByteArray& request :
         {QByteArrayLiteral("open\n"), QByteArray(4096, 'r'), QByteArrayLiteral("reopen now\n"),
          QByteArrayLiteral("camera now\n")}) {
        QLocalSocket socket;
        socket.connectToServer(first.socketPath());
        ASSERT_TRUE(socket.waitForConnected(2000));
        socket.write(request);
        socket.flush();
        (void)QTest::qWaitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; },
                              1000);
        socket.abort();
    }
    QTest::qWait(50);
    EXPECT_EQ(reopened.count(), 0);
}

TEST_F(SingleInstanceTest, TheRunningInstanceSaysWhichCameraItUses)
{
    // No instance: no answer, at once.
    EXPECT_EQ(SingleInstance::askCamera(QStringLiteral("io.orvello.test"), directory_.path()),
              std::nullopt);

    SingleInstance first(QStringLiteral("io.orvello.test"), directory_.path());
    ASSERT_EQ(first.acquire(), SingleInstance::Role::primary);
    QSignalSpy reopened(&first, &SingleInstance::reopenRequested);
    const auto ask = [&] {
        // The question blocks, so it runs on a thread of its own while this
        // one answers.
        std::optional<QByteArray> answer;
        std::atomic<bool> isDone{false};
        std::thread asker([&] {
            answer =
                SingleInstance::askCamera(QStringLiteral("io.orvello.test"), directory_.path());
            isDone = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return isDone.load(); }, 5000));
        asker.join();
        return answer;
    };
    // Before the model is there, the line is empty.
    EXPECT_EQ(ask(), QByteArray());
    first.setCameraAnswer([] { return QByteArrayLiteral("1\tIntegrated Camera\nsecond line"); });
    EXPECT_EQ(ask(), QByteArrayLiteral("1\tIntegrated Camera second line"));
    EXPECT_EQ(reopened.count(), 0) << "a question is no reopen request";
}

TEST(CameraAnswerTest, TheCheckReadsOnlyWhatTheInstanceWrites)
{
    const auto capturing = parseCameraAnswer(QByteArrayLiteral("1\tIntegrated Camera"));
    ASSERT_TRUE(capturing);
    EXPECT_TRUE(capturing->isCapturing);
    EXPECT_EQ(capturing->name, "Integrated Camera");
    const auto idle = parseCameraAnswer(QByteArrayLiteral("0\t"));
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->isCapturing);
    EXPECT_EQ(idle->name, "");
    for (const QByteArray& answer : {QByteArray(), QByteArrayLiteral("1"),
                                     QByteArrayLiteral("2\tx"), QByteArrayLiteral("1 x")}) {
        EXPECT_EQ(parseCameraAnswer(answer), std::nullopt) << answer.toStdString();
    }
}

TEST_F(SingleInstanceTest, DeadInstanceLeavesNoObstacle)
{
    // A socket file without a lock holder (a crashed instance).
    QFile stale(directory_.filePath(QStringLiteral("io.orvello.test.instance")));
    // An empty ordinary file takes the socket's place; acquire() must get past it because nobody
    // holds the lock.
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    SingleInstance instance(QStringLiteral("io.orvello.test"), directory_.path());
    EXPECT_EQ(instance.acquire(), SingleInstance::Role::primary);
}

// A directory others may enter is refused (the app does not start), not
// used without the check; only a missing one runs without it.
TEST_F(SingleInstanceTest, RefusesADirectoryOthersCanEnter)
{
    // 0701 is the narrowest case: others can neither list nor write, but the single execute bit
    // lets them enter.
    for (const mode_t mode : {mode_t(0755), mode_t(0777), mode_t(0701)}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(QFile::encodeName(directory_.path()).constData(), mode), 0);
        EXPECT_FALSE(SingleInstance::isPrivateDirectory(directory_.path()));
        SingleInstance instance(QStringLiteral("io.orvello.test"), directory_.path());
        EXPECT_EQ(instance.acquire(), SingleInstance::Role::refused);
        // The refusal has to come before the lock file is created, so nothing is left in the
        // directory.
        EXPECT_FALSE(QFile::exists(instance.lockPath()));
    }
    SingleInstance missing(QStringLiteral("io.orvello.test"),
                           directory_.filePath(QStringLiteral("missing")));
    EXPECT_EQ(missing.acquire(), SingleInstance::Role::unavailable);
    EXPECT_FALSE(SingleInstance::isPrivateDirectory(QString()));
    EXPECT_FALSE(
        SingleInstance::isPrivateDirectory(directory_.filePath(QStringLiteral("missing"))));
}
