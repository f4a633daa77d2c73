#include "ui/pages/GeneralPage.h"

#include "dispatch/QueueChecks.h"
#include "link/ExtensionManager.h"
#include "model/AppViewModel.h"
#include "qtfoundation/Localization.h"
#include "shared/CommonConfig.h"
#include "ui/controls/PushButton.h"
#include "ui/controls/SettingsRow.h"
#include "ui/controls/SettingsSection.h"
#include "ui/controls/SettingsToggleRow.h"
#include "ui/controls/SymbolLabel.h"
#include "ui/controls/TextLabel.h"
#include "ui/pages/SystemCheckDialog.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace orvello {

GeneralPage::GeneralPage(AppViewModel& viewModel, ExtensionManager& extensionManager,
                         std::function<void()> requestUninstallConfirmation, QWidget* parent)
    : SettingsPageView(parent), viewModel_(viewModel), extensionManager_(extensionManager)
{
    dispatch::assertOnMainQueue();
    // The virtual camera: its name, the manager's status and the buttons.
    auto* camera = new SettingsSection(localized("Virtual Linux camera"), std::nullopt);
    auto* identity = new QWidget;
    auto* identityLayout = new QVBoxLayout(identity);
    identityLayout->setContentsMargins(16, 11, 16, 11);
    identityLayout->setSpacing(3);
    identityLayout->addWidget(
        new TextLabel(QString::fromUtf8(CommonConfig::cameraExtensionDeviceName.data(),
                                        qsizetype(CommonConfig::cameraExtensionDeviceName.size())),
                      TextStyle::body));
    extensionStatus_ = new TextLabel(QString(), TextStyle::caption, TextLabel::Tone::secondary);
    extensionStatus_->setWrapping(true);
    identityLayout->addWidget(extensionStatus_);
    camera->addRow(identity);
    camera->addDivider();

    buttonRow_ = new QWidget;
    auto* buttons = new QHBoxLayout(buttonRow_);
    buttons->setContentsMargins(16, 10, 16, 10);
    buttons->setSpacing(8);
    buttons->addStretch(1);
    uninstallButton_ = new PushButton(localized("Uninstall camera"), PushButton::Kind::destructive);
    uninstallButton_->setSymbol(QStringLiteral("trash"));
    registerButton_ = new PushButton(localized("Register camera"), PushButton::Kind::prominent);
    buttons->addWidget(uninstallButton_);
    buttons->addWidget(registerButton_);
    camera->addRow(buttonRow_);
    addSection(camera);

    connect(uninstallButton_, &PushButton::clicked, this,
            [request = std::move(requestUninstallConfirmation)] { request(); });
    connect(registerButton_, &PushButton::clicked, this, [this] { extensionManager_.activate(); });

    // Capture: the automatic switch and what the camera is doing.
    auto* capture = new SettingsSection(
        localized("Capture"),
        localized("Your webcam only turns on when an app uses Orvello Camera."));
    automaticCapture_ = new SettingsToggleRow(localized("Automatic capture"));
    connect(automaticCapture_, &SettingsToggleRow::toggled, this,
            [this](bool isOn) { viewModel_.isEnabled = isOn; });
    capture->addRow(automaticCapture_);
    capture->addDivider();

    auto* status = new QWidget;
    auto* statusLayout = new QHBoxLayout(status);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(6);
    statusSymbol_ = new SymbolLabel(QStringLiteral("video.slash"), 16);
    statusLine_ = new TextLabel(QString(), TextStyle::body, TextLabel::Tone::secondary);
    statusLine_->setWordWrap(true);
    statusLine_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    statusLayout->addWidget(statusSymbol_, 0, Qt::AlignVCenter);
    statusLayout->addWidget(statusLine_, 1);
    capture->addRow(new SettingsRow(localized("Status"), status));
    addSection(capture);

    // Troubleshooting: the camera check, in a window of its own.
    auto* troubleshooting = new SettingsSection(
        localized("Troubleshooting"),
        localized("Finds out why a program does not see Orvello Camera, with the fix for each "
                  "step."));
    checkButton_ = new PushButton(localized("Run check"));
    troubleshooting->addRow(new SettingsRow(localized("Camera check"), checkButton_));
    addSection(troubleshooting);
    connect(checkButton_, &PushButton::clicked, this, [this] {
        if (systemCheckDialog_ == nullptr) {
            systemCheckDialog_ =
                new SystemCheckDialog(SystemCheckDialog::systemCheck(viewModel_), this);
        }
        systemCheckDialog_->show();
        systemCheckDialog_->raise();
        systemCheckDialog_->startCheck();
    });

    refresh();
}

// Can be called at any time after construction and reads everything anew.
void GeneralPage::refresh()
{
    dispatch::assertOnMainQueue();
    extensionStatus_->setText(extensionManager_.statusMessage.get());
    // While a request is pending neither button can be pressed, so no second request starts from
    // this page.
    buttonRow_->setEnabled(!extensionManager_.isRequestPending.get());
    automaticCapture_->setOn(viewModel_.isEnabled);
    // The symbol follows the actual capture and not the switch: with automatic capture on but no
    // capture running, it is still the crossed-out camera.
    statusSymbol_->setSymbol(viewModel_.isCaptureActive ? QStringLiteral("video.fill")
                                                        : QStringLiteral("video.slash"));
    statusLine_->setText(viewModel_.statusLine());
}

} // namespace orvello
