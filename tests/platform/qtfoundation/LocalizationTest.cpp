/*
 * Checks text lookup and placeholder filling in the Qt localization layer. Lookup uses the literal
 * itself as key and fallback; filling works on the text that was found, from left to right. The
 * installed language outlives a single test, so the fixture returns to English after each one.
 */
#include "qtfoundation/Localization.h"

#include "CoreApplication.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

using namespace orvello;

namespace {

class LocalizationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Runs once before the suite's first test, so the application object is there when
        // translations are installed.
        orvello::testing::ensureCoreApplication("orvello_qtfoundation_tests");
    }
    void TearDown() override { installTranslations(QLocale(QLocale::English)); }
};

} // namespace

TEST_F(LocalizationTest, EnglishLiteralsAreTheirOwnTranslation)
{
    installTranslations(QLocale(QLocale::English));
    EXPECT_EQ(localized("Camera running"), QStringLiteral("Camera running"));
    EXPECT_EQ(localized("A text nobody translated"), QStringLiteral("A text nobody translated"));
}

TEST_F(LocalizationTest, GermanIsLookedUpThenFormatted)
{
    // Asserted, since without the German texts the lookups would fall back to English and the
    // comparisons would say little.
    ASSERT_TRUE(installTranslations(QLocale(QLocale::German, QLocale::Germany)));
    EXPECT_EQ(localized("Camera running"), QStringLiteral("Kamera läuft"));
    // The placeholder is filled after the lookup, so a name that happens to
    // be a translated text is not translated itself.
    EXPECT_EQ(localizedFormat("Camera switched to %@", {QStringLiteral("Ready")}),
              QStringLiteral("Kamera gewechselt zu Ready"));
}

TEST_F(LocalizationTest, PlaceholdersAreFilledInOrder)
{
    EXPECT_EQ(
        formatPlaceholders(QStringLiteral("%@ and %@"), {QStringLiteral("a"), QStringLiteral("b")}),
        QStringLiteral("a and b"));
    // A placeholder without an argument becomes empty text instead of staying visible.
    EXPECT_EQ(formatPlaceholders(QStringLiteral("%@ and %@"), {QStringLiteral("a")}),
              QStringLiteral("a and "));
    // Surplus arguments are ignored.
    EXPECT_EQ(formatPlaceholders(QStringLiteral("no placeholder"), {QStringLiteral("a")}),
              QStringLiteral("no placeholder"));
    // Inserted text is not scanned again, so an argument may itself contain %@.
    EXPECT_EQ(formatPlaceholders(QStringLiteral("%@"), {QStringLiteral("%@")}),
              QStringLiteral("%@"));
}
