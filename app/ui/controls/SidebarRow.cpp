/*
 * Implements a sidebar entry as a checkable button that paints itself. A click leaves the checked
 * state alone and only emits selected(); the owner answers with setSelected(), and the checked
 * state then drives the highlight. Focus events record whether the keyboard brought the focus,
 * which decides if the ring is painted.
 */
#include "ui/controls/SidebarRow.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/SymbolTile.h"
#include "ui/controls/Theme.h"

#include <QFocusEvent>
#include <QPainter>

namespace orvello {

SidebarRow::SidebarRow(SettingsPage page, QWidget* parent) : QAbstractButton(parent), page_(page)
{
    dispatch::assertOnMainQueue();
    setCheckable(true);
    setText(localizedTitle(page));
    setAccessibleName(text());
    setFont(Theme::font(TextStyle::body));
    // Tab reaches the row, but a mouse click doesn't move the focus to it.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] { Q_EMIT selected(page_); });
}

void SidebarRow::setSelected(bool isSelected)
{
    dispatch::assertOnMainQueue();
    if (isSelected != isChecked()) {
        setChecked(isSelected);
    }
}

void SidebarRow::nextCheckState()
{
    dispatch::assertOnMainQueue();
    // A click selects the page through selected(); the owner then marks the
    // row. The click itself never unselects a row.
}

bool SidebarRow::hitButton(const QPoint& position) const
{
    dispatch::assertOnMainQueue();
    return rect().contains(position);
}

// The fixed parts add up to 16 + 24 + 10 = 50 beside the text. The height is 12 + 24 = 36 unless
// the font is taller than the tile.
QSize SidebarRow::sizeHint() const
{
    dispatch::assertOnMainQueue();
    const int textHeight = fontMetrics().height();
    const int width =
        2 * horizontalPadding + tileSize + spacing + fontMetrics().horizontalAdvance(text());
    return {width, 2 * verticalPadding + qMax(tileSize, textHeight)};
}

// Leaves room for the padded tile alone, 40 wide, because paintEvent() can shorten the title.
QSize SidebarRow::minimumSizeHint() const
{
    dispatch::assertOnMainQueue();
    return {2 * horizontalPadding + tileSize, sizeHint().height()};
}

void SidebarRow::focusInEvent(QFocusEvent* event)
{
    dispatch::assertOnMainQueue();
    // Set before the base handler, so the repaint it requests already sees the new value.
    showsFocusRing_ =
        event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
}

void SidebarRow::focusOutEvent(QFocusEvent* event)
{
    dispatch::assertOnMainQueue();
    showsFocusRing_ = false;
    QAbstractButton::focusOutEvent(event);
}

void SidebarRow::paintEvent(QPaintEvent*)
{
    dispatch::assertOnMainQueue();
    const ThemeColors& colors = Theme::shared().colors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps antialiased edges inside the widget.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (isChecked()) {
        QColor highlight = colors.primaryText;
        highlight.setAlphaF(float(selectionOpacity));
        painter.setPen(Qt::NoPen);
        painter.setBrush(highlight);
        painter.drawRoundedRect(area, cornerRadius, cornerRadius);
    }
    if (showsFocusRing_ && hasFocus()) {
        painter.setPen(QPen(colors.focusRing, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(area.adjusted(1, 1, -1, -1), cornerRadius - 1, cornerRadius - 1);
    }
    const SettingsPageAppearance look = appearance(page_);
    const QRectF tile(horizontalPadding, (height() - tileSize) / 2.0, tileSize, tileSize);
    SymbolTile::paint(painter, tile, QString::fromLatin1(look.symbol), look.tint);
    // The title gets what is left after tile, gap and right padding: in a row 200 wide the tile
    // ends at 32, so the title starts at 42 and is 150 wide. Longer text is cut with an ellipsis.
    const QRectF title(tile.right() + spacing, 0,
                       width() - tile.right() - spacing - horizontalPadding, height());
    painter.setPen(colors.primaryText);
    painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), Qt::ElideRight, int(title.width())));
}

} // namespace orvello
