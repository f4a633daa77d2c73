/*
 * Checks how log lines travel from the application's loggers through the installed sink into Qt's
 * message system. A Qt message handler takes the place of the normal output and records what
 * arrives; each test logs, then takes the recorded list and compares it. The sink, the handler,
 * the filter rules and the debug switch are all process-wide, so the fixture sets them up and puts
 * them back around each test.
 */
#include "qtfoundation/QtPlatform.h"

#include "CoreApplication.h"
#include "foundation/Log.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QString>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace orvello;

namespace {

// Holds copies, because the context and its category string need not outlive the handler call. The
// defaulted comparison lets whole lists be checked at once, order included.
struct QtMessage {
    QtMsgType type;
    std::string category;
    std::string text;
    friend bool operator==(const QtMessage&, const QtMessage&) = default;
};

// Qt calls the message handler on whichever thread logs, so the list needs a lock.
std::mutex messagesMutex;
std::vector<QtMessage> messages;

void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    std::lock_guard lock(messagesMutex);
    // The context's category may be null, and a std::string must not be built from a null pointer.
    messages.push_back(
        {type, context.category != nullptr ? context.category : "", text.toStdString()});
}

std::vector<QtMessage> takeMessages()
{
    // Returns the list and leaves it empty in one locked step, so no message is lost or reported
    // twice.
    std::lock_guard lock(messagesMutex);
    return std::exchange(messages, {});
}

// The application's log sink: every logger's lines as Qt messages of the
// category "<subsystem>.<category>", filtered by Qt's logging rules
// (QT_LOGGING_RULES, set here through setFilterRules).
class QtLogSinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        orvello::testing::ensureCoreApplication("orvello_qtfoundation_tests");
    }
    void SetUp() override
    {
        // Rules from the environment win over the ones a test sets.
        if (qEnvironmentVariableIsSet("QT_LOGGING_RULES")) {
            GTEST_SKIP() << "QT_LOGGING_RULES is set; the rules it gives override the test's";
        }
        // Saved before the platform is installed, so that TearDown() restores the value from
        // before the test.
        wasDebugLogging_ = debugLoggingEnabled();
        installQtPlatform();
        previousHandler_ = qInstallMessageHandler(recordMessage);
        isInstalled_ = true;
        // Drops whatever was recorded while the handler was being put in place.
        takeMessages();
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown() even after a skip in SetUp(). Without this check, the unset
        // defaults would be written over the real handler and debug switch.
        if (!isInstalled_) {
            return;
        }
        qInstallMessageHandler(previousHandler_);
        QLoggingCategory::setFilterRules(QString());
        setDebugLogging(wasDebugLogging_);
        setLogSink({});
    }

    QtMessageHandler previousHandler_ = nullptr;
    bool isInstalled_ = false;
    bool wasDebugLogging_ = false;
};

TEST_F(QtLogSinkTest, LevelsBecomeQtMessageTypesOfTheLoggersCategory)
{
    setDebugLogging(true);
    const Logger logger("io.orvello.test", "Sink");
    logger.error("failed %d", 1);
    logger.info("progress");
    logger.debug("detail");
    // Text from outside (a device name, a path) is printed as it stands,
    // never read as a format.
    logger.info("%s", "100% %s %n");

    const std::vector<QtMessage> expected = {
        {QtCriticalMsg, "io.orvello.test.Sink", "failed 1"},
        {QtInfoMsg, "io.orvello.test.Sink", "progress"},
        {QtDebugMsg, "io.orvello.test.Sink", "detail"},
        {QtInfoMsg, "io.orvello.test.Sink", "100% %s %n"},
    };
    EXPECT_EQ(takeMessages(), expected);
}

TEST_F(QtLogSinkTest, DebugLinesNeedDebugLoggingEvenWhereTheRulesAllowThem)
{
    setDebugLogging(false);
    // Two gates apply to a debug line: the rule here opens Qt's, while the application's own
    // switch stays closed.
    QLoggingCategory::setFilterRules(QStringLiteral("io.orvello.*.debug=true"));
    const Logger logger("io.orvello.test", "Quiet");
    logger.debug("not formatted, not written");
    EXPECT_TRUE(takeMessages().empty());
}

TEST_F(QtLogSinkTest, RulesSelectSubsystemsCategoriesAndLevels)
{
    setDebugLogging(true);
    // Built once, before the rules change, so a rule set later has to reach loggers that already
    // exist.
    const Logger capture("io.orvello.capture", "V4L2");
    const Logger imaging("io.orvello.imaging", "Image");
    const Logger sink("io.orvello.MiranoApp", "SinkConnector");

    struct Case {
        const char* rules;
        std::vector<std::string> shown; // "<category> <text>"
    };
    const std::vector<Case> cases = {
        {"",
         {"io.orvello.capture.V4L2 debug", "io.orvello.imaging.Image debug",
          "io.orvello.MiranoApp.SinkConnector info"}},
        // Debug of one subsystem only.
        {"*.debug=false\nio.orvello.capture.*.debug=true",
         {"io.orvello.capture.V4L2 debug", "io.orvello.MiranoApp.SinkConnector info"}},
        // One category silenced whole.
        {"io.orvello.MiranoApp.SinkConnector=false",
         {"io.orvello.capture.V4L2 debug", "io.orvello.imaging.Image debug"}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.rules);
        // Replaces the rules of the previous case instead of adding to them. Within one text a
        // later matching rule wins, which is how the second case turns capture's debug back on
        // after switching it off everywhere.
        QLoggingCategory::setFilterRules(QString::fromUtf8(testCase.rules));
        capture.debug("debug");
        imaging.debug("debug");
        sink.info("info");
        std::vector<std::string> shown;
        // Taking the messages also empties the list for the next case.
        for (const QtMessage& message : takeMessages()) {
            shown.push_back(message.category + " " + message.text);
        }
        EXPECT_EQ(shown, testCase.shown);
    }
}

} // namespace
