/*
 * Paints a rounded background with a faint outline across its whole rectangle, taking the radius
 * and outline opacity from SettingsSection so that both share one set of values.
 */
#include "ui/controls/SettingsCard.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/SettingsSection.h"
#include "ui/controls/Theme.h"

#include <QPainter>

namespace orvello {

SettingsCard::SettingsCard(QWidget* parent) : QWidget(parent)
{
    dispatch::assertOnMainQueue();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void SettingsCard::paintEvent(QPaintEvent*)
{
    dispatch::assertOnMainQueue();
    const ThemeColors& colors = Theme::shared().colors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor outline = colors.primaryText;
    outline.setAlphaF(float(SettingsSection::outlineOpacity));
    painter.setPen(QPen(outline, 1));
    painter.setBrush(colors.controlBackground);
    const double radius = SettingsSection::cornerRadius;
    // The inset of half a point keeps the one-point outline inside the widget, where it isn't
    // clipped.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

} // namespace orvello
