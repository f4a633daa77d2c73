/*
 * Replaces the combo box's closed face with a custom one, while entries, selection and the list
 * stay with QComboBox. The size follows from the entry texts and the padding constants, and
 * paintEvent() uses the same constants to place the chevrons and the text. The focus handlers only
 * keep a flag that the next paint passes to ButtonBezel.
 */
#include "ui/controls/PopUpButton.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/ButtonBezel.h"
#include "ui/controls/Theme.h"

#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

namespace orvello {

namespace {

constexpr int kHeight = ButtonBezel::kHeight;
constexpr int kMargin = ButtonBezel::kMargin;
constexpr int kLeadingPadding = 10;
constexpr int kChevronBox = 16;
constexpr int kTrailingPadding = 4;
constexpr int kGap = 8;
constexpr int kMaximumWidth = 320;
constexpr double kRadius = ButtonBezel::kRadius;

} // namespace

PopUpButton::PopUpButton(QWidget* parent) : QComboBox(parent)
{
    dispatch::assertOnMainQueue();
    // Tab can focus the button, but a click doesn't.
    setFocusPolicy(Qt::TabFocus);
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFont(Theme::font(TextStyle::body));
}

QSize PopUpButton::sizeHint() const
{
    dispatch::assertOnMainQueue();
    // The width of four letters is the floor, so an empty or short list still gives a usable
    // button.
    int widest = fontMetrics().horizontalAdvance(QStringLiteral("XXXX"));
    for (int index = 0; index < count(); ++index) {
        widest = qMax(widest, fontMetrics().horizontalAdvance(itemText(index)));
    }
    // A few points of slack: the text is laid out at fractional widths.
    const int width =
        kLeadingPadding + widest + 4 + kGap + kChevronBox + kTrailingPadding + 2 * kMargin;
    // The fixed parts add up to 46 points: a widest entry of 100 gives 146 by 28. From 274 points
    // of text on, the cap of 320 applies and painting elides the text.
    return {qMin(width, kMaximumWidth), kHeight + 2 * kMargin};
}

QSize PopUpButton::minimumSizeHint() const
{
    dispatch::assertOnMainQueue();
    return sizeHint();
}

void PopUpButton::wheelEvent(QWheelEvent* event)
{
    dispatch::assertOnMainQueue();
    // An ignored event goes on to the parent widget. Calling the base class here would change the
    // current entry.
    event->ignore();
}

void PopUpButton::focusInEvent(QFocusEvent* event)
{
    dispatch::assertOnMainQueue();
    // No update() is needed, as the base handler requests the repaint.
    showsFocusRing_ = ButtonBezel::isKeyboardFocus(*event);
    QComboBox::focusInEvent(event);
}

void PopUpButton::focusOutEvent(QFocusEvent* event)
{
    dispatch::assertOnMainQueue();
    showsFocusRing_ = false;
    QComboBox::focusOutEvent(event);
}

void PopUpButton::paintEvent(QPaintEvent*)
{
    dispatch::assertOnMainQueue();
    const ThemeColors& colors = Theme::shared().colors();
    QPainter painter(this);
    const QRectF bezel = ButtonBezel::rect(*this);
    // This must come before the other drawing: it sets the antialiasing and opacity that the rest
    // relies on, and the ring ends up beneath the bezel.
    ButtonBezel::beginPainting(painter, *this, bezel, showsFocusRing_, colors.focusRing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.shadow);
    // The same shape half a point lower, so that mostly its bottom edge shows once the bezel
    // covers it.
    painter.drawRoundedRect(bezel.translated(0, 0.5), kRadius, kRadius);
    painter.setPen(QPen(colors.controlBorder, 0.8));
    painter.setBrush(colors.bezel);
    painter.drawRoundedRect(bezel, kRadius, kRadius);

    const QRectF chevronBox(bezel.right() - kTrailingPadding - kChevronBox + 1,
                            bezel.center().y() - kChevronBox / 2.0, kChevronBox, kChevronBox);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.accent);
    painter.drawRoundedRect(chevronBox, 4, 4);
    QPen chevronPen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(chevronPen);
    // Without this the accent brush would fill the open chevron paths.
    painter.setBrush(Qt::NoBrush);
    const QPointF c = chevronBox.center();
    QPainterPath up;
    // Each chevron is 6 points wide and 3 high, and the two are 3 points apart around the box's
    // centre.
    up.moveTo(c.x() - 3, c.y() - 1.5);
    up.lineTo(c.x(), c.y() - 4.5);
    up.lineTo(c.x() + 3, c.y() - 1.5);
    QPainterPath down;
    down.moveTo(c.x() - 3, c.y() + 1.5);
    down.lineTo(c.x(), c.y() + 4.5);
    down.lineTo(c.x() + 3, c.y() + 1.5);
    painter.drawPath(up);
    painter.drawPath(down);

    // The text ends kGap before the chevron box. With the bezel's left edge at 2.5 and the box at
    // 178.5, it starts at 12.5 and is 158 wide.
    const QRectF textRect(bezel.left() + kLeadingPadding, bezel.top(),
                          chevronBox.left() - kGap - bezel.left() - kLeadingPadding,
                          bezel.height());
    painter.setPen(colors.primaryText);
    painter.drawText(
        textRect, Qt::AlignLeft | Qt::AlignVCenter,
        fontMetrics().elidedText(currentText(), Qt::ElideRight, int(textRect.width())));
}

} // namespace orvello
