/*
 * Lays out the camera preview with its caption and switch, and keeps them in step with the
 * application model. A click on the switch writes to the model and changes nothing else here. The
 * way back is refresh(), which copies the model's picture, status line and flags into the widgets,
 * and which has to be called again after the model changes.
 */
#include "ui/shell/PreviewPanel.h"

#include "dispatch/QueueChecks.h"
#include "model/AppViewModel.h"
#include "qtfoundation/Localization.h"
#include "ui/controls/PreviewPicture.h"
#include "ui/controls/SwitchToggle.h"
#include "ui/controls/TextLabel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace orvello {

// The picture and the switch are created without a parent. Adding them to the layouts hands them
// to this panel, which then deletes them.
PreviewPanel::PreviewPanel(AppViewModel& viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), picture_(new PreviewPicture),
      previewSwitch_(new SwitchToggle)
{
    dispatch::assertOnMainQueue();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 0, 24, 16);
    layout->setSpacing(8);
    layout->addWidget(picture_);

    auto* controls = new QHBoxLayout;
    controls->setSpacing(12);
    auto* caption = new TextLabel(
        localized("The preview turns your camera on and stops when you close this window."),
        TextStyle::caption, TextLabel::Tone::secondary);
    caption->setWrapping(true);
    controls->addWidget(caption, 1);
    controls->addSpacing(8);
    auto* switchTitle = new TextLabel(localized("Preview"), TextStyle::body);
    switchTitle->setBuddy(previewSwitch_);
    previewSwitch_->setAccessibleName(switchTitle->text());
    // The switch with its title, as one control.
    auto* labelledSwitch = new QHBoxLayout;
    labelledSwitch->setSpacing(8);
    labelledSwitch->addWidget(switchTitle, 0, Qt::AlignVCenter);
    labelledSwitch->addWidget(previewSwitch_, 0, Qt::AlignVCenter);
    controls->addLayout(labelledSwitch);
    layout->addLayout(controls);

    connect(previewSwitch_, &SwitchToggle::clicked, this,
            [this](bool isOn) { viewModel_.isPreviewEnabled = isOn; });
    // Fills the widgets at once, so the panel is right before its owner calls refresh() for the
    // first time.
    refresh();
}

void PreviewPanel::refresh()
{
    dispatch::assertOnMainQueue();
    picture_->setImage(viewModel_.previewImage.get());
    picture_->setStatusLine(viewModel_.statusLine());
    // The switch is set only when it differs from the model, so a refresh for a new picture or
    // status line leaves it untouched.
    if (previewSwitch_->isChecked() != viewModel_.isPreviewEnabled.get()) {
        previewSwitch_->setChecked(viewModel_.isPreviewEnabled);
    }
    previewSwitch_->setEnabled(viewModel_.isEnabled);
}

} // namespace orvello
