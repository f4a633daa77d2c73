/*
 * Checks the label strings ValueFormat returns for percentages, signed percentages, zoom and
 * smoothing. A test walks a table of LabelCase rows, formats the value once in US English and once
 * in German, and compares both results with literals. The locale is passed in as an argument, so
 * the default locale of the process plays no part here.
 */
#include "ui/controls/ValueFormat.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace orvello;

namespace {

struct LabelCase {
    const char* what;
    double value;
    const char16_t* english;
    const char16_t* german;
};

QLocale english()
{
    return QLocale(QLocale::English, QLocale::UnitedStates);
}
QLocale german()
{
    return QLocale(QLocale::German, QLocale::Germany);
}

// German puts a no-break space before the percent sign.
const char16_t* const kGermanFifty = u"50\u00a0%";

} // namespace

TEST(ValueFormatTest, PercentHasNoFractionDigits)
{
    // -0.001 is -0.1 percent, which rounds to zero and must lose its minus sign too.
    const LabelCase cases[] = {
        {"half", 0.5, u"50%", kGermanFifty},           {"none", 0.0, u"0%", u"0\u00a0%"},
        {"all", 1.0, u"100%", u"100\u00a0%"},          {"rounded", 0.333, u"33%", u"33\u00a0%"},
        {"tiny negative", -0.001, u"0%", u"0\u00a0%"},
    };
    for (const LabelCase& c : cases) {
        EXPECT_EQ(ValueFormat::percent(c.value, english()), QString::fromUtf16(c.english))
            << c.what;
        EXPECT_EQ(ValueFormat::percent(c.value, german()), QString::fromUtf16(c.german)) << c.what;
    }
}

TEST(ValueFormatTest, SignedPercentRoundsHalvesAwayFromZeroAndShowsNoSignForZero)
{
    // The computed inputs carry binary rounding error: 1.4 - 1.0 is slightly below 0.4, so cutting
    // off the fraction would give 39 instead of 40. Around zero, 0.004 is 0.4 percent and shows as
    // a bare 0%, while 0.005 is 0.5 percent and becomes +1%.
    const LabelCase cases[] = {
        {"quarter", 0.25, u"+25%", u"+25\u00a0%"},
        {"negative tenth", -0.1, u"-10%", u"-10\u00a0%"},
        {"zero", 0.0, u"0%", u"0\u00a0%"},
        {"almost zero below", -0.004, u"0%", u"0\u00a0%"},
        {"almost zero above", 0.004, u"0%", u"0\u00a0%"},
        {"half up", 0.005, u"+1%", u"+1\u00a0%"},
        {"half down", -0.005, u"-1%", u"-1\u00a0%"},
        {"brightness 0.15 of 0.3", 0.15 / 0.3, u"+50%", u"+50\u00a0%"},
        {"brightness end", -0.3 / 0.3, u"-100%", u"-100\u00a0%"},
        {"contrast end", 1.4 - 1.0, u"+40%", u"+40\u00a0%"},
        {"contrast start", 0.7 - 1.0, u"-30%", u"-30\u00a0%"},
    };
    for (const LabelCase& c : cases) {
        EXPECT_EQ(ValueFormat::signedPercent(c.value, english()), QString::fromUtf16(c.english))
            << c.what;
        EXPECT_EQ(ValueFormat::signedPercent(c.value, german()), QString::fromUtf16(c.german))
            << c.what;
    }
}

TEST(ValueFormatTest, ZoomAndSmoothingUseTheLocaleDecimalSeparator)
{
    // One decimal stays even for whole numbers, so 1.0 gives 1.0x and the label keeps its length
    // while the slider moves.
    const LabelCase zoom[] = {
        {"default", 1.6, u"1.6x", u"1,6x"},
        {"left end", 1.0, u"1.0x", u"1,0x"},
        {"right end", 3.0, u"3.0x", u"3,0x"},
    };
    for (const LabelCase& c : zoom) {
        EXPECT_EQ(ValueFormat::zoom(c.value, english()), QString::fromUtf16(c.english)) << c.what;
        EXPECT_EQ(ValueFormat::zoom(c.value, german()), QString::fromUtf16(c.german)) << c.what;
    }
    const LabelCase smoothing[] = {
        {"default", 0.08, u"0.08", u"0,08"},
        {"left end", 0.02, u"0.02", u"0,02"},
        {"right end", 0.25, u"0.25", u"0,25"},
    };
    for (const LabelCase& c : smoothing) {
        EXPECT_EQ(ValueFormat::smoothing(c.value, english()), QString::fromUtf16(c.english))
            << c.what;
        EXPECT_EQ(ValueFormat::smoothing(c.value, german()), QString::fromUtf16(c.german))
            << c.what;
    }
}
