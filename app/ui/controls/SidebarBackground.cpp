/*
 * Fills the widget with the theme's sidebar colour, looked up again at each paint so that a
 * repaint shows the current scheme.
 */
#include "ui/controls/SidebarBackground.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/Theme.h"

#include <QPainter>

namespace orvello {

SidebarBackground::SidebarBackground(QWidget* parent) : QWidget(parent)
{
    dispatch::assertOnMainQueue();
}

void SidebarBackground::paintEvent(QPaintEvent*)
{
    dispatch::assertOnMainQueue();
    QPainter painter(this);
    painter.fillRect(rect(), Theme::shared().colors().sidebarBackground);
}

} // namespace orvello
