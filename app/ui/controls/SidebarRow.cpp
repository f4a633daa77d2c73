#include "ui/controls/SidebarRow.h"

#include "ui/controls/SymbolTile.h"
#include "ui/controls/Theme.h"

#include <QFocusEvent>
#include <QPainter>

namespace orvello {

SidebarRow::SidebarRow(SettingsPage page, QWidget* parent) : QAbstractButton(parent), page_(page)
{
    setCheckable(true);
    setText(localizedTitle(page));
    setAccessibleName(text());
    setFont(Theme::font(TextStyle::body));
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] { Q_EMIT selected(page_); });
}

void SidebarRow::setSelected(bool isSelected)
{
    if (isSelected != isChecked()) {
        setChecked(isSelected);
    }
}

void SidebarRow::nextCheckState()
{
    // A click selects the page through selected(); the owner then marks the
    // row. The click itself never unselects a row.
}

bool SidebarRow::hitButton(const QPoint& position) const
{
    return rect().contains(position);
}

QSize SidebarRow::sizeHint() const
{
    const int textHeight = fontMetrics().height();
    const int width =
        2 * horizontalPadding + tileSize + spacing + fontMetrics().horizontalAdvance(text());
    return {width, 2 * verticalPadding + qMax(tileSize, textHeight)};
}

QSize SidebarRow::minimumSizeHint() const
{
    return {2 * horizontalPadding + tileSize, sizeHint().height()};
}

void SidebarRow::focusInEvent(QFocusEvent* event)
{
    showsFocusRing_ =
        event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
}

void SidebarRow::focusOutEvent(QFocusEvent* event)
{
    showsFocusRing_ = false;
    QAbstractButton::focusOutEvent(event);
}

void SidebarRow::paintEvent(QPaintEvent*)
{
    const ThemeColors& colors = Theme::shared().colors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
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
    const QRectF title(tile.right() + spacing, 0,
                       width() - tile.right() - spacing - horizontalPadding, height());
    painter.setPen(colors.primaryText);
    painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), Qt::ElideRight, int(title.width())));
}

} // namespace orvello
