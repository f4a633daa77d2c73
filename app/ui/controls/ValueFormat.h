#pragma once

#include <QLocale>
#include <QString>

namespace orvello {

// The value labels of the settings sliders, in the user's locale. They are
// shown as they are, never looked up for translation.
class ValueFormat final {
public:
    // The value as a percentage without fraction digits: 0.5 → "50%"
    // (German "50 %").
    static QString percent(double value, const QLocale& locale = QLocale());

    // v × 100 rounded to a whole number (halves away from zero), shown as a
    // percentage with a sign for positive and negative values and none for
    // zero: 0.25 → "+25%", -0.1 → "-10%", -0.004 → "0%".
    static QString signedPercent(double value, const QLocale& locale = QLocale());

    // One fraction digit and "x": 1.6 → "1.6x" (German "1,6x").
    static QString zoom(double value, const QLocale& locale = QLocale());

    // Two fraction digits: 0.08 → "0.08" (German "0,08").
    static QString smoothing(double value, const QLocale& locale = QLocale());

    // Joins a formatted number and the percent sign the way the locale does
    // ("50%", "50 %", "%50").
    static QString withPercentSign(const QString& number, const QLocale& locale);
};

} // namespace orvello
