/*
 * Sets up a label's font and colour role, and when it wraps, reports a preferred size based on its
 * unwrapped text so that layouts give it one line where they can.
 */
#include "ui/TextLabel.h"

namespace orvello {

TextLabel::TextLabel(const QString& text, TextStyle style, Tone tone, QFont::Weight weight,
                     QWidget* parent)
    : QLabel(text, parent)
{
    setFont(Theme::font(style, weight));
    // Characters such as "<" show literally instead of being read as markup.
    setTextFormat(Qt::PlainText);
    if (tone == Tone::secondary) {
        setForegroundRole(QPalette::PlaceholderText);
    }
}

void TextLabel::setWrapping(bool wraps)
{
    setWordWrap(wraps);
    QSizePolicy policy = sizePolicy();
    policy.setHorizontalPolicy(wraps ? QSizePolicy::Expanding : QSizePolicy::Preferred);
    // Layouts ask for a height matching the width only with this flag.
    policy.setHeightForWidth(wraps);
    setSizePolicy(policy);
}

QSize TextLabel::sizeHint() const
{
    if (!wordWrap() || text().isEmpty()) {
        return QLabel::sizeHint();
    }
    const QMargins margins = contentsMargins();
    const int width =
        fontMetrics().horizontalAdvance(text()) + margins.left() + margins.right() + 2;
    return {width, heightForWidth(width)};
}

} // namespace orvello
