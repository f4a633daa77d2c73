#pragma once

#include "ui/controls/Theme.h"

#include <QFontMetrics>
#include <QLabel>

namespace orvello {

// The width of one line of text with tabular digits: every digit takes the
// width of the font's widest digit, whatever the font's own digits are.
int tabularTextWidth(const QFontMetrics& metrics, const QString& text);

// A label in one of the text styles, in the primary or the secondary text
// colour (the secondary colour is the palette's placeholder role, so it
// follows the colour scheme).
//
// Thread-bound to the main thread.
class TextLabel final : public QLabel {
    Q_OBJECT
public:
    enum class Tone { primary, secondary };

    TextLabel(const QString& text, TextStyle style, Tone tone = Tone::primary,
              QFont::Weight weight = QFont::Normal, QWidget* parent = nullptr);

    // Wraps over as many lines as the text needs; its height follows.
    void setWrapping(bool wraps);

    // Digits in cells of one width (value labels), so a number that changes
    // while a slider is dragged does not make the text beside it jitter.
    // For one-line plain text.
    void setTabularDigits(bool isTabular);
    bool hasTabularDigits() const { return hasTabularDigits_; }

    // A wrapping label asks for the width of its text on one line, so it
    // wraps only when the row has no room for that.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool hasTabularDigits_ = false;
};

} // namespace orvello
