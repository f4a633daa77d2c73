#include "ui/pages/SettingsPageView.h"

#include "ui/controls/SettingsSection.h"

#include <QVBoxLayout>

namespace orvello {

SettingsPageView::SettingsPageView(QWidget* parent)
    : QWidget(parent), layout_(new QVBoxLayout(this))
{
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(sectionSpacing);
}

void SettingsPageView::addSection(SettingsSection* section)
{
    layout_->addWidget(section);
}

void SettingsPageView::addWidget(QWidget* widget, Qt::Alignment alignment)
{
    layout_->addWidget(widget, 0, alignment);
}

} // namespace orvello
