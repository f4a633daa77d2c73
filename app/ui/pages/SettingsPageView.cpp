/*
 * Stacks a page's sections and other widgets in one vertical layout, in the order they are added;
 * adding a widget also makes it a child of the page.
 */
#include "ui/pages/SettingsPageView.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/SettingsSection.h"

#include <QVBoxLayout>

namespace orvello {

SettingsPageView::SettingsPageView(QWidget* parent)
    : QWidget(parent), layout_(new QVBoxLayout(this))
{
    dispatch::assertOnMainQueue();
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(sectionSpacing);
}

void SettingsPageView::addSection(SettingsSection* section)
{
    dispatch::assertOnMainQueue();
    layout_->addWidget(section);
}

// Without an alignment the widget fills the width of the column.
void SettingsPageView::addWidget(QWidget* widget, Qt::Alignment alignment)
{
    dispatch::assertOnMainQueue();
    layout_->addWidget(widget, 0, alignment);
}

} // namespace orvello
