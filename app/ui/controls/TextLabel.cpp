/*
 * Adds tabular digits and a different wrapping behaviour to QLabel. With tabular digits on and
 * wrapping off, the label measures and paints its text itself, character by character, and both
 * sides use the same digit cell so the size hint matches what is drawn. In every other mode
 * painting is left to QLabel. Wrapping takes precedence when both are on.
 */
#include "ui/controls/TextLabel.h"

#include "dispatch/QueueChecks.h"

#include <QPainter>
#include <algorithm>

namespace orvello {

namespace {

// Measures 0 to 9 in the given font, so no digit overflows its cell.
int digitCellWidth(const QFontMetrics& metrics)
{
    int widest = 0;
    for (char16_t digit = u'0'; digit <= u'9'; ++digit) {
        widest = std::max(widest, metrics.horizontalAdvance(QChar(digit)));
    }
    return widest;
}

} // namespace

// Sums single advances, so kerning between neighbours does not count; paintEvent steps forward in
// the same way. With a cell of 8 and a "%" of 11, "50%" is 27 wide.
int tabularTextWidth(const QFontMetrics& metrics, const QString& text)
{
    const int cell = digitCellWidth(metrics);
    int width = 0;
    for (const QChar character : text) {
        width += character.isDigit() ? cell : metrics.horizontalAdvance(character);
    }
    return width;
}

TextLabel::TextLabel(const QString& text, TextStyle style, Tone tone, QFont::Weight weight,
                     QWidget* parent)
    : QLabel(text, parent)
{
    dispatch::assertOnMainQueue();
    setFont(Theme::font(style, weight));
    // paintEvent draws text() literally in tabular mode, so markup must not be interpreted in the
    // other modes either.
    setTextFormat(Qt::PlainText);
    if (tone == Tone::secondary) {
        setForegroundRole(QPalette::PlaceholderText);
    }
}

void TextLabel::setWrapping(bool wraps)
{
    dispatch::assertOnMainQueue();
    setWordWrap(wraps);
    QSizePolicy policy = sizePolicy();
    // Expanding lets a wrapping label take the spare width of its row, and layouts ask for
    // heightForWidth only if the policy has that flag.
    policy.setHorizontalPolicy(wraps ? QSizePolicy::Expanding : QSizePolicy::Preferred);
    policy.setHeightForWidth(wraps);
    setSizePolicy(policy);
}

void TextLabel::setTabularDigits(bool isTabular)
{
    dispatch::assertOnMainQueue();
    hasTabularDigits_ = isTabular;
    // The size hints depend on the flag, so the layout has to be told as well as the painting.
    updateGeometry();
    update();
}

QSize TextLabel::minimumSizeHint() const
{
    dispatch::assertOnMainQueue();
    if (!hasTabularDigits_ || wordWrap()) {
        return QLabel::minimumSizeHint();
    }
    // A tabular label does not shrink below its full width, since paintEvent neither wraps nor
    // elides.
    return sizeHint();
}

void TextLabel::paintEvent(QPaintEvent* event)
{
    dispatch::assertOnMainQueue();
    if (!hasTabularDigits_ || wordWrap() || text().isEmpty()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    const QFontMetrics metrics(font());
    const QRect box = contentsRect();
    const int width = tabularTextWidth(metrics, text());
    int x = box.left();
    if (alignment() & Qt::AlignRight) {
        // QRect::right() is the last pixel inside, hence the + 1: a box from 0 with width 100 has
        // right() 99, and a text 40 wide starts at 60. bottom() below works the same way.
        x = box.right() + 1 - width;
    } else if (alignment() & Qt::AlignHCenter) {
        x = box.left() + (box.width() - width) / 2;
    }
    int baseline = box.top() + metrics.ascent();
    if (alignment() & Qt::AlignBottom) {
        baseline = box.bottom() + 1 - metrics.descent();
    } else if (alignment() & Qt::AlignVCenter) {
        // drawText takes the baseline, not the top: in a box 20 high, a font of height 16 and
        // ascent 12 gives 2 + 12 = 14.
        baseline = box.top() + (box.height() - metrics.height()) / 2 + metrics.ascent();
    }
    const int cell = digitCellWidth(metrics);
    for (const QChar character : text()) {
        const int advance = metrics.horizontalAdvance(character);
        if (character.isDigit()) {
            // Centred in its cell, as tabular figures are.
            painter.drawText(x + (cell - advance) / 2, baseline, QString(character));
            // Moves by the whole cell, not the digit's own advance, so what follows stays put when
            // the digit changes.
            x += cell;
        } else {
            painter.drawText(x, baseline, QString(character));
            x += advance;
        }
    }
}

QSize TextLabel::sizeHint() const
{
    dispatch::assertOnMainQueue();
    if (hasTabularDigits_ && !wordWrap()) {
        const QMargins margins = contentsMargins();
        return {tabularTextWidth(fontMetrics(), text()) + margins.left() + margins.right(),
                QLabel::sizeHint().height()};
    }
    if (!wordWrap() || text().isEmpty()) {
        return QLabel::sizeHint();
    }
    const QMargins margins = contentsMargins();
    // The width of the unwrapped text plus two spare pixels; the height is then the one QLabel
    // needs at that width.
    const int width =
        fontMetrics().horizontalAdvance(text()) + margins.left() + margins.right() + 2;
    return {width, heightForWidth(width)};
}

} // namespace orvello
