#pragma once

#include "ui/controls/SettingsRow.h"

namespace orvello {

class SwitchToggle;

// A row with a title and a switch. The switch's accessible name is the
// title. A disabled toggle row disables only the switch; the title stays at
// full strength.
//
// Thread-bound to the main thread.
class SettingsToggleRow final : public SettingsRow {
    Q_OBJECT
public:
    explicit SettingsToggleRow(const QString& title, QWidget* parent = nullptr);

    SwitchToggle* toggle() const { return toggle_; }

    bool isOn() const;
    // Shows the bound value; sends no toggled().
    void setOn(bool isOn);
    void setToggleDisabled(bool isDisabled);

Q_SIGNALS:
    // The user flipped the switch.
    void toggled(bool isOn);

private:
    SwitchToggle* toggle_;
};

} // namespace orvello
