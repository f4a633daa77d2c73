#include "ui/controls/SidebarBackground.h"

#include "ui/controls/Theme.h"

#include <QPainter>

namespace orvello {

SidebarBackground::SidebarBackground(QWidget* parent) : QWidget(parent)
{
}

void SidebarBackground::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::shared().colors().sidebarBackground);
}

} // namespace orvello
