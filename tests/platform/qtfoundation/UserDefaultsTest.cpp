#include "qtfoundation/UserDefaults.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace orvello;

namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
    QString path() const { return directory_.filePath(QStringLiteral("defaults.conf")); }
    QTemporaryDir directory_;
};

} // namespace

TEST_F(UserDefaultsTest, PresenceDecidesNotTheValue)
{
    UserDefaults defaults(path());
    EXPECT_FALSE(defaults.hasObject(QStringLiteral("zoomFactor")));
    defaults.setDouble(QStringLiteral("zoomFactor"), 0.0);
    EXPECT_TRUE(defaults.hasObject(QStringLiteral("zoomFactor")));
    EXPECT_EQ(defaults.doubleForKey(QStringLiteral("zoomFactor")), 0.0);
}

TEST_F(UserDefaultsTest, ValuesSurviveAReopen)
{
    {
        UserDefaults defaults(path());
        defaults.setDouble(QStringLiteral("smoothing"), 0.13);
        defaults.setBool(QStringLiteral("faceTrackingEnabled"), false);
        defaults.setString(QStringLiteral("headPosition"), QStringLiteral("center"));
        defaults.setData(QStringLiteral("videoEffects"), QByteArray("{\"a\":1}\x00\xff", 9));
        defaults.synchronize();
    }
    UserDefaults defaults(path());
    EXPECT_EQ(defaults.doubleForKey(QStringLiteral("smoothing")), 0.13);
    EXPECT_FALSE(defaults.boolForKey(QStringLiteral("faceTrackingEnabled")));
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("headPosition")), QStringLiteral("center"));
    EXPECT_EQ(defaults.dataForKey(QStringLiteral("videoEffects")), QByteArray("{\"a\":1}\x00\xff", 9));
}

TEST_F(UserDefaultsTest, TypedReadsFollowTheStoresConversions)
{
    UserDefaults defaults(path());
    defaults.setString(QStringLiteral("text"), QStringLiteral("not a number"));
    defaults.setString(QStringLiteral("numeric"), QStringLiteral("2.5"));
    defaults.setDouble(QStringLiteral("number"), 3.0);
    defaults.setData(QStringLiteral("blob"), QByteArray("xyz"));
    defaults.synchronize();

    const struct {
        const char* key;
        double asDouble;
        bool asBool;
    } cases[] = {
        {"text", 0.0, false}, {"numeric", 2.5, true}, {"number", 3.0, true}, {"missing", 0.0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(defaults.doubleForKey(QString::fromLatin1(c.key)), c.asDouble) << c.key;
        EXPECT_EQ(defaults.boolForKey(QString::fromLatin1(c.key)), c.asBool) << c.key;
    }
    EXPECT_FALSE(defaults.dataForKey(QStringLiteral("text")));
    EXPECT_FALSE(defaults.stringForKey(QStringLiteral("blob")));
    EXPECT_FALSE(defaults.stringForKey(QStringLiteral("missing")));
}
