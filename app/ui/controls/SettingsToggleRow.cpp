/*
 * Puts a switch at the trailing end of a settings row and forwards its clicks. The row's toggled()
 * is fed by clicked(), which setChecked() doesn't send, so a value set through setOn() can't come
 * back as a user edit.
 */
#include "ui/controls/SettingsToggleRow.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/SwitchToggle.h"

#include <QLabel>

namespace orvello {

// The base gets null because toggle_ doesn't exist until the base is built.
SettingsToggleRow::SettingsToggleRow(const QString& title, QWidget* parent)
    : SettingsRow(title, nullptr, parent), toggle_(new SwitchToggle)
{
    dispatch::assertOnMainQueue();
    toggle_->setAccessibleName(title);
    setTrailing(toggle_);
    connect(toggle_, &SwitchToggle::clicked, this, &SettingsToggleRow::toggled);
}

bool SettingsToggleRow::isOn() const
{
    dispatch::assertOnMainQueue();
    return toggle_->isChecked();
}

void SettingsToggleRow::setOn(bool isOn)
{
    dispatch::assertOnMainQueue();
    if (toggle_->isChecked() != isOn) {
        toggle_->setChecked(isOn);
    }
}

void SettingsToggleRow::setToggleDisabled(bool isDisabled)
{
    dispatch::assertOnMainQueue();
    toggle_->setEnabled(!isDisabled);
}

} // namespace orvello
