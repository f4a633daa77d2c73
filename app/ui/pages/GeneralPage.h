#pragma once

#include "ui/pages/SettingsPageView.h"

#include <functional>

namespace orvello {

class AppViewModel;
class ExtensionManager;
class PushButton;
class SettingsToggleRow;
class SymbolLabel;
class SystemCheckDialog;
class TextLabel;

// The General page: the virtual camera's installation (status text,
// "Uninstall camera", "Register camera"), automatic capture with the
// status line, and the camera check that says why a program does not see
// Orvello Camera.
//
// Thread-bound to the main thread.
class GeneralPage final : public SettingsPageView {
    Q_OBJECT
public:
    // `requestUninstallConfirmation` shows the uninstall confirmation;
    // nothing is removed before the user confirms there.
    GeneralPage(AppViewModel& viewModel, ExtensionManager& extensionManager,
                std::function<void()> requestUninstallConfirmation, QWidget* parent = nullptr);

    void refresh() override;

    TextLabel* extensionStatusLabel() const { return extensionStatus_; }
    QWidget* buttonRow() const { return buttonRow_; }
    PushButton* uninstallButton() const { return uninstallButton_; }
    PushButton* registerButton() const { return registerButton_; }
    SettingsToggleRow* automaticCaptureRow() const { return automaticCapture_; }
    TextLabel* statusLineLabel() const { return statusLine_; }
    SymbolLabel* statusSymbol() const { return statusSymbol_; }
    PushButton* checkButton() const { return checkButton_; }
    // The check's window, once the button has opened it.
    SystemCheckDialog* systemCheckDialog() const { return systemCheckDialog_; }

private:
    AppViewModel& viewModel_;
    ExtensionManager& extensionManager_;
    TextLabel* extensionStatus_;
    QWidget* buttonRow_;
    PushButton* uninstallButton_;
    PushButton* registerButton_;
    SettingsToggleRow* automaticCapture_;
    TextLabel* statusLine_;
    SymbolLabel* statusSymbol_;
    PushButton* checkButton_;
    SystemCheckDialog* systemCheckDialog_ = nullptr;
};

} // namespace orvello
