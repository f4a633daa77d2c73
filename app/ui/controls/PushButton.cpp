/*
 * Draws a push button's whole face while QPushButton keeps handling clicks and the pressed state.
 * The kind picks the colours, and the optional symbol widens both the size hint and the centred
 * content by the same amount, so sizeHint() and paintEvent() must agree on the constants. The
 * focus handlers record whether the ring is due, and ButtonBezel draws it.
 */
#include "ui/controls/PushButton.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/ButtonBezel.h"
#include "ui/controls/Symbols.h"
#include "ui/controls/Theme.h"

#include <QFocusEvent>
#include <QPainter>

namespace orvello {

namespace {

constexpr int kHeight = ButtonBezel::kHeight;
constexpr int kMargin = ButtonBezel::kMargin;
constexpr int kPadding = 12;
constexpr int kSymbolSize = 14;
constexpr int kSymbolGap = 5;
constexpr double kRadius = ButtonBezel::kRadius;

} // namespace

PushButton::PushButton(const QString& title, Kind kind, QWidget* parent)
    : QPushButton(title, parent), kind_(kind)
{
    dispatch::assertOnMainQueue();
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFont(Theme::font(TextStyle::body));
    // In a dialog, push buttons are auto-default unless told otherwise, and Enter could then
    // trigger this one.
    setAutoDefault(false);
}

void PushButton::setSymbol(const QString& symbolName)
{
    dispatch::assertOnMainQueue();
    symbol_ = symbolName;
    // The symbol changes the width, so the layout has to ask for the size again; a repaint alone
    // would squeeze the content. An empty name removes the symbol.
    updateGeometry();
    update();
}

QSize PushButton::sizeHint() const
{
    dispatch::assertOnMainQueue();
    int width = fontMetrics().horizontalAdvance(text()) + 2 * kPadding;
    if (!symbol_.isEmpty()) {
        width += kSymbolSize + kSymbolGap;
    }
    // The minimum of 64 applies before the margins: a 30-point title needs 54 and gives 68 by 28.
    // A 50-point title with a symbol needs 93 and gives 97 by 28.
    return {qMax(width, 64) + 2 * kMargin, kHeight + 2 * kMargin};
}

QSize PushButton::minimumSizeHint() const
{
    dispatch::assertOnMainQueue();
    return sizeHint();
}

void PushButton::focusInEvent(QFocusEvent* event)
{
    dispatch::assertOnMainQueue();
    showsFocusRing_ = ButtonBezel::isKeyboardFocus(*event);
    QPushButton::focusInEvent(event);
}

void PushButton::focusOutEvent(QFocusEvent* event)
{
    dispatch::assertOnMainQueue();
    showsFocusRing_ = false;
    QPushButton::focusOutEvent(event);
}

void PushButton::paintEvent(QPaintEvent*)
{
    dispatch::assertOnMainQueue();
    const ThemeColors& colors = Theme::shared().colors();
    QPainter painter(this);
    const QRectF bezel = ButtonBezel::rect(*this);
    ButtonBezel::beginPainting(painter, *this, bezel, showsFocusRing_, colors.focusRing);
    const bool pressed = isDown();
    QColor face;
    QColor title;
    QColor outline = colors.controlBorder;
    // There is no default case, and face and title start as invalid colours, so a new kind needs
    // its own branch here.
    switch (kind_) {
    case Kind::prominent:
        face = pressed ? colors.accentPressed : colors.accent;
        title = Qt::white;
        // Only this kind replaces the neutral outline, to go with its accent fill.
        outline = colors.accentPressed;
        break;
    case Kind::destructive:
        face = pressed ? colors.bezelPressed : colors.bezel;
        title = colors.destructive;
        break;
    case Kind::standard:
        face = pressed ? colors.bezelPressed : colors.bezel;
        title = colors.primaryText;
        break;
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.shadow);
    painter.drawRoundedRect(bezel.translated(0, 0.5), kRadius, kRadius);
    painter.setPen(QPen(outline, 0.8));
    painter.setBrush(face);
    painter.drawRoundedRect(bezel, kRadius, kRadius);

    const int textWidth = fontMetrics().horizontalAdvance(text());
    const int contentWidth = textWidth + (symbol_.isEmpty() ? 0 : kSymbolSize + kSymbolGap);
    // Symbol, gap and title are centred together. With a centre of 50 and a 50-point title, the
    // content is 69 wide and starts at 15.5; the symbol is drawn at 16 and the title at 34.5.
    double x = bezel.center().x() - contentWidth / 2.0;
    if (!symbol_.isEmpty()) {
        const QPixmap symbol = Symbols::pixmap(symbol_, kSymbolSize, title, devicePixelRatioF());
        // Whole coordinates avoid blurring the pixmap between pixels; x itself stays fractional
        // for the text.
        painter.drawPixmap(QPointF(qRound(x), qRound(bezel.center().y() - kSymbolSize / 2.0)),
                           symbol);
        x += kSymbolSize + kSymbolGap;
    }
    painter.setPen(title);
    // Two extra points keep rounding of the measured width from clipping the last glyph.
    painter.drawText(QRectF(x, bezel.top(), textWidth + 2, bezel.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, text());
}

} // namespace orvello
