/*
 * Reserves a row one point high and fills a thinner strip of it, starting after the leading inset.
 */
#include "ui/controls/SettingsDivider.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/Theme.h"

#include <QPainter>

namespace orvello {

SettingsDivider::SettingsDivider(QWidget* parent) : QWidget(parent)
{
    dispatch::assertOnMainQueue();
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SettingsDivider::paintEvent(QPaintEvent*)
{
    dispatch::assertOnMainQueue();
    QPainter painter(this);
    // One device pixel thick, at the top of the row.
    const qreal hairline = 1.0 / devicePixelRatioF();
    // The factor matters only above a ratio of 2: ratio 1 gives 1 point, 2 gives 0.5, and 3 also
    // gives 0.5.
    painter.fillRect(QRectF(leadingInset, 0, width() - leadingInset,
                            hairline * qMax<qreal>(1.0, devicePixelRatioF() / 2)),
                     Theme::shared().colors().separator);
}

} // namespace orvello
