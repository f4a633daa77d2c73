/*
 * Lays out a title, a stretching gap and one replaceable trailing widget in a horizontal box. The
 * constructor hands its widget to setTrailing(), so the first one and later replacements take the
 * same path.
 */
#include "ui/controls/SettingsRow.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/TextLabel.h"

#include <QHBoxLayout>

namespace orvello {

SettingsRow::SettingsRow(const QString& title, QWidget* trailing, QWidget* parent)
    : QWidget(parent), layout_(new QHBoxLayout(this)),
      titleLabel_(new TextLabel(title, TextStyle::body))
{
    dispatch::assertOnMainQueue();
    layout_->setContentsMargins(horizontalPadding, verticalPadding, horizontalPadding,
                                verticalPadding);
    layout_->setSpacing(spacing);
    titleLabel_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    layout_->addWidget(titleLabel_, 0, Qt::AlignVCenter);
    layout_->addSpacerItem(
        new QSpacerItem(minimumGap, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    // trailing_ is still null here, so this first call deletes nothing.
    setTrailing(trailing);
}

void SettingsRow::setTrailing(QWidget* trailing)
{
    dispatch::assertOnMainQueue();
    // The old widget is destroyed at once, so a pointer kept from trailing() is invalid after this
    // call.
    if (trailing_) {
        layout_->removeWidget(trailing_);
        delete trailing_;
    }
    trailing_ = trailing;
    if (trailing_) {
        layout_->addWidget(trailing_, 0, Qt::AlignVCenter);
    }
}

} // namespace orvello
