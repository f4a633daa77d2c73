/*
 * Formats slider values as text for a given locale. The two percent functions round the value
 * themselves, let QLocale write the digits and pass the result to withPercentSign, which places
 * the sign by language; zoom and smoothing only fix the number of decimals. Nothing is stored, so
 * each result depends only on the arguments.
 */
#include "ui/controls/ValueFormat.h"

#include <cmath>

namespace orvello {

namespace {

enum class PercentPlacement { suffix, spacedSuffix, narrowSpacedSuffix, prefix };

// Where the locale's percent pattern puts the sign (the common CLDR
// patterns "#,##0%", "#,##0 %" and "%#,##0").
PercentPlacement percentPlacement(const QLocale& locale)
{
    switch (locale.language()) {
    case QLocale::French:
        return PercentPlacement::narrowSpacedSuffix;
    case QLocale::German:
    case QLocale::Spanish:
    case QLocale::Swedish:
    case QLocale::NorwegianBokmal:
    case QLocale::NorwegianNynorsk:
    case QLocale::Danish:
    case QLocale::Finnish:
    case QLocale::Czech:
    case QLocale::Slovak:
    case QLocale::Polish:
    case QLocale::Russian:
    case QLocale::Ukrainian:
    case QLocale::Greek:
    case QLocale::Portuguese:
        // The territory test separates the two forms of Portuguese: Brazil writes "50%", Portugal
        // "50 %".
        return locale.territory() == QLocale::Brazil ? PercentPlacement::suffix
                                                     : PercentPlacement::spacedSuffix;
    case QLocale::Turkish:
        return PercentPlacement::prefix;
    default:
        return PercentPlacement::suffix;
    }
}

} // namespace

QString ValueFormat::withPercentSign(const QString& number, const QLocale& locale)
{
    const QString sign = locale.percent();
    switch (percentPlacement(locale)) {
    case PercentPlacement::suffix:
        return number + sign;
    case PercentPlacement::spacedSuffix:
        // A no-break space, and its narrow form in the next case, so a line break cannot part the
        // number from its sign.
        return number + QChar(0x00A0) + sign;
    case PercentPlacement::narrowSpacedSuffix:
        return number + QChar(0x202F) + sign;
    case PercentPlacement::prefix:
        return sign + number;
    }
    return number + sign;
}

QString ValueFormat::percent(double value, const QLocale& locale)
{
    // Halves round away from zero before formatting: 0.125 becomes 12.5 and then 13.
    double hundred = std::round(value * 100.0);
    // Negative zero compares equal to zero, so -0.004, which rounds to -0.0, enters this branch.
    if (hundred == 0.0) {
        hundred = 0.0; // never "-0%"
    }
    return withPercentSign(locale.toString(hundred, 'f', 0), locale);
}

QString ValueFormat::signedPercent(double value, const QLocale& locale)
{
    // Rounded to whole percent first, so a value just below a half still
    // shows like the formatter would round it, and -0.4% shows as 0%.
    const double rounded = std::round(value * 100.0) / 100.0;
    const double whole = std::round(rounded * 100.0);
    // NaN fails every comparison, so without this branch it would reach the last line and get a
    // negative sign.
    if (std::isnan(whole)) {
        return withPercentSign(locale.toString(whole, 'f', 0), locale);
    }
    if (whole == 0.0) {
        return withPercentSign(locale.toString(0), locale);
    }
    // The magnitude is formatted without a sign, so the locale adds none of its own and exactly
    // one is put in front. In Turkish -0.1 becomes "%10" and then "-%10".
    const QString magnitude = withPercentSign(locale.toString(std::fabs(whole), 'f', 0), locale);
    return (whole > 0 ? locale.positiveSign() : locale.negativeSign()) + magnitude;
}

QString ValueFormat::zoom(double value, const QLocale& locale)
{
    return locale.toString(value, 'f', 1) + QLatin1Char('x');
}

QString ValueFormat::smoothing(double value, const QLocale& locale)
{
    return locale.toString(value, 'f', 2);
}

} // namespace orvello
