/*
 * Checks a settings store kept in a file: presence of keys, persistence, typed reads and behaviour
 * on a file it cannot read. Each test works in its own temporary directory, which is removed with
 * the fixture, so no stored value passes from one test to another. Writes go through one store
 * object and are read back through the same one or, for persistence, through a second one opened
 * on the same path.
 */
#include "qtfoundation/UserDefaults.h"

#include "LogCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdint>
#include <functional>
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
    // Zero is also what a missing key reads as, so only hasObject() can tell a stored 0.0 from no
    // value.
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
        // The length is given because the data contains a zero byte: seven characters of text plus
        // two binary bytes make 9. Without it the array would end at the zero.
        defaults.setData(QStringLiteral("videoEffects"), QByteArray("{\"a\":1}\x00\xff", 9));
        // Written out and then destroyed at the end of the block, so the second store can get the
        // values only from the file.
        defaults.synchronize();
    }
    UserDefaults defaults(path());
    EXPECT_EQ(defaults.doubleForKey(QStringLiteral("smoothing")), 0.13);
    EXPECT_FALSE(defaults.boolForKey(QStringLiteral("faceTrackingEnabled")));
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("headPosition")), QStringLiteral("center"));
    EXPECT_EQ(defaults.dataForKey(QStringLiteral("videoEffects")),
              QByteArray("{\"a\":1}\x00\xff", 9));
}

TEST_F(UserDefaultsTest, TypedReadsFollowTheStoresConversions)
{
    UserDefaults defaults(path());
    defaults.setString(QStringLiteral("text"), QStringLiteral("not a number"));
    defaults.setString(QStringLiteral("numeric"), QStringLiteral("2.5"));
    defaults.setDouble(QStringLiteral("number"), 3.0);
    defaults.setData(QStringLiteral("blob"), QByteArray("xyz"));
    defaults.synchronize();

    // Text that is a number converts, so "2.5" reads as 2.5 and true; other text and a missing key
    // give 0.0 and false instead of an error.
    const struct {
        const char* key;
        double asDouble;
        bool asBool;
    } cases[] = {
        {"text", 0.0, false},
        {"numeric", 2.5, true},
        {"number", 3.0, true},
        {"missing", 0.0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(defaults.doubleForKey(QString::fromLatin1(c.key)), c.asDouble) << c.key;
        EXPECT_EQ(defaults.boolForKey(QString::fromLatin1(c.key)), c.asBool) << c.key;
    }
    // Strings and data are not converted into each other: a read of the wrong kind yields no
    // value, just like a missing key.
    EXPECT_FALSE(defaults.dataForKey(QStringLiteral("text")));
    EXPECT_FALSE(defaults.stringForKey(QStringLiteral("blob")));
    EXPECT_FALSE(defaults.stringForKey(QStringLiteral("missing")));
}

// A settings file that cannot be read is never overwritten: the store reads
// as empty, says so once, and writes leave the file as it was.
TEST_F(UserDefaultsTest, AnUnreadableFileIsNeitherUsedNorOverwritten)
{
    struct Case {
        const char* name;
        std::function<void(const QString&)> make;
    };
    const Case cases[] = {
        {"random bytes",
         [](const QString& file) {
             QFile out(file);
             ASSERT_TRUE(out.open(QIODevice::WriteOnly));
             // Binary from the first line on, which no INI reader takes.
             QByteArray bytes("\x7f"
                              "ELF\x02\x01\x01\x00\xff\xfe",
                              10);
             // A fixed seed gives the same bytes on every run. The top byte of the state is used,
             // as the low bits of such a generator repeat after short periods.
             std::uint32_t state = 12345;
             for (int i = 0; i < 4096; ++i) {
                 state = state * 1103515245u + 12345u;
                 bytes.append(char(state >> 24));
             }
             out.write(bytes);
         }},
        {"a directory",
         [](const QString& file) {
             // The directory is created at the very path the store will try to open as its file.
             ASSERT_TRUE(QDir().mkpath(file));
         }},
    };
    for (const Case& given : cases) {
        SCOPED_TRACE(given.name);
        const QString file =
            directory_.filePath(QString::fromLatin1(given.name) + QStringLiteral(".conf"));
        given.make(file);
        const QFileInfo before(file);
        QByteArray contents;
        // Only a regular file has contents to compare; for the directory, the check at the end is
        // that it is still one.
        if (before.isFile()) {
            QFile in(file);
            ASSERT_TRUE(in.open(QIODevice::ReadOnly));
            contents = in.readAll();
        }

        // Starts before the store is opened and anew for each case, so exactly one line per store
        // can be expected.
        orvello::testing::LogCapture log;
        {
            // The inner block ends the store's life before the checks, so a write made by its
            // destructor would be noticed too.
            UserDefaults defaults(file);
            EXPECT_TRUE(defaults.isUnreadable());
            EXPECT_TRUE(defaults.keys().isEmpty());
            defaults.setDouble(QStringLiteral("zoomFactor"), 2.0);
            defaults.setData(QStringLiteral("videoEffects"), QByteArray("{}"));
            // The refused value is not kept in memory either: the store stays empty for its whole
            // life.
            EXPECT_FALSE(defaults.hasObject(QStringLiteral("zoomFactor")));
            defaults.synchronize();
        }
        // Must be an ASSERT, because the next line reads element 0.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].message.find("could not be read"), std::string::npos);
        // A new QFileInfo is needed for the present state, since the older one may answer from its
        // cache.
        EXPECT_EQ(QFileInfo(file).isDir(), before.isDir());
        if (before.isFile()) {
            QFile in(file);
            ASSERT_TRUE(in.open(QIODevice::ReadOnly));
            EXPECT_EQ(in.readAll(), contents);
        }
    }
}
